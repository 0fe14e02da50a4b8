#!/usr/bin/env python3
"""Writes docs/benchmarks.md and its picture from the results bench/bench.py
measured.

  report.py RESULTS.json OUTPUT.md

The page's prose is bench/benchmarks.md.in: each @name@ in it is replaced
by a table or a figure of the run. The picture, an SVG of time against
payload size, goes beside OUTPUT.md under its name (OUTPUT.svg).
"""
import json
import math
import os
import re
import statistics
import sys
from xml.sax.saxutils import escape

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "benchmarks.md.in")
PLACEHOLDER = re.compile(r"@([a-z_]+)@")
# Each ratio's range is that of its medians over this many stretches of the
# session.
STRETCHES = 5
TITLES = {"empty": "empty program",
          "notice": "empty program showing a message box",
          "floor": "floor (`bench/floor.cpp`)",
          "patch": "`patch.exe`",
          "nsis": "NSIS installer (`bench/patch.nsi`, zlib), silent",
          "copy": "`CopyFileW` of the payload and one box (`bench/copy.cpp`)",
          "native": "physical floor: `dd` of the payload, native"}
WRITERS = ("floor", "patch", "nsis", "copy", "native")
# The lines of a failed run's error output the page shows: its end.
ERROR_LINES = 12
MIB = 1024 * 1024


def median_and_range(values):
    """The median of values, taken in this order, and the lowest and the
    highest median of STRETCHES consecutive stretches of them. The range
    shows how far the median moves within one session, drift over the
    minutes included, where an interval that takes the rounds for
    independent draws would not."""
    size = len(values) / STRETCHES
    stretches = [values[round(i * size):round((i + 1) * size)] for i in range(STRETCHES)]
    # Fewer values than stretches (a session stopped early) leave some empty.
    medians = [statistics.median(stretch) for stretch in stretches if stretch]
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


def quartiles(values):
    """First quartile, median, third quartile."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    first, median, third = statistics.quantiles(values, n=4)
    return first, median, third


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def rate(bytes_per_second):
    megabytes = bytes_per_second / 1e6
    return ("%.0f MB/s" if megabytes >= 10 else "%.1f MB/s") % megabytes


def mib(kib):
    return "%.1f MiB" % (kib / 1024)


def size_label(length):
    if length >= MIB and length % MIB == 0:
        return "%d MiB" % (length // MIB)
    return "%.1f KiB" % (length / 1024)


def payload_title(payload):
    kind = "the sample script, text" if payload["name"] == "sample" else "random bytes"
    return "%s (%d bytes, %s)" % (payload["name"], payload["length"], kind)


def rounds_label(payload):
    planned = payload.get("planned", payload["rounds"])
    if payload["rounds"] == planned:
        return "%d rounds" % planned
    return "%d of %d rounds" % (payload["rounds"], planned)


def measured(data):
    """The payloads with at least one round measured: a session stopped
    early may leave some without."""
    return [payload for payload in data["payloads"] if payload["rounds"]]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def physical_floor_table(data):
    rows = []
    for payload in measured(data):
        r, length = payload["results"], payload["length"]
        native, patch = r["native"][0], r["patch"][0]
        first, median, third = quartiles(native)
        rows.append((payload["name"], "%s (%s-%s)" % (ms(median), ms(first), ms(third)),
                     rate(length / median), ms(statistics.median(patch)),
                     ratio_cell(round_ratios(patch, native), 1)))
    return table(("payload", "physical floor: median (quartiles)", "its throughput",
                  "`patch.exe`: median", "time, patch / physical floor"), rows)


def machine_table(data):
    return table(("machine", ""), data["machine"])


def ratio_table(data):
    rows = []
    for payload in measured(data):
        r, size = payload["results"], payload["sizes"]
        patch, patch_peak = r["patch"]
        rows.append((payload["name"], ratio_cell(round_ratios(patch, r["floor"][0]), 3),
                     ratio_cell(round_ratios(patch, r["copy"][0]), 3),
                     ratio_cell(round_ratios(patch, r["notice"][0])),
                     ratio_cell(round_ratios(patch, r["nsis"][0])),
                     memory_ratio_cell(round_ratios(patch_peak, r["nsis"][1])),
                     "%.2f" % (size["patch"] / size["nsis"])))
    return table(("payload", "time, patch / floor", "time, patch / copy with its box",
                  "time, patch / empty program showing a box", "time, patch / NSIS",
                  "peak memory, patch / NSIS", "file size, patch / NSIS"), rows)


def payload_tables(data):
    sections = []
    for payload in measured(data):
        r, size, length = payload["results"], payload["sizes"], payload["length"]
        rows = []
        for program, title in TITLES.items():
            times, peaks = r[program]
            rows.append((title, "%d bytes" % size[program] if program in size else "-",
                         spread_cell(times, ms),
                         rate(length / statistics.median(times)) if program in WRITERS
                         else "-",
                         spread_cell(peaks, mib),
                         ratio_cell(round_ratios(times, r["notice"][0]))))
        sections.append("### %s: %s\n\n" % (payload_title(payload), rounds_label(payload))
                        + table(("program", "file size", "time: min / median / max",
                                 "throughput (median)", "peak memory: min / median / max",
                                 "time / empty program showing a box"), rows))
    return "\n\n".join(sections)


def short_time(seconds):
    """Milliseconds, or microseconds below one millisecond."""
    return ms(seconds) if seconds >= 0.001 else "%.1f µs" % (seconds * 1e6)


def crc_table(data):
    """The CRC-32 alone, one pass, for each payload whose CRC-32 was timed,
    beside the whole patch's time."""
    rows = []
    for payload in measured(data):
        passes = payload["results"].get("crc")
        if not passes:
            continue
        first, median, third = quartiles(passes)
        patch = payload["results"]["patch"][0]
        rows.append((payload["name"], "%s (%s-%s)" % (short_time(median), short_time(first),
                                                      short_time(third)),
                     rate(payload["length"] / median), ms(statistics.median(patch)),
                     "%.1f%%" % (100 * median / statistics.median(patch))))
    return table(("payload", "CRC-32 alone: median (quartiles)", "its throughput",
                  "`patch.exe`: median", "CRC-32 / patch"), rows)


def failure_list(data):
    """Each failed run with the end of its error output, and why the session
    stopped, if it did."""
    failures, stopped = data.get("failures", []), data.get("stopped")
    if not failures and not stopped:
        return "None: every run of the session succeeded."
    items = []
    if stopped:
        items.append("The session stopped early (%s): the figures on this page are those of "
                     "the rounds measured until then." % stopped)
    for failure in failures:
        if failure["round"] is None:
            where = "the final check of the %s payload" % failure["payload"]
        else:
            where = "round %d (%s payload%s)" % (failure["round"], failure["payload"],
                                                 "" if failure["counted"] else ", not counted")
        lines = failure["error"].rstrip().splitlines()[-ERROR_LINES:] or ["(no error output)"]
        left_out = "" if failure["round"] is None else "; its round is left out"
        items.append("- %s: `%s` exited with %d%s. Its error output:\n\n%s"
                     % (where, failure["command"], failure["status"], left_out,
                        "\n".join("      " + line for line in lines)))
    return "\n\n".join(items)


def section_table(sections):
    stub, empty = sections["stub"], sections["empty"]
    cell = lambda value: "-" if value is None else str(value)
    rows = []
    for name, (used, raw) in stub.items():
        empty_used, empty_raw = empty.get(name, (None, 0))
        rows.append((name, cell(used), str(raw), cell(empty_used), str(empty_raw)))
    rows.append(("all", "", str(sum(raw for _, raw in stub.values())), "",
                 str(sum(raw for _, raw in empty.values()))))
    return table(("section", "stub: bytes used", "stub: bytes in the file",
                  "empty program: used", "empty program: in the file"), rows)


def limits_table(data):
    mapped = lambda size: ("%d MiB: payload up to %d bytes" % (size // MIB, size - data["stub"])
                           if size else "not measured: the installer mapped nothing, or the "
                           "session stopped first")
    largest = data["largest_mapping"]
    return table(("", ""), [
        ("stub (`installer.exe`)", "%d bytes" % data["stub"]),
        ("largest patch file mapped, large-address-aware (as built)",
         mapped(largest["aware"])),
        ("largest patch file mapped, not large-address-aware", mapped(largest["unaware"]))])


# --- the picture -----------------------------------------------------------

# The programs drawn, with their legend (its flush named when the installer
# flushes) and colour; the physical floor dashed.
SERIES = [("patch", "patch.exe", "#d62728"),
          ("floor", "floor", "#1f77b4"),
          ("copy", "CopyFileW{flush} + one box", "#2ca02c"),
          ("nsis", "NSIS installer", "#9467bd"),
          ("native", "physical floor: dd{fsync}, native", "#555555")]
WIDTH, HEIGHT = 840, 430
PLOT = (80, 40, 560, 360)  # left, top, right, bottom of the plot area
# Each series is drawn this many pixels beside the next, so that the bars
# of one payload do not hide each other.
SPREAD = 7


def log_scale(low, high, start, end):
    """Maps a positive value from [low, high] onto [start, end],
    logarithmically."""
    span = math.log10(high) - math.log10(low)
    return lambda value: start + (end - start) * (math.log10(value) - math.log10(low)) / span


def grid_values(low, high):
    """1, 2 and 5 times each power of ten from the decade of low to that of
    high."""
    return [10 ** decade * step
            for decade in range(math.floor(math.log10(low)), math.ceil(math.log10(high)) + 1)
            for step in (1, 2, 5)]


def time_label(seconds):
    return "%g ms" % round(seconds * 1000, 6) if seconds < 1 else "%g s" % round(seconds, 6)


def picture(data):
    """An SVG of each drawn program's time against payload size, both scales
    logarithmic: the median as a point on a line, the first to the third
    quartile as a bar."""
    left, top, right, bottom = PLOT
    payloads = measured(data)
    lengths = [payload["length"] for payload in payloads]
    spans = {program: [quartiles(payload["results"][program][0])
                       for payload in payloads] for program, _, _ in SERIES}
    times = [value for quartet in spans.values() for span in quartet for value in span]
    # From a round time below the fastest to one above the slowest.
    low = max(value for value in grid_values(min(times) / 10, min(times)) if value <= min(times))
    high = min(value for value in grid_values(max(times), max(times) * 10) if value >= max(times))
    x = log_scale(min(lengths) / 2, max(lengths) * 2, left, right)
    y = log_scale(low, high, bottom, top)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d" font-family="sans-serif" font-size="12">'
           % (WIDTH, HEIGHT, WIDTH, HEIGHT),
           '<title>Time of one run against payload size</title>',
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-size="14">Time of one run against payload size '
           '(median, quartiles as bars)</text>' % left]
    for value in grid_values(low, high):
        if low * 0.999 <= value <= high * 1.001:
            major = round(math.log10(value), 6).is_integer()
            out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="%s"/>'
                       % (left, right, y(value), y(value), "#bbbbbb" if major else "#eeeeee"))
            out.append('<text x="%d" y="%.1f" text-anchor="end"%s>%s</text>'
                       % (left - 6, y(value) + 4, "" if major else ' fill="#888888"',
                          time_label(value)))
    for payload in measured(data):
        position = x(payload["length"])
        out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#eeeeee"/>'
                   % (position, position, top, bottom))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>'
                   % (position, bottom + 18, escape(size_label(payload["length"]))))
        if payload["name"] != size_label(payload["length"]).replace(" ", ""):
            out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#666666">%s</text>'
                       % (position, bottom + 33, escape(payload["name"])))
    out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#333333"/>'
               % (left, top, right - left, bottom - top))
    out.append('<text x="%d" y="%d" text-anchor="middle">payload size</text>'
               % ((left + right) / 2, bottom + 55))
    out.append('<text transform="translate(18 %d) rotate(-90)" text-anchor="middle">'
               'wall-clock time of one run</text>' % ((top + bottom) / 2))
    for index, (program, legend, colour) in enumerate(SERIES):
        shift = (index - (len(SERIES) - 1) / 2) * SPREAD
        dash = ' stroke-dasharray="5 3"' if program == "native" else ""
        points = [(x(length) + shift, y(median), y(first), y(third))
                  for length, (first, median, third) in zip(lengths, spans[program])]
        out.append('<g id="series-%s" stroke="%s" fill="%s">' % (program, colour, colour))
        out.append('<polyline fill="none" stroke-width="1.5"%s points="%s"/>'
                   % (dash, " ".join("%.1f,%.1f" % (px, py) for px, py, _, _ in points)))
        for px, py, first, third in points:
            out.append('<line class="quartiles" x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" '
                       'stroke-width="2"/>' % (px, px, first, third))
            out.append('<circle class="median" cx="%.1f" cy="%.1f" r="3"/>' % (px, py))
        out.append('</g>')
        row = top + 10 + index * 22
        out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2"%s/>'
                   % (right + 20, right + 44, row, row, colour, dash))
        legend = legend.format(flush=" + flush" if data["flush"] else "",
                               fsync=" + fsync" if data["flush"] else "")
        out.append('<text x="%d" y="%d">%s</text>' % (right + 50, row + 4, escape(legend)))
    out.append('</svg>')
    return "\n".join(out) + "\n"


# --- the page --------------------------------------------------------------

def fill(template, values):
    """The template with each @name@ replaced by values[name]. A name the
    template uses and values lack, or a value it never uses, is a mistake in
    one or the other: refused, so the page never shows a raw placeholder or
    silently drops a table."""
    used = set(PLACEHOLDER.findall(template))
    if used != set(values):
        raise SystemExit("%s and bench/report.py disagree: placeholders without a value: "
                         "%s; values without a placeholder: %s"
                         % (TEMPLATE, ", ".join(sorted(used - set(values))) or "none",
                            ", ".join(sorted(set(values) - used)) or "none"))
    return PLACEHOLDER.sub(lambda match: values[match.group(1)], template)


def report(data, template, picture_name):
    return fill(template, {
        "picture": picture_name,
        "physical_floor": physical_floor_table(data),
        "failures": failure_list(data),
        "crc": crc_table(data),
        "date": data["date"],
        "minutes": "%.0f" % data["minutes"],
        "machine": machine_table(data),
        "box_result": str(data["box_result"]),
        "installer_flushes": "yes" if data["flush"] else "no",
        "warmup_rounds": str(data["warmup_rounds"]),
        "stretches": str(STRETCHES),
        "ratios": ratio_table(data),
        "payloads": payload_tables(data),
        "sections": section_table(data["sections"]),
        "limits": limits_table(data),
    })


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1]) as f:
        data = json.load(f)
    with open(TEMPLATE) as f:
        template = f.read()
    picture_path = os.path.splitext(sys.argv[2])[0] + ".svg"
    text = report(data, template, os.path.basename(picture_path))
    with open(sys.argv[2], "w") as f:
        f.write(text)
    with open(picture_path, "w") as f:
        f.write(picture(data))
    print(text)


if __name__ == "__main__":
    main()
