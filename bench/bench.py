#!/usr/bin/env python3
"""Measures the patch under Wine and writes the results as JSON.

  bench.py --root REPO --work DIR [--payloads NAME,...] [--rounds N]

For each payload (the sample script, and random bytes of 1 MiB, 64 MiB and
512 MiB; --payloads picks some) it builds the patch, an NSIS installer
doing the same job and the floor (bench/floor.cpp) carrying the same
payload, and it builds the benchmark's own programs (bench/bench.cmake). In a Wine prefix of its own
in DIR (code page 1251, a persistent wineserver, the desktop kept up by
bench/desktop.cpp, no display, so every message box fails at once) it then
runs the empty programs, the floor, the patch, the NSIS installer, Wine's
CopyFileW of the payload followed by one message box, and the physical
floor (the same bytes copied by dd and made durable by fsync, natively,
without Wine) in interleaved rounds (--rounds N: N for every payload),
and, for the sample and 512 MiB, the CRC-32 alone (bench/crc.cpp): each round, for one payload, runs each of them
once, in a shuffled order, so that a change in the machine's
speed weighs on all of them alike and every ratio compares runs of one
round; the rounds of all payloads alternate through the session. The
target is deleted before every run, outside its time, so that every
program starts from the same state. Last it finds the largest patch
file the installer can map. Everything bench/report.py needs to write
docs/benchmarks.md goes to DIR/results.json.

A run that fails (an exit status other than 0) is not timed: its round is
dropped, its command, status and error output are kept, and the session
goes on, up to MAX_FAILURES of them; then, or on any other fault or an
interrupt, the session stops. Either way DIR/results.json holds every
round measured until then, the failures and why the session stopped,
and the script exits with status 1.
"""
import argparse
import json
import os
import platform
import random
import re
import select
import shutil
import subprocess
import sys
import time
import zlib

import pefile

from patchtools.game import read_game
from patchtools.wine_prefix import import_registry, make_prefix, prefix_env, stop_prefix

GAME = read_game()
GAME_DIR = r"C:\Games\Veldor"
SCRIPT = GAME_DIR + GAME["script"]
MIB = 1024 * 1024
# Payload name, length (None: the sample script), rounds measured. A round
# of the sample takes under a second, one of 512 MiB about five; these
# counts keep the whole session within about ten minutes.
PAYLOADS = [("sample", None, 150), ("1MiB", MIB, 100), ("64MiB", 64 * MIB, 80),
            ("512MiB", 512 * MIB, 40)]
# Rounds run first and not counted: the page cache, Wine's DLLs.
WARMUP_ROUNDS = 3
# The programs of every round, as the tables name them. "notice" is the
# yardstick: what any run costs whatever its payload; "floor" does only
# the unavoidable work, "copy" is Wine's CopyFileW of the payload and one
# box, "native" the same bytes written and made durable without Wine.
PROGRAMS = ["empty", "notice", "floor", "patch", "nsis", "copy", "native"]
# The programs that write the payload to the target.
WRITERS = ["floor", "patch", "nsis", "copy", "native"]
# The payloads whose CRC-32 is also timed alone.
CRC_PAYLOADS = ["sample", "512MiB"]
# Failed runs tolerated before the session stops: a fault that repeats
# would only fill the session with failures.
MAX_FAILURES = 5
# The end of a failed run's error output that is kept.
ERROR_CHARS = 4000
IDOK = 1


class StopSession(Exception):
    """A fault that ends the measuring; what was measured until then is
    kept."""


class RunFailed(Exception):
    """A run that exited with a status other than 0, and what it wrote to
    its standard error."""

    def __init__(self, args, status, error):
        super().__init__("%s exited with %d" % (" ".join(args), status))
        self.record = {"command": " ".join(args), "status": status,
                       "error": error[-ERROR_CHARS:]}


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(args, check=True, **kwargs)


def output(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs).stdout.strip()


class Bench:
    def __init__(self, root, work, payloads):
        self.root, self.work, self.chosen = root, work, payloads
        self.started = time.monotonic()
        self.load_at_start = os.getloadavg()[0]
        self.prefix = os.path.join(work, "prefix")
        self.env = prefix_env(self.prefix)
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self.target = os.path.join(self.drive_c, *SCRIPT[3:].split("\\"))
        self.maps = os.path.dirname(self.target)
        self.dl = os.path.join(self.drive_c, "dl")
        self.desktop = None
        self.box_result = None
        self.rng = random.Random(1)
        self.results = None
        self.failures = []
        self.stopped = None
        self.largest = {True: None, False: None}

    # --- building --------------------------------------------------------

    def payload_file(self, name, length):
        if length is None:
            return os.path.join(self.root, "payload", "subway.scr")
        path = os.path.join(self.work, "payloads", name + ".bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left = length
            while left:
                chunk = min(left, 16 * MIB)
                f.write(os.urandom(chunk))
                left -= chunk
        return path

    def build(self):
        self.payloads, self.patches, self.nsis, self.floors = {}, {}, {}, {}
        self.crcs = {}
        for name, length, _ in self.chosen:
            payload = self.payload_file(name, length)
            build = os.path.join(self.work, "build-" + name)
            log("building the patch and the NSIS installer for the %s payload" % name)
            run(["cmake", "-S", self.root, "-B", build, "--preset", "patch",
                 "-DPATCH_PAYLOAD=" + payload], stdout=subprocess.DEVNULL)
            run(["cmake", "--build", build, "--parallel"], stdout=subprocess.DEVNULL)
            self.payloads[name] = payload
            self.patches[name] = os.path.join(build, "patch.exe")
            self.nsis[name] = os.path.join(self.work, "nsis-%s.exe" % name)
            folder, script_name = GAME["script"].rsplit("\\", 1)
            run(["makensis", "-V1", "-DPAYLOAD=" + payload, "-DOUTFILE=" + self.nsis[name],
                 "-DGAME_KEY=" + GAME["key"], "-DGAME_VALUE=" + GAME["value"],
                 "-DSCRIPT_FOLDER=" + folder, "-DSCRIPT_NAME=" + script_name,
                 os.path.join(self.root, "bench", "patch.nsi")], stdout=subprocess.DEVNULL)
            # The floor carries the payload after its image, as the patch does.
            run(["cmake", "--build", build, "--target", "bench_floor"], stdout=subprocess.DEVNULL)
            self.floors[name] = os.path.join(self.work, "floor-%s.exe" % name)
            with open(self.floors[name], "wb") as f:
                for part in (os.path.join(build, "bench", "bench_floor.exe"), payload):
                    with open(part, "rb") as g:
                        shutil.copyfileobj(g, f)
            if name in CRC_PAYLOADS:
                with open(payload, "rb") as f:
                    self.crcs[name] = "%08x" % zlib.crc32(f.read())
        build = os.path.join(self.work, "build-" + self.chosen[0][0])
        self.stub = os.path.join(build, "installer.exe")
        run(["cmake", "--build", build, "--target", "bench_empty", "bench_empty_notice",
             "bench_copy", "bench_desktop", "bench_crc"], stdout=subprocess.DEVNULL)
        self.own = {name: os.path.join(build, "bench", "bench_%s.exe" % name)
                    for name in ("empty", "empty_notice", "copy", "desktop", "crc")}
        # The floor and the copies flush their write when the installer
        # does, so that all of them do the same durable work.
        imports = pefile.PE(self.stub).DIRECTORY_ENTRY_IMPORT
        self.flush = any(function.name == b"FlushFileBuffers"
                         for dll in imports for function in dll.imports)

    # --- the prefix ------------------------------------------------------

    def make_prefix(self):
        log("making the Wine prefix")
        make_prefix(self.env)
        import_registry(self.env, '[HKEY_LOCAL_MACHINE\\%s]\n"%s"="%s"\n\n'
                        '[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n'
                        '"RelayInclude"="MapViewOfFile;MapViewOfFileEx"\n'
                        % (GAME["key"], GAME["value"], GAME_DIR.replace("\\", "\\\\")))
        os.makedirs(self.maps)
        os.makedirs(self.dl)
        for name in self.payloads:
            shutil.copy(self.patches[name], os.path.join(self.dl, "patch-%s.exe" % name))
            shutil.copy(self.nsis[name], os.path.join(self.dl, "nsis-%s.exe" % name))
            shutil.copy(self.floors[name], os.path.join(self.dl, "floor-%s.exe" % name))
            shutil.copy(self.payloads[name], os.path.join(self.dl, "payload-%s.bin" % name))
        for name, path in self.own.items():
            shutil.copy(path, os.path.join(self.dl, name + ".exe"))

    def keep_desktop(self):
        """Starts the desktop keeper and waits for the desktop to be up."""
        log("bringing Wine's desktop up")
        self.desktop = subprocess.Popen(["wine", "C:/dl/desktop.exe"], env=self.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        if not select.select([self.desktop.stdout], [], [], 120)[0]:
            raise SystemExit("Wine's desktop is not up after 2 minutes (or a message box "
                             "is waiting on a display)")
        self.box_result = int(self.desktop.stdout.readline())
        if self.box_result == IDOK:
            raise SystemExit("a message box was shown and answered: the runs would wait "
                             "on a display")

    def stop(self):
        if self.desktop:
            self.desktop.stdin.close()
            try:
                self.desktop.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.desktop.kill()
            self.desktop.stdout.close()
        if os.path.isdir(self.prefix):
            stop_prefix(self.env)

    def check_target(self, payload, what):
        with open(self.target, "rb") as f, open(payload, "rb") as g:
            while True:
                a, b = f.read(MIB), g.read(MIB)
                if a != b:
                    raise StopSession("%s did not write the payload" % what)
                if not a:
                    return

    # --- measuring -------------------------------------------------------

    def run_once(self, args):
        """(seconds, peak resident KiB, standard output) of one run, with no
        target beforehand (deleting it is not timed); RunFailed if it exits
        with a status other than 0. GNU time takes the peak: the kernel's
        figure for a child of this script would count this script's own
        memory, which the child shares until it starts the program."""
        peak_file = os.path.join(self.work, "peak.txt")
        if os.path.exists(self.target):
            os.remove(self.target)
        start = time.perf_counter_ns()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, *args],
                              env=self.env, stdin=subprocess.DEVNULL, capture_output=True)
        seconds = (time.perf_counter_ns() - start) / 1e9
        if done.returncode != 0:
            raise RunFailed(args, done.returncode, done.stderr.decode("utf-8", "replace"))
        with open(peak_file) as f:
            return seconds, int(f.read().split()[-1]), done.stdout.decode("ascii", "replace")

    def commands(self, name):
        flush = ["flush"] if self.flush else []
        return {"empty": ["wine", "C:/dl/empty.exe"],
                "notice": ["wine", "C:/dl/empty_notice.exe"],
                "floor": ["wine", "C:/dl/floor-%s.exe" % name, *flush],
                "patch": ["wine", "C:/dl/patch-%s.exe" % name],
                "nsis": ["wine", "C:/dl/nsis-%s.exe" % name, "/S"],
                "copy": ["wine", "C:/dl/copy.exe", "C:/dl/payload-%s.bin" % name,
                         SCRIPT, *flush],
                # In the installer's 1 MiB pieces; conv=fsync is one fsync
                # after the last, what FlushFileBuffers is under Wine.
                "native": ["dd", "if=" + self.payloads[name], "of=" + self.target, "bs=1M",
                           "status=none", *(["conv=fsync"] if self.flush else [])]}

    def crc_command(self, name):
        """The CRC-32 alone, for a payload of CRC_PAYLOADS; None for the
        others."""
        if name not in self.crcs:
            return None
        return ["wine", "C:/dl/crc.exe", "C:/dl/payload-%s.bin" % name, self.crcs[name]]

    def fail(self, record):
        """Keeps a failed run's record; stops the session at MAX_FAILURES."""
        self.failures.append(record)
        log("failed: %s (status %s)\n%s" % (record["command"], record["status"],
                                            record["error"].rstrip()))
        if len(self.failures) >= MAX_FAILURES:
            raise StopSession("%d runs failed" % len(self.failures))

    def measure(self):
        """Runs the rounds of all payloads, spread evenly through the session:
        the machine's state changes over minutes (the page cache, other
        loads), and a payload measured in one stretch would sample only the
        state of that stretch. self.results: {payload: {program: ([seconds],
        [peak KiB]), "crc": [seconds of one pass of the CRC-32 alone]}}, one
        entry a round. A round with a failed run is left out whole, as every ratio
        compares the runs of one round."""
        schedule = [(None, name) for name, _, _ in self.chosen for _ in range(WARMUP_ROUNDS)]
        schedule += sorted(((number + 0.5) / rounds, name)
                           for name, _, rounds in self.chosen for number in range(rounds))
        self.results = {name: {**{program: ([], []) for program in PROGRAMS},
                               "crc": []}
                        for name, _, _ in self.chosen}
        for position, (when, name) in enumerate(schedule):
            if position % 50 == 0:
                log("round %d of %d" % (position, len(schedule)))
            commands = self.commands(name)
            if self.crc_command(name):
                commands["crc"] = self.crc_command(name)
            order = list(commands)
            self.rng.shuffle(order)
            measured = {}
            try:
                for program in order:
                    measured[program] = self.run_once(commands[program])
            except RunFailed as failure:
                self.fail(dict(failure.record, round=position, payload=name,
                               counted=when is not None))
                continue
            if when is None:
                continue
            for program, (seconds, peak, printed) in measured.items():
                if program == "crc":
                    self.results[name]["crc"].append(float(printed))
                else:
                    self.results[name][program][0].append(seconds)
                    self.results[name][program][1].append(peak)
        for name, _, _ in self.chosen:
            for program in WRITERS:
                try:
                    self.run_once(self.commands(name)[program])
                    self.check_target(self.payloads[name], "%s (%s payload)" % (program, name))
                except RunFailed as failure:
                    self.fail(dict(failure.record, round=None, payload=name, counted=False))

    def mapping_succeeds(self, exe, size, large_address_aware):
        """Whether the installer maps a patch file of `size` bytes; None if
        the trace shows no mapping at all."""
        pe = pefile.PE(self.stub)
        flag = pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_LARGE_ADDRESS_AWARE"]
        if large_address_aware:
            pe.FILE_HEADER.Characteristics |= flag
        else:
            pe.FILE_HEADER.Characteristics &= ~flag
        with open(exe, "wb") as f:
            f.write(pe.write())
            f.truncate(size)  # sparse: no disk space, the mapping is what counts
        env = dict(self.env, WINEDEBUG="-all,+relay")
        trace = subprocess.run(["wine", "C:/dl/" + os.path.basename(exe)], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE).stderr.decode("latin-1")
        view = re.search(r"Ret  \w+\.MapViewOfFile\w*\(\) retval=([0-9a-f]{8})", trace)
        return int(view.group(1), 16) != 0 if view else None

    def largest_mapping(self):
        """Largest patch file mapped, to 1 MiB, with and without
        large-address-awareness; None where the installer maps nothing."""
        exe = os.path.join(self.dl, "probe.exe")
        for aware in (True, False):
            log("finding the largest patch file mapped (large-address-aware: %s)" % aware)
            low, high = 16 * MIB, 4096 * MIB - 1
            while high - low > MIB:
                middle = (low + high) // 2
                mapped = self.mapping_succeeds(exe, middle, aware)
                if mapped is None:
                    log("the installer made no MapViewOfFile call: not measured")
                    low = None
                    break
                low, high = (middle, high) if mapped else (low, middle)
            self.largest[aware] = low
        os.remove(exe)

    # --- what the report needs ------------------------------------------

    @staticmethod
    def sections(path):
        """{name: (bytes used, bytes in the file)} of a PE file, headers included."""
        pe = pefile.PE(path, fast_load=True)
        found = {"headers": (None, pe.OPTIONAL_HEADER.SizeOfHeaders)}
        for section in pe.sections:
            found[section.Name.rstrip(b"\0").decode("latin-1")] = (section.Misc_VirtualSize,
                                                                   section.SizeOfRawData)
        return found

    def machine(self):
        with open("/proc/cpuinfo") as f:
            cpuinfo = f.read()
        models = re.findall(r"^model name\s*:\s*(.*)$", cpuinfo, re.M)
        with open("/proc/meminfo") as f:
            memory = int(re.search(r"^MemTotal:\s*(\d+) kB", f.read(), re.M).group(1))
        with open("/etc/os-release") as f:
            system = re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M).group(1)
        with open("/etc/debian_version") as f:
            system += " " + f.read().strip()
        return [("CPU", models[0] if models else platform.processor()),
                ("cores", str(os.cpu_count())),
                ("memory", "%.1f GiB" % (memory / 1024 / 1024)),
                ("system", "%s, Linux %s" % (system, platform.release())),
                ("Wine", output(["wine", "--version"], env=self.env)),
                ("NSIS", "makensis " + output(["makensis", "-VERSION"])),
                ("dd (the physical floor)", output(["dd", "--version"]).splitlines()[0]),
                ("load average (1 minute), at the start and the end", "%.2f, %.2f"
                 % (self.load_at_start, os.getloadavg()[0]))]

    def summary(self):
        """Everything bench/report.py writes docs/benchmarks.md from. A
        payload's "rounds" are those measured, "planned" those set out."""
        return {
            "date": time.strftime("%Y-%m-%d"),
            "minutes": (time.monotonic() - self.started) / 60,
            "machine": self.machine(),
            "box_result": self.box_result,
            "flush": self.flush,
            "warmup_rounds": WARMUP_ROUNDS,
            "failures": self.failures,
            "stopped": self.stopped,
            "payloads": [{"name": name, "planned": rounds,
                          "rounds": len(self.results[name]["patch"][0]),
                          "length": os.path.getsize(self.payloads[name]),
                          "sizes": {"empty": os.path.getsize(self.own["empty"]),
                                    "notice": os.path.getsize(self.own["empty_notice"]),
                                    "floor": os.path.getsize(self.floors[name]),
                                    "patch": os.path.getsize(self.patches[name]),
                                    "nsis": os.path.getsize(self.nsis[name]),
                                    "copy": os.path.getsize(self.own["copy"])},
                          "results": self.results[name]}
                         for name, _, rounds in self.chosen],
            "stub": os.path.getsize(self.stub),
            "sections": {"stub": self.sections(self.stub),
                         "empty": self.sections(self.own["empty"])},
            "largest_mapping": {"aware": self.largest[True], "unaware": self.largest[False]},
        }


def chosen_payloads(names, rounds):
    """The rows of PAYLOADS named (all for None), with rounds in place of
    their own if given."""
    known = [name for name, _, _ in PAYLOADS]
    wanted = names.split(",") if names else known
    unknown = sorted(set(wanted) - set(known))
    if unknown:
        raise SystemExit("unknown payload %s: choose among %s"
                         % (", ".join(unknown), ", ".join(known)))
    return [(name, length, rounds or own) for name, length, own in PAYLOADS if name in wanted]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--payloads", help="the payloads measured, by name, comma-separated")
    parser.add_argument("--rounds", type=int, help="rounds of every payload measured")
    args = parser.parse_args()
    bench = Bench(os.path.abspath(args.root), os.path.abspath(args.work),
                  chosen_payloads(args.payloads, args.rounds))
    try:
        bench.build()
        bench.make_prefix()
        bench.keep_desktop()
        try:
            bench.measure()
            bench.largest_mapping()
        # Whatever stops the session, what it measured is written below.
        except (Exception, KeyboardInterrupt) as error:
            bench.stopped = str(error) or type(error).__name__
            log("the session stopped: %s; the rounds measured are kept" % bench.stopped)
    finally:
        bench.stop()
    with open(os.path.join(bench.work, "results.json"), "w") as f:
        json.dump(bench.summary(), f, indent=1)
    if bench.failures or bench.stopped:
        sys.exit(1)


if __name__ == "__main__":
    main()
