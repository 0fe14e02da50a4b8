#!/usr/bin/env python3
"""Checks that bench/bench.py keeps what a session measured when runs fail:
its rounds run with a stand-in for each program's run, no Wine."""
import os
import unittest

import bench

PAYLOADS = [("sample", None, 6), ("512MiB", 512, 4)]


class Session(bench.Bench):
    """A Bench whose runs are made up: each takes one second and prints the
    pass time 0.5; failing maps a word to the runs, counted from 1 among
    those whose command holds it, that fail, with the word as their error
    output."""

    def __init__(self, failing):
        super().__init__("/repo", "/work", PAYLOADS)
        self.failing, self.runs, self.seen = failing, [], {}
        self.payloads = {name: "payload-" + name for name, _, _ in PAYLOADS}
        self.crcs = {"sample": "0", "512MiB": "0"}
        self.flush = True

    def run_once(self, args):
        command = " ".join(args)
        self.runs.append(command)
        for word, failing in self.failing.items():
            if word in command:
                self.seen[word] = self.seen.get(word, 0) + 1
                if self.seen[word] in failing:
                    raise bench.RunFailed(args, 1, "error of %s\n" % word)
        return 1.0, 100, "0.5\n"

    def check_target(self, payload, what):
        pass


class Measure(unittest.TestCase):
    def test_every_round_kept_when_all_runs_succeed(self):
        session = Session({})
        session.measure()
        self.assertEqual(session.failures, [])
        for name, _, rounds in PAYLOADS:
            for program in bench.PROGRAMS:
                self.assertEqual(session.results[name][program], ([1.0] * rounds, [100] * rounds))
            self.assertEqual(session.results[name]["crc"], [0.5] * rounds)

    def test_a_failed_run_drops_its_round_keeps_its_error_and_the_session_goes_on(self):
        # Two runs of dd fail: the first in a warm-up round (there are
        # WARMUP_ROUNDS of each payload first), the second in a counted one.
        session = Session({"dd ": {1, 2 * bench.WARMUP_ROUNDS + 2}})
        session.measure()
        self.assertEqual([(f["status"], f["error"], f["counted"]) for f in session.failures],
                         [(1, "error of dd \n", False), (1, "error of dd \n", True)])
        self.assertTrue(session.failures[1]["command"].startswith("dd if=payload-"))
        failed = session.failures[1]["payload"]
        for name, _, rounds in PAYLOADS:
            kept = rounds - (name == failed)
            for program in bench.PROGRAMS:
                self.assertEqual(len(session.results[name][program][0]), kept, program)
            self.assertEqual(len(session.results[name]["crc"]), kept)
        # The rounds after the failures ran: every payload's final check too.
        final_checks = session.runs[-len(bench.WRITERS) * len(PAYLOADS):]
        self.assertEqual(sum(run.startswith("dd ") for run in final_checks), len(PAYLOADS))

    def test_the_session_stops_at_max_failures_with_its_rounds_kept(self):
        session = Session({"patch-512MiB": range(1, 100)})
        with self.assertRaises(bench.StopSession):
            session.measure()
        self.assertEqual(len(session.failures), bench.MAX_FAILURES)
        self.assertTrue(all(f["payload"] == "512MiB" for f in session.failures))
        # The sample's rounds measured before the fifth failure stay.
        self.assertGreater(len(session.results["sample"]["patch"][0]), 0)
        self.assertEqual(session.results["512MiB"]["patch"][0], [])

    def test_a_wrong_target_stops_the_session(self):
        session = Session({})
        session.check_target = bench.Bench.check_target.__get__(session)
        session.target = os.devnull
        session.payloads = {name: os.path.abspath(__file__) for name in session.payloads}
        with self.assertRaises(bench.StopSession):
            session.measure()


if __name__ == "__main__":
    unittest.main()
