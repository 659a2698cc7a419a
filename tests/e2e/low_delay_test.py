#!/usr/bin/env python3
"""The low-delay mode (--block-ms) in real calls between two program processes
on two hosts, on the wav backend's files and one shared clock: a copy in the
low-delay mode and a copy in the usual mode hear each other without gaps, and
two low-delay copies talk with a much shorter mouth-to-ear delay than the
usual 1.3 s. The delay goal itself is measured by bench/call --block-ms.

Usage: low_delay_test.py PROGRAM XCLOSE [TEST ...]"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BLOCK_MS = "40"  # the block length the README recommends
SECONDS = 24.0  # of speech both ways
SETTLE_S = 5.0  # gaps are counted after the start, once the first blocks have set the playback's pace
# Two low-delay copies measure 0.33 to 0.38 s here; the usual mode 1.26 to 1.34 s.
# The bound leaves room for a loaded machine and still fails a call in 1-s blocks.
LOW_DELAY_BOUND_S = 0.7


def call(exe, work, args):
    """A call of SECONDS of speech both ways, side A started with args["A"] and
    side B with args["B"]; for each talker, what the other side heard: delay,
    envelope correlation and 20-ms gaps after SETTLE_S."""
    mic = {s: os.path.join(work, f"mic-{s}.wav") for s in "AB"}
    spk = {s: os.path.join(work, f"spk-{s}.wav") for s in "AB"}
    harness.make_speech(mic["A"], SECONDS, 0)
    harness.make_speech(mic["B"], SECONDS, 1)
    hosts = harness.Hosts()
    apps = {}
    try:
        origin_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC) + int(6.0 * 1e9)
        for side in "AB":
            apps[side] = harness.App(exe, hosts, side, harness.side_env(side, mic[side], spk[side], None, origin_ns),
                                     work, args=args[side])
        apps["A"].call(hosts.addr["B"])
        harness.hang_up_at(apps, origin_ns + int((SECONDS + 2.0) * 1e9))
    finally:
        for app in apps.values():
            app.stop()
        hosts.close()
    heard = {}
    for talker, listener in (("A", "B"), ("B", "A")):
        corr, delay, gaps = harness.heard_by_windows(mic[talker], spk[listener], SETTLE_S)
        late_gaps = len(gaps)
        heard[talker] = {"delay": delay, "corr": corr, "gaps": late_gaps}
        harness.log(f"{talker} ({' '.join(args[talker]) or 'usual mode'}) -> {listener}: delay "
                    f"{delay:.2f} s, correlation {corr:.3f} per 4-s window, gaps after {SETTLE_S:g} s: {late_gaps}")
    return heard


def reference_corr(work):
    """The command-line encoder and decoder on side A's speech: the correlation
    the program's own path can be held to."""
    mic = os.path.join(work, "mic-A.wav")
    mp3, out = os.path.join(work, "ref.mp3"), os.path.join(work, "ref.wav")
    harness.run("lame", "--quiet", "--cbr", "-b", "8", "-m", "m", "-t", "--nores", mic, mp3)
    harness.run("mpg123", "-q", "-w", out, mp3)
    return harness.quality(mic, out)["corr"]


def test_a_usual_copy_and_a_low_delay_copy_hear_each_other(exe, work):
    heard = call(exe, work, {"A": [], "B": ["--block-ms", BLOCK_MS]})
    threshold = reference_corr(work) - 0.08
    for talker in "AB":
        q = heard[talker]
        assert q["corr"] >= threshold, f"{talker}'s speech does not match (correlation {q['corr']:.3f} < {threshold:.3f})"
        assert q["gaps"] == 0, f"{talker}'s speech has {q['gaps']} gaps after the first {SETTLE_S:g} s"


def test_two_low_delay_copies_talk_with_a_short_delay(exe, work):
    low = ["--block-ms", BLOCK_MS]
    heard = call(exe, work, {"A": low, "B": low})
    threshold = reference_corr(work) - 0.08
    for talker in "AB":
        q = heard[talker]
        assert q["corr"] >= threshold, f"{talker}'s speech does not match (correlation {q['corr']:.3f} < {threshold:.3f})"
        assert q["gaps"] == 0, f"{talker}'s speech has {q['gaps']} gaps after the first {SETTLE_S:g} s"
        assert q["delay"] <= LOW_DELAY_BOUND_S, f"{talker}'s speech is heard {q['delay']:.2f} s later"


def main():
    exe, harness.XCLOSE, *names = sys.argv[1:]
    harness.which_or_skip("ip", "Xvfb", "xdotool", "espeak-ng", "sox", "lame", "mpg123")
    tests = [test_a_usual_copy_and_a_low_delay_copy_hear_each_other, test_two_low_delay_copies_talk_with_a_short_delay]
    if names:
        tests = [t for t in tests if t.__name__ in names]
    return harness.run_tests(tests, exe)


if __name__ == "__main__":
    sys.exit(main())
