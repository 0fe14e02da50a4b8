#!/usr/bin/env python3
"""Writes docs/benchmarks.md from the results bench/bench.py measured.

  report.py RESULTS.json OUTPUT.md
"""
import json
import math
import statistics
import sys
import textwrap

# Each ratio's range is that of its medians over this many stretches of the
# session.
STRETCHES = 5
TITLES = {"empty": "empty program",
          "notice": "empty program showing a message box",
          "floor": "floor (`bench/floor.cpp`)",
          "patch": "`patch.exe`",
          "nsis": "NSIS installer (`bench/patch.nsi`, zlib), silent",
          "copy": "`CopyFileW` of the payload (`bench/copy.cpp`)",
          "cp": "`cp` of the payload"}
WRITERS = ("floor", "patch", "nsis", "copy", "cp")
MIB = 1024 * 1024
WIDTH = 75  # the prose's wrap width, as in the other documents


def paragraph(text):
    return textwrap.fill(text, WIDTH, break_long_words=False, break_on_hyphens=False)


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


def ratio_cell(ratios, digits=2):
    """The median and its range; "within noise" where the range has no upper
    end."""
    median, low, high = median_and_range(ratios)
    if math.isinf(high):
        return "within noise"
    return "%.*f (%.*f-%.*f)" % (digits, median, digits, low, digits, high)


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


def payload_title(payload):
    kind = "the sample script, text" if payload["name"] == "sample" else "random bytes"
    return "%s (%d bytes, %s)" % (payload["name"], payload["length"], kind)


def ratio_table(data):
    copy = "`CopyFileW` + flush" if data["flush"] else "`CopyFileW`"
    lines = ["| payload | time, patch / floor | time, patch / %s | time, patch / empty "
             "program showing a box | time, patch / NSIS | peak memory, patch / NSIS "
             "| file size, patch / NSIS |" % copy, "|---|---|---|---|---|---|---|"]
    for payload in data["payloads"]:
        r, size = payload["results"], payload["sizes"]
        patch, patch_peak = r["patch"]
        # Below 1 MiB the copy is start-up alone, and the ratio says nothing
        # about writing.
        to_copy = (ratio_cell(round_ratios(patch, r["copy"][0]), 3)
                   if payload["length"] >= MIB else "-")
        lines.append("| %s | %s | %s | %s | %s | %s | %.2f |" % (
            payload["name"], ratio_cell(round_ratios(patch, r["floor"][0]), 3), to_copy,
            ratio_cell(round_ratios(patch, r["notice"][0])),
            ratio_cell(round_ratios(patch, r["nsis"][0])),
            memory_ratio_cell(round_ratios(patch_peak, r["nsis"][1])),
            size["patch"] / size["nsis"]))
    return lines


def payload_table(payload):
    r, size, length = payload["results"], payload["sizes"], payload["length"]
    lines = ["### %s: %d rounds" % (payload_title(payload), payload["rounds"]), "",
             "| program | file size | time: min / median / max | throughput (median) "
             "| peak memory: min / median / max | time / empty program showing a box |",
             "|---|---|---|---|---|---|"]
    for program, title in TITLES.items():
        times, peaks = r[program]
        lines.append("| %s | %s | %s | %s | %s | %s |" % (
            title, "%d bytes" % size[program] if program in size else "-",
            spread_cell(times, ms),
            rate(length / statistics.median(times)) if program in WRITERS else "-",
            spread_cell(peaks, mib), ratio_cell(round_ratios(times, r["notice"][0]))))
    return lines


def section_table(sections):
    stub, empty = sections["stub"], sections["empty"]
    lines = ["| section | stub: bytes used | stub: bytes in the file "
             "| empty program: used | empty program: in the file |", "|---|---|---|---|---|"]
    cell = lambda value: "-" if value is None else str(value)
    for name, (used, raw) in stub.items():
        empty_used, empty_raw = empty.get(name, (None, 0))
        lines.append("| %s | %s | %d | %s | %d |" % (name, cell(used), raw, cell(empty_used),
                                                      empty_raw))
    lines.append("| all | | %d | | %d |" % (sum(raw for _, raw in stub.values()),
                                            sum(raw for _, raw in empty.values())))
    return lines


def report(data):
    flush = (" followed by `FlushFileBuffers`, since the installer flushes its write"
             if data["flush"] else "; the installer does not flush, so neither does it")
    lines = ["# Benchmarks", "",
             paragraph("Written by `bench/run.sh` on %s, in one session of %.0f minutes, on "
                       "the machine below; figures from another machine do not compare with "
                       "these." % (data["date"], data["minutes"])), "",
             "| machine | |", "|---|---|"]
    lines += ["| %s | %s |" % tuple(row) for row in data["machine"]]
    lines += ["", "## Running it", "", "    bench/run.sh [WORK-DIR]", "",
              paragraph("measures the patch under Wine against a floor program (only the work "
                        "no patch can avoid: the registry, its own mapping, the write, one "
                        "box), Wine's `CopyFileW` of the payload (flushed when the installer "
                        "flushes), an empty program (with and without a message box), an NSIS "
                        "installer doing the same job and `cp`, for the sample script and for "
                        "payloads of random bytes up to the largest the build takes: time, "
                        "peak memory and file size, in interleaved rounds, the target deleted "
                        "before every run; and the largest patch file the installer can map. "
                        "It is not a test and asserts nothing about time. It installs "
                        "packages: the tests' and those it names itself, through "
                        "`scripts/install-deps.sh` (with `sudo` when not run as root). It "
                        "works in WORK-DIR (a new folder, kept) or a temporary one, runs for "
                        "some minutes (as long as the line above says), leaves every figure in "
                        "`WORK-DIR/results.json` (`bench/bench.py`) and **rewrites this "
                        "file** from it (`bench/report.py RESULTS.json OUTPUT.md`)."), "",
              paragraph("Every figure here comes from the one run that wrote it, on the "
                        "machine described above (CPU, cores, memory, Debian, kernel, Wine and "
                        "NSIS versions, read at run time); its ratios compare programs run in "
                        "the same rounds, its times hold for that machine only. The Wine "
                        "mapping limits, the \"largest patch file mapped\" rows under "
                        "[Limits](#limits), follow Wine 8's address-space layout, not the "
                        "machine. [stub-size.md](stub-size.md), where the stub's bytes go, "
                        "explains the [section table](#the-stub-section-by-section) by hand "
                        "from a build with mingw-w64 GCC 12 and binutils 2.40: the sizes "
                        "follow the toolchain, not the machine."),
              "", "## How it is measured", "",
              paragraph("Every Windows program runs under Wine, in a prefix of the benchmark's own "
              "(code page 1251) with a persistent wineserver. Wine's desktop stays up for "
              "the whole session, held by a program of the benchmark's "
              "(`bench/desktop.cpp`): Wine closes it a second after the last program "
              "using it exits, and the next one to show a box waits for a new one, from "
              "a fraction of a second to over ten. There is no display, so every message "
              "box fails at once instead of waiting to be answered (the holder's own box "
              "returned %d)." % data["box_result"]), "",
              paragraph("The floor does only what no patch can avoid: it reads the registry value, "
              "maps its own file (which carries the same payload), creates the target, "
              "writes the payload from its view in 1 MiB pieces as the installer does, "
              "and shows one box; it is built with the installer's own flags. The copy is Wine's `CopyFileW` of the payload "
              "file to the target%s. The target is deleted before every run, outside its "
              "time, so every program writes into the same starting state." % flush), "",
              paragraph("For each payload, the programs below run in rounds: each round runs "
              "every one of them once, in a shuffled order. The rounds of all payloads "
              "are spread evenly through the session, after %d of each that are not "
              "counted. A time is wall-clock, from start to exit; peak memory is the "
              "largest resident set of the process. A ratio is the median of the ratios "
              "within each round, followed by its range: the lowest and the highest median "
              "of %d consecutive stretches of the session, which shows how far the median "
              "moves within one session (another session on the same machine can land a "
              "little outside it: the machine's state also drifts over longer than one "
              "session). \"Within noise\" where the median of a stretch is unbounded. "
              "Peak memory ratios have two significant digits. The patch against the copy "
              "is given from 1 MiB up: below that both times are start-up."
              % (data["warmup_rounds"], STRETCHES)), "",
              "## Ratios", ""]
    lines += ratio_table(data)
    lines += ["", "## Each payload", ""]
    for payload in data["payloads"]:
        lines += payload_table(payload) + [""]
    lines += ["## The stub, section by section", "",
              "Each section takes whole 512-byte blocks of the file (`.bss` takes none).",
              ""] + section_table(data["sections"])
    mapped = lambda size: ("%d MiB: payload up to %d bytes" % (size // MIB, size - data["stub"])
                           if size else "not measured: the installer maps nothing")
    largest = data["largest_mapping"]
    lines += ["", "## Limits", "",
              "| | |", "|---|---|",
              "| stub (`installer.exe`) | %d bytes |" % data["stub"],
              "| largest patch file mapped, large-address-aware (as built) | %s |"
              % mapped(largest["aware"]),
              "| largest patch file mapped, not large-address-aware | %s |"
              % mapped(largest["unaware"]),
              "", paragraph("The build refuses payloads over its limit "
                            "([building.md](building.md#the-payload), "
                            "`PATCH_MAX_PAYLOAD_BYTES` in `cmake/PatchPayload.cmake`): the "
                            "largest payload above is at that limit."), ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1]) as f:
        text = report(json.load(f))
    with open(sys.argv[2], "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
