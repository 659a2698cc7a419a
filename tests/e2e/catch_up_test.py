#!/usr/bin/env python3
"""A call over an emulated link that goes down for three seconds: afterwards
the delay the outage added is taken back in both directions, and no speech
sent after it is thrown away. Two program processes in two network
namespaces joined by bench/linkemu.py, speech both ways on the wav backend's
files on one clock."""

import importlib.machinery
import importlib.util
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SECONDS = 36.0
DOWN_AT, DOWN_S = 10.0, 3.0
WINDOW = 4.0


def load_linkemu():
    loader = importlib.machinery.SourceFileLoader("vocora_linkemu", os.path.join(ROOT, "bench", "linkemu.py"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def test_delay_comes_back_after_an_outage(exe, work):
    linkemu = load_linkemu()
    mic = {s: os.path.join(work, f"mic-{s}.wav") for s in "AB"}
    spk = {s: os.path.join(work, f"spk-{s}.wav") for s in "AB"}
    harness.make_speech(mic["A"], SECONDS, 0)
    harness.make_speech(mic["B"], SECONDS, 1)
    hosts = linkemu.TunHosts({}, work)
    apps = []
    try:
        origin = now_ns() + int(8e9)
        for side in "AB":
            apps.append(harness.App(exe, hosts, side, harness.side_env(side, mic[side], spk[side], None, origin), work))
        apps[0].call(hosts.addr["B"])
        assert harness.wait(lambda: harness.established(hosts, "A") == 1, 10), "no connection"
        while now_ns() < origin + int(DOWN_AT * 1e9):
            time.sleep(0.01)
        hosts.set(down=True)
        time.sleep(DOWN_S)
        hosts.set()
        time.sleep(SECONDS - DOWN_AT - DOWN_S + 6)
        for app in apps:
            assert app.alive(), f"side {app.side} ended during the call"
    finally:
        for app in apps:
            app.stop()
        hosts.close()

    for talker, listener in (("A", "B"), ("B", "A")):
        windows, es, eh = harness.window_delays(mic[talker], spk[listener], WINDOW)
        series = " ".join(f"{d:.2f}/{c:.2f}" for _, d, c in windows)
        before = [d for t, d, _ in windows if t + WINDOW <= DOWN_AT]
        peak = max(d for _, d, _ in windows)
        last = windows[-1][1]
        # The outage delayed the sound (a peak well over the clean delay), and
        # the delay came back to within 0.15 s of what it was before it.
        assert peak > before[0] + 1.0, f"{talker}: the outage did not show ({series})"
        assert last <= max(before) + 0.15, f"{talker}: the delay stayed: {last:.2f} s ({series})"
        # What was recorded while the link was down (a block is sent a second
        # after its sound begins) may be skipped as one gap, no longer than the
        # outage; nothing sent after it is: no speech is missing beyond that,
        # and after the outage no gap is longer than a moment.
        span = windows[-1][0] + WINDOW
        lost = harness.loud_seconds(es, 0, span) - harness.loud_seconds(eh, 0, span + last)
        outage_speech = harness.loud_seconds(es, DOWN_AT - 1, DOWN_AT + DOWN_S)
        assert lost < outage_speech + 0.3, f"{talker}: {lost:.2f} s of speech not heard ({series})"
        gaps = harness.gap_runs(es, eh, windows, WINDOW)
        assert all(length <= DOWN_S for _, length in gaps), f"{talker}: gaps {gaps}"
        assert all(length <= 0.2 for at, length in gaps if at > DOWN_AT + DOWN_S + 1), f"{talker}: gaps {gaps}"
        harness.log(f"{talker}->{listener}: delay {before[0]:.2f} s, peak {peak:.2f} s, end {last:.2f} s,"
                    f" lost {lost:.2f} s, gaps {gaps}")


def main():
    harness.XCLOSE = sys.argv[2]
    return harness.run_tests((test_delay_comes_back_after_an_outage,), sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
