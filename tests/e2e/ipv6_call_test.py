#!/usr/bin/env python3
"""Calls over IPv6 between two program processes on two hosts (network
namespaces joined by a veth pair that carries ULA addresses beside the IPv4
ones). One call is placed by the other side's IPv6 address, the other by a
name from the caller's hosts file that has both an IPv6 and an IPv4 address
(IPv6 is tried first). In each, both directions are heard (the wav backend's
files, on one shared clock) and each window's title names the other side's
IPv6 address.

Usage: ipv6_call_test.py PROGRAM XCLOSE [TEST ...]"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ULA = {"A": "fd00:213::1", "B": "fd00:213::2"}
NAME = {"A": "peer-a.vocora.test", "B": "peer-b.vocora.test"}
SECONDS = 10.0  # of speech both ways
# Envelope correlation of what was heard with what was said, the median of
# 4-s windows each at its own delay (a late block's delay taken back from
# pauses moves the alignment within a call): about 0.94 in these calls, 0 for
# a silent speaker file.
HEARD_CORR = 0.85


def add_ipv6(hosts):
    """ULA addresses on the veth pair, and in each host's own /etc/netns
    folder (which ip netns exec mounts over /etc) a hosts file that names
    both hosts by both of their addresses, looked up from files alone."""
    for side in "AB":
        ns = hosts.names[side]
        harness.run("ip", "-n", ns, "-6", "addr", "add", ULA[side] + "/64", "dev", hosts.dev[side], "nodad")
        etc = os.path.join("/etc/netns", ns)
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n")
            for other in "AB":
                f.write(f"{ULA[other]} {NAME[other]}\n{hosts.addr[other]} {NAME[other]}\n")
        with open(os.path.join(etc, "nsswitch.conf"), "w") as f:
            f.write("hosts: files\n")


def remove_ipv6(hosts):
    for ns in hosts.names.values():
        shutil.rmtree(os.path.join("/etc/netns", ns), ignore_errors=True)
    try:
        os.rmdir("/etc/netns")  # only when nothing else is in it
    except OSError:
        pass


def call(exe, work, caller, callee_as):
    """A call of SECONDS of speech both ways, placed from caller's window to
    callee_as; checks the titles while it is up and what each side heard."""
    callee = "B" if caller == "A" else "A"
    mic = {s: os.path.join(work, f"mic-{s}.wav") for s in "AB"}
    spk = {s: os.path.join(work, f"spk-{s}.wav") for s in "AB"}
    harness.make_speech(mic["A"], SECONDS, 0)
    harness.make_speech(mic["B"], SECONDS, 1)
    hosts = harness.Hosts()
    apps = {}
    try:
        add_ipv6(hosts)
        origin_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC) + int(6.0 * 1e9)
        for side in "AB":
            apps[side] = harness.App(exe, hosts, side, harness.side_env(side, mic[side], spk[side], None, origin_ns),
                                     work)
        apps[caller].call(callee_as)
        assert harness.wait(lambda: harness.established(hosts, "A") == 1 and harness.established(hosts, "B") == 1), \
            f"no connection to {callee_as}"
        time.sleep(0.5)
        for side, other in ((caller, callee), (callee, caller)):
            title = apps[side].title()
            assert title == "Vocora \u2014 " + ULA[other], f"side {side}'s title is {title!r}"
        harness.hang_up_at(apps, origin_ns + int((SECONDS + 2.0) * 1e9))
    finally:
        for app in apps.values():
            app.stop()
        remove_ipv6(hosts)
        hosts.close()
    for talker, listener in (("A", "B"), ("B", "A")):
        corr, delay, _ = harness.heard_by_windows(mic[talker], spk[listener], 0.0)
        harness.log(f"{talker} -> {listener}: delay {delay:.2f} s, correlation {corr:.3f}")
        assert corr >= HEARD_CORR, f"{listener} did not hear {talker} (correlation {corr:.3f})"


def test_a_call_by_ipv6_address(exe, work):
    call(exe, work, "A", ULA["B"])


def test_a_call_by_name_goes_over_ipv6(exe, work):
    call(exe, work, "B", NAME["A"])


def main():
    exe, harness.XCLOSE, *names = sys.argv[1:]
    harness.which_or_skip("ip", "Xvfb", "xdotool", "espeak-ng", "sox")
    tests = [test_a_call_by_ipv6_address, test_a_call_by_name_goes_over_ipv6]
    if names:
        tests = [t for t in tests if t.__name__ in names]
    return harness.run_tests(tests, exe)


if __name__ == "__main__":
    sys.exit(main())
