#!/usr/bin/env python3
"""Checks bench/report.py on made-up results: the page it fills from
bench/benchmarks.md.in and the picture it draws."""
import unittest
import xml.etree.ElementTree as ElementTree

import report

MIB = 1024 * 1024
SVG = "{http://www.w3.org/2000/svg}"
# Median time in seconds of each program, alike for every payload but
# scaled by its length below; the physical floor fastest, NSIS slowest.
MEDIANS = {"empty": 0.030, "notice": 0.038, "native": 0.004, "copy": 0.036, "floor": 0.039,
           "patch": 0.040, "nsis": 0.080}
# The CRC-32 alone, one pass, timed for the small payload and the largest:
# a tenth of the patch's time, under a millisecond for the small one.
CRC_MEDIAN = 0.0004
CRC_PAYLOADS = ("small", "64MiB")
# Lengths one factor of 64 apart, so that on a logarithmic scale they are
# evenly spaced.
LENGTHS = {"small": 16384, "1MiB": MIB, "64MiB": 64 * MIB}
# The programs the picture draws.
DRAWN = ["patch", "floor", "copy", "nsis", "native"]
# Twelve rounds, with quartiles at half and twice the median, in an order
# that mixes them as the rounds of a session would, and an extreme either
# side, unevenly far, that a range of the quartiles leaves out.
FACTORS = (0.1, 1, 2, 0.5, 1, 2, 0.5, 1, 2, 0.5, 1, 5)
ROUNDS = len(FACTORS)


def times(median):
    return [median * factor for factor in FACTORS]


def results():
    payloads = []
    for name, length in LENGTHS.items():
        scale = 1 + length / MIB / 8
        payloads.append({
            "name": name, "rounds": ROUNDS, "length": length,
            "planned": ROUNDS,
            "sizes": {"empty": 14336, "notice": 14336, "floor": 15000 + length,
                      "patch": 20000 + length, "nsis": 90000 + length, "copy": 14848},
            "results": {**{program: (times(median * scale), [11000 + length // 1024] * ROUNDS)
                           for program, median in MEDIANS.items()},
                        "crc": times(CRC_MEDIAN * length / 16384) if name in CRC_PAYLOADS
                        else []}})
    return {"date": "2026-01-01", "minutes": 6.4, "box_result": -1, "flush": True,
            "warmup_rounds": 3, "payloads": payloads, "failures": [], "stopped": None,
            "machine": [["CPU", "a processor"], ["cores", "16"]],
            "stub": 19968,
            "sections": {"stub": {"headers": [None, 1024], ".text": [9060, 9216]},
                         "empty": {"headers": [None, 1024], ".text": [5844, 6144]}},
            "largest_mapping": {"aware": 1883 * MIB, "unaware": None}}


def page_of(data):
    with open(report.TEMPLATE) as f:
        return report.report(data, f.read(), "benchmarks.svg")


class Page(unittest.TestCase):
    def test_page_filled_from_the_template(self):
        with open(report.TEMPLATE) as f:
            page = report.report(results(), f.read(), "benchmarks.svg")
        self.assertEqual(report.PLACEHOLDER.findall(page), [])
        self.assertTrue(page.lstrip().startswith("<!--"))
        self.assertRegex(page, r"# Benchmarks\n\n!\[[^]]*\]\(benchmarks\.svg\)")
        # The physical floor beside the picture: a row for each payload, its
        # median with its quartiles, and the patch ten times as long.
        floor = page[page.index("(benchmarks.svg)"):page.index("## Running it")]
        for name, length in LENGTHS.items():
            median = MEDIANS["native"] * (1 + length / MIB / 8)
            row = next(line for line in floor.splitlines() if line.startswith("| %s |" % name))
            cells = row.split(" | ")
            self.assertEqual(cells[1], "%s (%s-%s)" % (report.ms(median),
                                                       report.ms(median / 2),
                                                       report.ms(median * 2)))
            self.assertEqual(cells[-1], "10.0 (10.0-10.0) |")
        # Every payload compares the patch with the copy, the small one too.
        ratios = page[page.index("## Ratios"):page.index("## Each payload")]
        for name in LENGTHS:
            row = next(line for line in ratios.splitlines() if line.startswith("| %s |" % name))
            self.assertEqual(row.split(" | ")[2], "1.111 (1.111-1.111)")
        for title in report.TITLES.values():
            self.assertEqual(page.count("| %s |" % title), len(LENGTHS))

    def test_crc_rows_for_the_payloads_timed(self):
        page = page_of(results())
        crc = page[page.index("## The CRC-32 alone"):page.index("## Each payload")]
        rows = {line.split(" | ")[0][2:]: line.split(" | ")
                for line in crc.splitlines() if line.startswith("| ")}
        self.assertEqual(sorted(name for name in rows if name in LENGTHS), sorted(CRC_PAYLOADS))
        # The small payload's pass in microseconds, with its quartiles; the
        # throughput and the share of the patch's time from the medians.
        self.assertEqual(rows["small"][1:3], ["400.0 µs (200.0 µs-800.0 µs)", "41 MB/s"])
        patch = MEDIANS["patch"] * (1 + LENGTHS["64MiB"] / MIB / 8)
        self.assertEqual(rows["64MiB"][1].split(" (")[0], "1638.4 ms")
        self.assertEqual(rows["64MiB"][3:], [report.ms(patch),
                                             "%.1f%% |" % (100 * 1.6384 / patch)])

    def test_failed_runs_listed_with_their_error_and_the_rounds_kept(self):
        data = results()
        error = "".join("wine: line %d\n" % number for number in range(30))
        data["failures"] = [
            {"round": 17, "payload": "64MiB", "counted": True, "status": 1,
             "command": "dd if=payload of=target bs=1M status=none conv=fsync",
             "error": "dd: fsync failed for 'target': Input/output error\n"},
            {"round": None, "payload": "small", "counted": False, "status": 3,
             "command": "wine C:/dl/patch-small.exe", "error": error},
            {"round": 2, "payload": "1MiB", "counted": False, "status": 5,
             "command": "wine C:/dl/tables-1MiB.exe", "error": ""}]
        data["stopped"] = "3 runs failed"
        # The session stopped before any round of 1MiB and in the middle of
        # 64MiB's.
        first_mib, last = data["payloads"][1], data["payloads"][2]
        first_mib["rounds"] = 0
        for program in MEDIANS:
            seconds, peaks = last["results"][program]
            del seconds[5:], peaks[5:]
        del last["results"]["crc"][5:]
        last["rounds"] = 5
        page = page_of(data)
        failures = page[page.index("Runs that failed"):page.index("## Running it")]
        self.assertIn("The session stopped early (3 runs failed)", failures)
        self.assertIn("round 17 (64MiB payload): `dd if=payload of=target bs=1M status=none "
                      "conv=fsync` exited with 1", failures)
        self.assertIn("      dd: fsync failed for 'target': Input/output error", failures)
        self.assertIn("the final check of the small payload: `wine C:/dl/patch-small.exe` "
                      "exited with 3", failures)
        # The end of a long error output, its last lines only.
        self.assertIn("      wine: line 29", failures)
        self.assertIn("      wine: line %d" % (30 - report.ERROR_LINES), failures)
        self.assertNotIn("wine: line %d\n" % (29 - report.ERROR_LINES), failures)
        self.assertIn("round 2 (1MiB payload, not counted)", failures)
        self.assertIn("(no error output)", failures)
        # The payload never measured has no row; the stopped one its five.
        self.assertNotIn("| 1MiB |", page)
        self.assertIn("### 64MiB (%d bytes, random bytes): 5 of %d rounds"
                      % (LENGTHS["64MiB"], ROUNDS), page)
        self.assertIn("### small (16384 bytes, random bytes): %d rounds" % ROUNDS, page)
        svg = ElementTree.fromstring(report.picture(data))
        self.assertEqual(len(list(svg.find("%sg[@id='series-patch']" % SVG).iter(SVG + "circle"))),
                         2)

    def test_no_failures_said_so(self):
        self.assertIn("None: every run of the session succeeded.", page_of(results()))

    def test_fill_refuses_a_template_and_values_that_disagree(self):
        cases = [("unknown placeholder", "a @one@ and @two@", {"one": "1"}),
                 ("value never used", "a @one@", {"one": "1", "two": "2"}),
                 ("placeholder misspelt", "a @onne@", {"one": "1"})]
        for what, template, values in cases:
            with self.subTest(what), self.assertRaises(SystemExit):
                report.fill(template, values)
        self.assertEqual(report.fill("@one@, @one@ and @two@", {"one": "1", "two": "2"}),
                         "1, 1 and 2")


class Picture(unittest.TestCase):
    def setUp(self):
        self.svg = ElementTree.fromstring(report.picture(results()))

    def series(self, program):
        group = self.svg.find("%sg[@id='series-%s']" % (SVG, program))
        self.assertIsNotNone(group, program)
        medians = [(float(c.get("cx")), float(c.get("cy")))
                   for c in group.iter(SVG + "circle")]
        bars = [(float(line.get("y1")), float(line.get("y2")))
                for line in group.iter(SVG + "line") if line.get("class") == "quartiles"]
        return medians, bars

    def test_a_point_and_a_bar_for_each_program_and_payload(self):
        for program in DRAWN:
            medians, bars = self.series(program)
            self.assertEqual((len(medians), len(bars)), (len(LENGTHS), len(LENGTHS)), program)

    def test_both_scales_are_logarithmic(self):
        for program in DRAWN:
            medians, bars = self.series(program)
            # Lengths a constant factor apart sit a constant distance apart.
            (x0, _), (x1, _), (x2, _) = medians
            self.assertAlmostEqual(x1 - x0, x2 - x1, delta=0.2, msg=program)
            # Quartiles at half and twice the median: the point halfway up
            # its bar (higher times upwards, so the third quartile on top).
            for (_, cy), (first, third) in zip(medians, bars):
                self.assertLess(third, cy)
                self.assertAlmostEqual(first - cy, cy - third, delta=0.2, msg=program)

    def test_slower_programs_drawn_higher(self):
        heights = {program: self.series(program)[0] for program in DRAWN}
        for payload in range(len(LENGTHS)):
            order = sorted(heights, key=lambda program: -heights[program][payload][1])
            self.assertEqual(order, sorted(heights, key=MEDIANS.get))


if __name__ == "__main__":
    unittest.main()
