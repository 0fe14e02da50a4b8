#!/usr/bin/env python3
"""Measures the patch under Wine and writes docs/benchmarks.md.

  bench.py --root REPO --work DIR

Builds the patch for four payloads, an empty program and an NSIS installer
doing the same job, makes a Wine prefix of its own in DIR (code page 1251,
persistent wineserver, no display, so every notice returns at once), and
measures with hyperfine: the patch's whole run against the empty program's
and the NSIS installer's, its throughput against cp for each payload, its
peak memory, and the largest patch file it can still map.
"""
import argparse
import json
import os
import platform
import re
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
# payload name, length (None: the sample script), hyperfine runs
PAYLOADS = [("sample", None, 60), ("1MiB", MIB, 60), ("64MiB", 64 * MIB, 15),
            ("512MiB", 512 * MIB, 6)]
OVERHEAD_RUNS = 150


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(args, check=True, **kwargs)


class Bench:
    def __init__(self, root, work):
        self.root, self.work = root, work
        self.prefix = os.path.join(work, "prefix")
        self.env = prefix_env(self.prefix)
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self.maps = os.path.join(self.drive_c, "Games", "Veldor", "maps")
        self.target = os.path.join(self.maps, "subway.scr")
        self.dl = os.path.join(self.drive_c, "dl")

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

    def build_patches(self):
        toolchain = os.path.join(self.root, "cmake", "toolchains", "i686-w64-mingw32.cmake")
        self.patches, self.payloads = {}, {}
        for name, length, _ in PAYLOADS:
            payload = self.payload_file(name, length)
            build = os.path.join(self.work, "build-" + name)
            log("building the patch for the %s payload" % name)
            run(["cmake", "-S", self.root, "-B", build, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                 "-DPATCH_PAYLOAD=" + payload, "-DBUILD_TESTING=OFF"], stdout=subprocess.DEVNULL)
            run(["cmake", "--build", build, "--parallel"], stdout=subprocess.DEVNULL)
            self.patches[name] = os.path.join(build, "patch.exe")
            self.payloads[name] = payload
        self.stub = os.path.join(self.work, "build-sample", "installer.exe")

        # The empty programs: targets of bench/CMakeLists.txt, built with the
        # installer's own options.
        build = os.path.join(self.work, "build-sample")
        run(["cmake", "--build", build, "--target", "bench_empty", "bench_empty_notice"],
            stdout=subprocess.DEVNULL)
        self.empty = os.path.join(build, "bench", "bench_empty.exe")
        self.empty_notice = os.path.join(build, "bench", "bench_empty_notice.exe")
        self.nsis = os.path.join(self.work, "nsis-patch.exe")
        run(["makensis", "-V1", "-DPAYLOAD=" + self.payloads["sample"], "-DOUTFILE=" + self.nsis,
             os.path.join(self.root, "bench", "patch.nsi")], stdout=subprocess.DEVNULL)

    # --- the prefix ------------------------------------------------------

    def wine(self, *args, **kwargs):
        return run(["wine", *args], env=kwargs.pop("env", self.env), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kwargs)

    def make_prefix(self):
        log("making the Wine prefix")
        make_prefix(self.env)
        reg = os.path.join(self.work, "bench.reg")
        write_reg_file(reg, '[%s]\n"VELDORDIR"="%s"\n\n'
                       '[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n'
                       '"RelayInclude"="MapViewOfFile"\n'
                       % (INSTALL_KEY, GAME_DIR.replace("\\", "\\\\")))
        self.wine("regedit", "/S", "Z:" + reg.replace("/", "\\"))
        os.makedirs(self.maps)
        os.makedirs(self.dl)
        for name, path in self.patches.items():
            shutil.copy(path, os.path.join(self.dl, "patch-%s.exe" % name))
        shutil.copy(self.empty, os.path.join(self.dl, "empty.exe"))
        shutil.copy(self.empty_notice, os.path.join(self.dl, "empty-notice.exe"))
        shutil.copy(self.nsis, os.path.join(self.dl, "nsis-patch.exe"))

    def stop(self):
        if os.path.isdir(self.prefix):
            stop_prefix(self.env)

    def dl_command(self, exe, *args):
        return " ".join(["wine", "C:/dl/" + exe, *args])

    def check_target(self, payload, what):
        with open(self.target, "rb") as f, open(payload, "rb") as g:
            while True:
                a, b = f.read(MIB), g.read(MIB)
                if a != b:
                    raise SystemExit("%s did not write the payload" % what)
                if not a:
                    return

    # --- measuring -------------------------------------------------------

    def hyperfine(self, commands, runs, warmup, rounds=3):
        """Median seconds of each command. hyperfine runs one command's runs
        back to back, so the runs are split into rounds, each with the
        commands in another order, and pooled: a drift in the machine's
        speed then weighs on every command alike."""
        out = os.path.join(self.work, "hyperfine.json")
        times = {command: [] for command in commands}
        for round_number in range(rounds):
            shift = round_number % len(commands)
            order = commands[shift:] + commands[:shift]
            run(["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
                 "--runs", str(max(1, runs // rounds)), "--export-json", out, *order],
                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(out) as f:
                for result in json.load(f)["results"]:
                    if any(code != 0 for code in result["exit_codes"]):
                        raise SystemExit("%s exited with %s" % (result["command"],
                                                                set(result["exit_codes"])))
                    times[result["command"]] += result["times"]
        return [statistics.median(times[command]) for command in commands]

    def overhead(self):
        log("timing the patch against the empty program and NSIS")
        # The first runs after the server starts also start Wine's own
        # services: warm-up runs take them out of the figures.
        empty, notice, patch, nsis = self.hyperfine(
            [self.dl_command("empty.exe"), self.dl_command("empty-notice.exe"),
             self.dl_command("patch-sample.exe"), self.dl_command("nsis-patch.exe", "/S")],
            runs=OVERHEAD_RUNS, warmup=5)
        self.check_target(self.payloads["sample"], "the NSIS installer")
        self.hyperfine([self.dl_command("patch-sample.exe")], runs=1, warmup=0, rounds=1)
        self.check_target(self.payloads["sample"], "the patch")
        self.times = {"empty": empty, "notice": notice, "patch": patch, "nsis": nsis}

    def throughput(self):
        self.rates = []
        for name, _, runs in PAYLOADS:
            log("timing the %s payload against cp" % name)
            payload = self.payloads[name]
            patch, cp = self.hyperfine(
                [self.dl_command("patch-%s.exe" % name), "cp %s %s" % (payload, self.target)],
                runs=runs, warmup=2)
            self.hyperfine([self.dl_command("patch-%s.exe" % name)], runs=1, warmup=0, rounds=1)
            self.check_target(payload, "the %s patch" % name)
            self.rates.append((name, os.path.getsize(payload), patch, cp))

    def peak_memory(self):
        """Peak resident set, KiB, of the Wine process running each patch."""
        self.memory = {}
        for name in ("empty", "sample", "512MiB"):
            exe = "empty.exe" if name == "empty" else "patch-%s.exe" % name
            result = subprocess.run(["/usr/bin/time", "-f", "%M", "wine", "C:/dl/" + exe],
                                    env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                    check=True)
            self.memory[name] = int(result.stderr.strip().splitlines()[-1])

    def mapping_succeeds(self, exe, size, large_address_aware):
        """Whether the installer maps a patch file of `size` bytes."""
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
        view = re.search(r"Ret  KERNEL32\.MapViewOfFile\(\) retval=([0-9a-f]{8})", trace)
        if not view:
            raise SystemExit("no MapViewOfFile in the relay trace")
        return int(view.group(1), 16) != 0

    def largest_mapping(self):
        """Largest patch file mapped, to 1 MiB, with and without large-address-awareness."""
        self.largest = {}
        exe = os.path.join(self.dl, "probe.exe")
        for aware in (True, False):
            log("finding the largest patch file mapped (large-address-aware: %s)" % aware)
            low, high = 16 * MIB, 4096 * MIB - 1
            while high - low > MIB:
                middle = (low + high) // 2
                if self.mapping_succeeds(exe, middle, aware):
                    low = middle
                else:
                    high = middle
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
        stub, empty = self.sections(self.stub), self.sections(self.empty)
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
        wine = subprocess.run(["wine", "--version"], env=self.env, capture_output=True,
                              text=True).stdout.strip()
        hyperfine = subprocess.run(["hyperfine", "--version"], capture_output=True,
                                   text=True).stdout.strip()
        with open("/etc/os-release") as f:
            system = re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M).group(1)
        return [("CPU", models[0] if models else platform.processor()),
                ("cores", str(os.cpu_count())), ("system", "%s, Linux %s" % (system,
                                                                           platform.release())),
                ("Wine", wine), ("timer", hyperfine)]

    def report(self):
        ms = lambda seconds: "%.1f ms" % (seconds * 1000)
        t = self.times
        stub = os.path.getsize(self.stub)
        patch = os.path.getsize(self.patches["sample"])
        lines = ["# Benchmarks", "",
                 "Written by `bench/run.sh` in one run on %s. Every program runs under Wine "
                 "in a prefix of the benchmark's own (code page 1251) with a persistent "
                 "wineserver and no display, so each notice returns at once; times are "
                 "medians of hyperfine runs, taken in three rounds with the programs in "
                 "turn first. A run under Wine varies by tens of milliseconds from one "
                 "start to the next, so only differences well above that mean much."
                 % time.strftime("%Y-%m-%d"), "",
                 "| machine | |", "|---|---|"]
        lines += ["| %s | %s |" % row for row in self.machine()]
        lines += ["", "## One run, sample payload (42621 bytes), %d runs each" % OVERHEAD_RUNS, "",
                  "| program | file size | median run | ratio to the empty program |",
                  "|---|---|---|---|",
                  "| empty program (same toolchain, same system DLLs) | %d bytes | %s | 1.00 |"
                  % (os.path.getsize(self.empty), ms(t["empty"])),
                  "| the same, showing one message box (fails at once: no display) "
                  "| %d bytes | %s | %.2f |"
                  % (os.path.getsize(self.empty_notice), ms(t["notice"]),
                     t["notice"] / t["empty"]),
                  "| `patch.exe` (stub %d bytes + payload) | %d bytes | %s | %.2f |"
                  % (stub, patch, ms(t["patch"]), t["patch"] / t["empty"]),
                  "| NSIS installer, silent (`/S`) | %d bytes | %s | %.2f |"
                  % (os.path.getsize(self.nsis), ms(t["nsis"]), t["nsis"] / t["empty"]),
                  "", "`patch.exe` against the empty program that shows a message box: "
                  "%.2f of its time. Against NSIS: %.2f of its size, %.2f of its time."
                  % (t["patch"] / t["notice"], patch / os.path.getsize(self.nsis),
                     t["patch"] / t["nsis"]),
                  "", "## Throughput against cp", "",
                  "The same bytes copied with `cp` over the same file. The patch's time is "
                  "its whole run, Wine's start-up included; the last column takes out what "
                  "every run costs whatever the payload: the median of the empty program "
                  "that shows a message box (%s), and is left empty where what remains is "
                  "within Wine's run-to-run noise (a tenth of that)." % ms(t["notice"]), "",
                  "| payload | patch | cp | patch throughput / cp throughput "
                  "| the same, start-up taken out |", "|---|---|---|---|---|"]
        for name, length, patch_time, cp_time in self.rates:
            own = patch_time - t["notice"]
            lines.append("| %s (%d bytes) | %s (%.0f MB/s) | %s (%.0f MB/s) | %.2f | %s |"
                         % (name, length, ms(patch_time), length / patch_time / 1e6,
                            ms(cp_time), length / cp_time / 1e6, cp_time / patch_time,
                            "%.2f" % (cp_time / own) if own > 0.1 * t["notice"] else "-"))
        lines += ["", "## The stub, section by section", "",
                  "Each section takes whole 512-byte blocks of the file (`.bss` takes none).",
                  ""] + self.section_table()
        lines += ["", "## Memory and limits", "",
                  "| | |", "|---|---|",
                  "| stub (`installer.exe`) | %d bytes |" % stub,
                  "| peak resident memory, empty program | %d KiB |" % self.memory["empty"],
                  "| peak resident memory, patch, sample payload | %d KiB |"
                  % self.memory["sample"],
                  "| peak resident memory, patch, 512 MiB payload (the mapped file counts) "
                  "| %d KiB |" % self.memory["512MiB"],
                  "| largest patch file mapped, large-address-aware (as built) "
                  "| %d MiB: payload up to %d bytes |"
                  % (self.largest[True] // MIB, self.largest[True] - stub),
                  "| largest patch file mapped, not large-address-aware "
                  "| %d MiB: payload up to %d bytes |"
                  % (self.largest[False] // MIB, self.largest[False] - stub),
                  "", "The build refuses payloads over 512 MiB (`PATCH_MAX_PAYLOAD_BYTES` in "
                  "`cmake/PatchPayload.cmake`), which the 512 MiB row above writes in full.", ""]
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    bench = Bench(os.path.abspath(args.root), os.path.abspath(args.work))
    try:
        bench.build_patches()
        bench.make_prefix()
        bench.overhead()
        bench.throughput()
        bench.peak_memory()
        bench.largest_mapping()
    finally:
        bench.stop()
    text = bench.report()
    with open(os.path.join(bench.root, "docs", "benchmarks.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
