#!/usr/bin/env python3
"""Measures the patch under Wine and writes docs/benchmarks.md.

  bench.py --root REPO --work DIR

For each payload (the sample script, and random bytes of 1 MiB, 64 MiB and
512 MiB) it builds the patch and an NSIS installer doing the same job, and
it builds the benchmark's own programs (bench/bench.cmake). In a Wine
prefix of its own in DIR (code page 1251, a persistent wineserver, the
desktop kept up by bench/desktop.cpp, no display, so every message box
fails at once) it then runs the empty programs, the patch, the NSIS
installer and cp in interleaved rounds: each round, for one payload, runs
each of them once, in a shuffled order, so that a change in the machine's
speed weighs on all of them alike and every ratio compares runs of one
round; the rounds of all payloads alternate through the session. Last it
finds the largest patch file the installer can map. The times and peaks
of every round are left in DIR/results.json.
"""
import argparse
import json
import math
import os
import platform
import random
import re
import select
import shutil
import statistics
import subprocess
import sys
import time

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine"))
from wine_prefix import make_prefix, prefix_env, stop_prefix, write_reg_file  # noqa: E402

GAME_DIR = r"C:\Games\Veldor"
INSTALL_KEY = r"HKEY_LOCAL_MACHINE\Software\Zarvek INC."
MIB = 1024 * 1024
# Payload name, length (None: the sample script), rounds measured. A round
# of the sample takes under a second, one of 512 MiB about five; these
# counts keep the whole session within about ten minutes.
PAYLOADS = [("sample", None, 150), ("1MiB", MIB, 100), ("64MiB", 64 * MIB, 80),
            ("512MiB", 512 * MIB, 40)]
# Rounds run first and not counted: the page cache, Wine's DLLs.
WARMUP_ROUNDS = 3
# Each ratio's range is that of its medians over this many stretches of the
# session.
STRETCHES = 5
# The programs of every round, as the tables name them. "notice" is the
# yardstick: what any run costs whatever its payload.
PROGRAMS = [("empty", "empty program"),
            ("notice", "empty program showing a message box"),
            ("patch", "`patch.exe`"),
            ("nsis", "NSIS installer (`bench/patch.nsi`, zlib), silent"),
            ("cp", "`cp` of the payload")]
IDOK = 1


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(args, check=True, **kwargs)


def output(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs).stdout.strip()


# --- statistics --------------------------------------------------------------

def median_and_range(values):
    """The median of values, taken in this order, and the lowest and the
    highest median of STRETCHES consecutive stretches of them. The range
    shows how far the median moves within one session, drift over the
    minutes included, where an interval that takes the rounds for
    independent draws would not."""
    size = len(values) / STRETCHES
    medians = [statistics.median(values[round(i * size):round((i + 1) * size)])
               for i in range(STRETCHES)]
    return statistics.median(values), min(medians), max(medians)


def round_ratios(numerators, denominators):
    """The ratio within each round; a denominator of zero or less (a
    difference lost in the noise) gives an unbounded ratio."""
    return [a / b if b > 0 else math.inf for a, b in zip(numerators, denominators)]


def ratio_cell(ratios):
    """The median and its range; "within noise" where the range has no upper
    end."""
    median, low, high = median_and_range(ratios)
    if math.isinf(high):
        return "within noise"
    return "%.2f (%.2f-%.2f)" % (median, low, high)


def memory_ratio_cell(ratios):
    """Peaks hardly vary within a session but differ by about 1% from one
    session to the next (another build, another prefix): two significant
    digits."""
    return "%.2g" % statistics.median(ratios)


def spread_cell(values, unit):
    return " / ".join(unit(value) for value in (min(values), statistics.median(values),
                                                max(values)))


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def rate(bytes_per_second):
    megabytes = bytes_per_second / 1e6
    return ("%.0f MB/s" if megabytes >= 10 else "%.1f MB/s") % megabytes


def mib(kib):
    return "%.1f MiB" % (kib / 1024)


class Bench:
    def __init__(self, root, work):
        self.root, self.work = root, work
        self.started = time.monotonic()
        self.load_at_start = os.getloadavg()[0]
        self.prefix = os.path.join(work, "prefix")
        self.env = prefix_env(self.prefix)
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self.maps = os.path.join(self.drive_c, "Games", "Veldor", "maps")
        self.target = os.path.join(self.maps, "subway.scr")
        self.dl = os.path.join(self.drive_c, "dl")
        self.desktop = None
        self.rng = random.Random(1)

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
        toolchain = os.path.join(self.root, "cmake", "toolchains", "i686-w64-mingw32.cmake")
        self.payloads, self.patches, self.nsis = {}, {}, {}
        for name, length, _ in PAYLOADS:
            payload = self.payload_file(name, length)
            build = os.path.join(self.work, "build-" + name)
            log("building the patch and the NSIS installer for the %s payload" % name)
            run(["cmake", "-S", self.root, "-B", build, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                 "-DPATCH_PAYLOAD=" + payload, "-DBUILD_TESTING=OFF"], stdout=subprocess.DEVNULL)
            run(["cmake", "--build", build, "--parallel"], stdout=subprocess.DEVNULL)
            self.payloads[name] = payload
            self.patches[name] = os.path.join(build, "patch.exe")
            self.nsis[name] = os.path.join(self.work, "nsis-%s.exe" % name)
            run(["makensis", "-V1", "-DPAYLOAD=" + payload, "-DOUTFILE=" + self.nsis[name],
                 os.path.join(self.root, "bench", "patch.nsi")], stdout=subprocess.DEVNULL)
        build = os.path.join(self.work, "build-sample")
        self.stub = os.path.join(build, "installer.exe")
        run(["cmake", "--build", build, "--target", "bench_empty", "bench_empty_notice",
             "bench_desktop"], stdout=subprocess.DEVNULL)
        self.own = {name: os.path.join(build, "bench", "bench_%s.exe" % name)
                    for name in ("empty", "empty_notice", "desktop")}

    # --- the prefix ------------------------------------------------------

    def make_prefix(self):
        log("making the Wine prefix")
        make_prefix(self.env)
        reg = os.path.join(self.work, "bench.reg")
        write_reg_file(reg, '[%s]\n"VELDORDIR"="%s"\n\n'
                       '[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n'
                       '"RelayInclude"="MapViewOfFile;MapViewOfFileEx"\n'
                       % (INSTALL_KEY, GAME_DIR.replace("\\", "\\\\")))
        run(["wine", "regedit", "/S", "Z:" + reg.replace("/", "\\")], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs(self.maps)
        os.makedirs(self.dl)
        for name in self.payloads:
            shutil.copy(self.patches[name], os.path.join(self.dl, "patch-%s.exe" % name))
            shutil.copy(self.nsis[name], os.path.join(self.dl, "nsis-%s.exe" % name))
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
                    raise SystemExit("%s did not write the payload" % what)
                if not a:
                    return

    # --- measuring -------------------------------------------------------

    def run_once(self, args):
        """(seconds, peak resident KiB) of one run, which must succeed. GNU
        time takes the peak: the kernel's figure for a child of this script
        would count this script's own memory, which the child shares until
        it starts the program."""
        peak_file = os.path.join(self.work, "peak.txt")
        start = time.perf_counter_ns()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, *args],
                                env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        seconds = (time.perf_counter_ns() - start) / 1e9
        if status != 0:
            raise SystemExit("%s exited with %d" % (" ".join(args), status))
        with open(peak_file) as f:
            return seconds, int(f.read().split()[-1])

    def commands(self, name):
        return {"empty": ["wine", "C:/dl/empty.exe"],
                "notice": ["wine", "C:/dl/empty_notice.exe"],
                "patch": ["wine", "C:/dl/patch-%s.exe" % name],
                "nsis": ["wine", "C:/dl/nsis-%s.exe" % name, "/S"],
                "cp": ["cp", self.payloads[name], self.target]}

    def measure(self):
        """Runs the rounds of all payloads, spread evenly through the session:
        the machine's state changes over minutes (the page cache, other
        loads), and a payload measured in one stretch would sample only the
        state of that stretch. self.results: {payload: {program: ([seconds],
        [peak KiB])}}, one entry a round."""
        schedule = [(None, name) for name, _, _ in PAYLOADS for _ in range(WARMUP_ROUNDS)]
        schedule += sorted(((number + 0.5) / rounds, name)
                           for name, _, rounds in PAYLOADS for number in range(rounds))
        self.results = {name: {program: ([], []) for program, _ in PROGRAMS}
                        for name, _, _ in PAYLOADS}
        for position, (when, name) in enumerate(schedule):
            if position % 50 == 0:
                log("round %d of %d" % (position, len(schedule)))
            commands = self.commands(name)
            order = list(commands)
            self.rng.shuffle(order)
            for program in order:
                seconds, peak = self.run_once(commands[program])
                if when is not None:
                    self.results[name][program][0].append(seconds)
                    self.results[name][program][1].append(peak)
        for name, _, _ in PAYLOADS:
            for program in ("patch", "nsis"):
                self.run_once(self.commands(name)[program])
                self.check_target(self.payloads[name], "%s (%s payload)" % (program, name))
        with open(os.path.join(self.work, "results.json"), "w") as f:
            json.dump(self.results, f)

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
        self.largest = {}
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

    # --- the report ------------------------------------------------------

    @staticmethod
    def sections(path):
        """{name: (bytes used, bytes in the file)} of a PE file, headers included."""
        pe = pefile.PE(path, fast_load=True)
        found = {"headers": (None, pe.OPTIONAL_HEADER.SizeOfHeaders)}
        for section in pe.sections:
            found[section.Name.rstrip(b"\0").decode("latin-1")] = (section.Misc_VirtualSize,
                                                                   section.SizeOfRawData)
        return found

    def section_table(self):
        stub, empty = self.sections(self.stub), self.sections(self.own["empty"])
        lines = ["| section | stub: bytes used | stub: bytes in the file "
                 "| empty program: used | empty program: in the file |", "|---|---|---|---|---|"]
        cell = lambda value: "-" if value is None else str(value)
        for name in stub:
            used, raw = stub[name]
            empty_used, empty_raw = empty.get(name, (None, 0))
            lines.append("| %s | %s | %d | %s | %d |" % (name, cell(used), raw, cell(empty_used),
                                                          empty_raw))
        lines.append("| all | | %d | | %d |" % (sum(raw for _, raw in stub.values()),
                                                sum(raw for _, raw in empty.values())))
        return lines

    def machine(self):
        with open("/proc/cpuinfo") as f:
            models = re.findall(r"^model name\s*:\s*(.*)$", f.read(), re.M)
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
                ("load average (1 minute), at the start and the end", "%.2f, %.2f"
                 % (self.load_at_start, os.getloadavg()[0]))]

    def sizes(self, name):
        return {"empty": os.path.getsize(self.own["empty"]),
                "notice": os.path.getsize(self.own["empty_notice"]),
                "patch": os.path.getsize(self.patches[name]),
                "nsis": os.path.getsize(self.nsis[name]), "cp": None}

    def payload_title(self, name):
        length = os.path.getsize(self.payloads[name])
        kind = "the sample script, text" if name == "sample" else "random bytes"
        return "%s (%d bytes, %s)" % (name, length, kind)

    def ratio_table(self):
        lines = ["| payload | time, patch / empty program showing a box | time, patch / NSIS "
                 "| peak memory, patch / NSIS | file size, patch / NSIS "
                 "| throughput, patch / cp | the same, start-up taken out |",
                 "|---|---|---|---|---|---|---|"]
        for name, _, _ in PAYLOADS:
            r = self.results[name]
            (notice, _), (patch, patch_peak), (nsis, nsis_peak), (cp, _) = (
                r["notice"], r["patch"], r["nsis"], r["cp"])
            size = self.sizes(name)
            own = [p - n for p, n in zip(patch, notice)]
            lines.append("| %s | %s | %s | %s | %.2f | %s | %s |" % (
                name, ratio_cell(round_ratios(patch, notice)),
                ratio_cell(round_ratios(patch, nsis)),
                memory_ratio_cell(round_ratios(patch_peak, nsis_peak)),
                size["patch"] / size["nsis"],
                ratio_cell(round_ratios(cp, patch)), ratio_cell(round_ratios(cp, own))))
        return lines

    def payload_table(self, name, rounds):
        r = self.results[name]
        size = self.sizes(name)
        length = os.path.getsize(self.payloads[name])
        lines = ["### %s: %d rounds" % (self.payload_title(name), rounds), "",
                 "| program | file size | time: min / median / max | throughput (median) "
                 "| peak memory: min / median / max | time / empty program showing a box |",
                 "|---|---|---|---|---|---|"]
        for program, title in PROGRAMS:
            times, peaks = r[program]
            writes = program in ("patch", "nsis", "cp")
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                title, "-" if size[program] is None else "%d bytes" % size[program],
                spread_cell(times, ms),
                rate(length / statistics.median(times)) if writes else "-",
                spread_cell(peaks, mib), ratio_cell(round_ratios(times, r["notice"][0]))))
        return lines

    def report(self):
        minutes = (time.monotonic() - self.started) / 60
        lines = ["# Benchmarks", "",
                 "Written by `bench/run.sh` on %s, in one session of %.0f minutes, on the "
                 "machine below; figures from another machine do not compare with these."
                 % (time.strftime("%Y-%m-%d"), minutes), "",
                 "| machine | |", "|---|---|"]
        lines += ["| %s | %s |" % row for row in self.machine()]
        lines += ["", "## How it is measured", "",
                  "Every Windows program runs under Wine, in a prefix of the benchmark's own "
                  "(code page 1251) with a persistent wineserver. Wine's desktop stays up for "
                  "the whole session, held by a program of the benchmark's "
                  "(`bench/desktop.cpp`): Wine closes it a second after the last program "
                  "using it exits, and the next one to show a box waits for a new one, from "
                  "a fraction of a second to over ten. There is no display, so every message "
                  "box fails at once instead of waiting to be answered (the holder's own box "
                  "returned %d)." % self.box_result, "",
                  "For each payload, the five programs below run in rounds: each round runs "
                  "every one of them once, in a shuffled order. The rounds of all payloads "
                  "are spread evenly through the session, after %d of each that are not "
                  "counted. A time is wall-clock, from start to exit; peak memory is the "
                  "largest resident set of the process. A ratio is the median of the ratios "
                  "within each round, followed by its range: the lowest and the highest median "
                  "of %d consecutive stretches of the session, which shows how far the median "
                  "moves within one session (another session on the same machine can land a "
                  "little outside it: the machine's state also drifts over longer than one "
                  "session). \"Within noise\" where the median of a stretch is unbounded: in "
                  "half or more of that stretch's rounds the patch took no longer than the "
                  "empty program showing a box. Peak memory ratios have two significant "
                  "digits. "
                  "Throughput with start-up taken out sets cp's time against what the patch "
                  "takes beyond the empty program showing a box, in the same round."
                  % (WARMUP_ROUNDS, STRETCHES), "",
                  "## Ratios", ""]
        lines += self.ratio_table()
        lines += ["", "## Each payload", ""]
        for name, _, rounds in PAYLOADS:
            lines += self.payload_table(name, rounds) + [""]
        lines += ["## The stub, section by section", "",
                  "Each section takes whole 512-byte blocks of the file (`.bss` takes none).",
                  ""] + self.section_table()
        mapped = lambda size: ("%d MiB: payload up to %d bytes"
                               % (size // MIB, size - os.path.getsize(self.stub))
                               if size else "not measured: the installer maps nothing")
        lines += ["", "## Limits", "",
                  "| | |", "|---|---|",
                  "| stub (`installer.exe`) | %d bytes |" % os.path.getsize(self.stub),
                  "| largest patch file mapped, large-address-aware (as built) | %s |"
                  % mapped(self.largest[True]),
                  "| largest patch file mapped, not large-address-aware | %s |"
                  % mapped(self.largest[False]),
                  "", "The build refuses payloads over 512 MiB (`PATCH_MAX_PAYLOAD_BYTES` in "
                  "`cmake/PatchPayload.cmake`): the 512 MiB payload above is the largest.", ""]
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    bench = Bench(os.path.abspath(args.root), os.path.abspath(args.work))
    try:
        bench.build()
        bench.make_prefix()
        bench.keep_desktop()
        bench.measure()
        bench.largest_mapping()
    finally:
        bench.stop()
    text = bench.report()
    with open(os.path.join(bench.root, "docs", "benchmarks.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
