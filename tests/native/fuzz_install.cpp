// libFuzzer target: the whole installation over the fake layer, with the
// registry value and the patch file taken from the input.
//
// Input: byte 0 flags (1 key exists, 2 value exists, 4 the genuine payload
// ends the patch file, 8 the message box cannot be shown, 16 the registry
// reports the size in bytes 2-3 instead of the real one, 32 an old target
// exists, 64 it is read-only, 128 the file starts as a genuine signed
// patch); byte 1 the value's type; bytes 2-3 the reported size; bytes 4-5
// the value's length n (its bytes are UTF-16, as the registry returns
// them); bytes 6-8 the patch file's size (at most three payloads; a signed
// patch keeps its own); byte 9 the head's length h / 2; then n bytes of
// value, h bytes XORed into the file's head (its headers and certificate
// entry: zeros leave them as they are), and the rest is the end of the file, in front of
// the genuine payload if flag 4 is set.
//
// Every run must end with status 0, 1 or 22 after exactly one notice, leave
// no object open when it returns, and change no file unless it succeeded,
// when only the target changed and holds the payload. Reads and writes
// outside a buffer or the mapped file are the sanitizers' to catch.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "harness.h"
#include "patch_file.h"

static const char GAME[] = "C:\\Games\\Veldor";
static const char OWN_PATH[] = "C:\\dl\\patch.exe";

static void Fail(const char *what)
{
    fprintf(stderr, "fuzz_install: %s\n", what);
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static DriveC drive;
    static const std::string payload = ReadHostFile(PAYLOAD_FILE);
    if (size < 10)
        return 0;
    int flags = data[0];
    size_t valueLength = data[4] | data[5] << 8;
    size_t fileSize = (data[6] | data[7] << 8 | data[8] << 16) % (3 * payload.size() + 1);
    size_t headLength = data[9] * 2;
    const uint8_t *rest = data + 10;
    size_t restSize = size - 10;
    if (valueLength > restSize)
        valueLength = restSize;
    if (headLength > restSize - valueLength)
        headLength = restSize - valueLength;

    fake::Scenario scenario;
    scenario.driveC = drive.root;
    scenario.modulePath = OWN_PATH;
    scenario.keyExists = flags & 1;
    scenario.keyPath = GameFact("key");
    if (flags & 2) {
        fake::RegValue value;
        value.name = GameFact("value");
        value.type = data[1];
        value.data.assign((const char *)rest, valueLength);
        value.overrideSize = flags & 16;
        value.reportedSize = data[2] | data[3] << 8;
        scenario.values.push_back(value);
    }
    scenario.messageBoxResult = flags & 8 ? 0 : IDOK;

    // The file: a filler image or a signed patch, its head changed by the
    // input, then the input's tail, then the payload.
    static const std::string signedPatch = Signed(Image() + payload);
    std::string patch = flags & 128 ? signedPatch : std::string(fileSize, 'I');
    fileSize = patch.size();
    for (size_t i = 0; i < headLength && i < fileSize; i++)
        patch[i] ^= (char)rest[valueLength + i];
    std::string tail((const char *)rest + valueLength + headLength,
                     restSize - valueLength - headLength);
    if (tail.size() > fileSize)
        tail = tail.substr(tail.size() - fileSize);
    patch.replace(fileSize - tail.size(), tail.size(), tail);
    if (flags & 4) {
        size_t n = payload.size() < fileSize ? payload.size() : fileSize;
        patch.replace(fileSize - n, n, payload.substr(payload.size() - n));
    }

    drive.Clear();
    std::string target = drive.Host(GAME + GameFact("script"));
    MakeDirectories(target.substr(0, target.rfind('/')));
    MakeDirectories(drive.Host("C:\\dl"));
    WriteHostFile(drive.Host(OWN_PATH), patch);
    if (flags & 32) {
        WriteHostFile(target, GameFact("old-script") + "\r\n");
        if (flags & 64)
            chmod(target.c_str(), 0444);
    }

    std::map<std::string, std::string> before = Snapshot(drive.root);
    RunResult run = RunInstaller(scenario);
    std::map<std::string, std::string> after = Snapshot(drive.root);

    if (run.status != 0 && run.status != 1 && run.status != 22)
        Fail("status other than 0, 1 or 22");
    int notices = 0;
    for (const fake::Call &call : run.calls)
        notices += call.function == "MessageBoxW" || call.function == "MessageBoxA";
    if (notices != 1)
        Fail("not exactly one notice");
    std::vector<std::string> leftOpen;
    if (KeyLeftToProcessEnd(run))
        leftOpen.push_back("key " + GameFact("key"));
    if (run.leftOpen != leftOpen)
        Fail("an object left open");
    if (run.status != 0) {
        if (before != after)
            Fail("a file changed by a run that failed");
        return 0;
    }
    int changed = 0;
    for (auto &entry : after) {
        auto old = before.find(entry.first);
        if (old != before.end() && old->second == entry.second)
            continue;
        changed++;
        if (ReadHostFile(drive.root + entry.first) != payload)
            Fail("a file changed that does not hold the payload");
    }
    if (changed != 1 || before.size() > after.size())
        Fail("a successful run did not change exactly the target");
    return 0;
}
