"""Reads Wine's relay trace (WINEDEBUG=+relay,+loaddll): the calls one
program made itself, with their arguments and results."""
import re

ARGUMENT = re.compile(r'([0-9a-f]+)(?: (L?"(?:[^"\\]|\\.)*"(?:\.\.\.)?))?(?:,|$)')
ESCAPES = {"n": "\n", "r": "\r", "t": "\t"}


def decode_string(text):
    """A string argument as the trace prints it: bytes for an ANSI string,
    str for a wide one (L"..."), None if the trace cut it short."""
    wide = text.startswith("L")
    if wide:
        text = text[1:]
    if text.endswith('"...'):
        return None
    body = text[1:-1]
    out = []
    i = 0
    while i < len(body):
        if body[i] != "\\":
            out.append(body[i])
            i += 1
            continue
        code = body[i + 1]
        if wide and code not in ESCAPES and code not in '\\"':
            # A wide character outside printable ASCII: four hex digits.
            out.append(chr(int(body[i + 1:i + 5], 16)))
            i += 5
        elif code == "x":
            out.append(chr(int(body[i + 2:i + 4], 16)))
            i += 4
        else:
            out.append(ESCAPES.get(code, code))
            i += 2
    text = "".join(out)
    return text if wide else text.encode("latin-1")


def parse_arguments(text):
    return [(int(match.group(1), 16), decode_string(match.group(2)) if match.group(2) else None)
            for match in ARGUMENT.finditer(text)]


def own_calls(relay_text, exe_path, size_of_image):
    """The calls made from inside the image of exe_path (a Windows path),
    on its main thread: [[function, [(value, string)], result]]."""
    thread = base = None
    for match in re.finditer(r'^([0-9a-f]{4}):trace:loaddll:\w+ Loaded (L"(?:[^"\\]|\\.)*") '
                             r'at ([0-9a-f]{8})', relay_text, re.M):
        if (decode_string(match.group(2)) or "").lower() == exe_path.lower():
            thread, base = match.group(1), int(match.group(3), 16)
            break
    if thread is None:
        return None
    calls = []
    for line in relay_text.splitlines():
        call = re.match(r"%s:Call [\w.]+\.(\w+)\((.*)\) ret=([0-9a-f]{8})$" % thread, line)
        if call and base <= int(call.group(3), 16) < base + size_of_image:
            calls.append([call.group(1), parse_arguments(call.group(2)), None])
            continue
        ret = re.match(r"%s:Ret  [\w.]+\.(\w+)\(\) retval=([0-9a-f]{8}) ret=([0-9a-f]{8})$"
                       % thread, line)
        if ret and base <= int(ret.group(3), 16) < base + size_of_image:
            for pending in reversed(calls):
                if pending[0] == ret.group(1) and pending[2] is None:
                    pending[2] = int(ret.group(2), 16)
                    break
    return calls
