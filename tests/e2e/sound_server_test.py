#!/usr/bin/env python3
"""The sound server as users meet it, with two real program processes on the
pulse backend: the server killed mid-call and started again 5 s later, after
which both directions are heard again within 3 s of its return, with no error
box and the call still up; and a server that takes the connection and never
answers, which leaves the window working and placing calls."""

import os
import signal
import statistics
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BACK_WITHIN = 3.0  # seconds from the server's return to sound heard again, each way
OUTAGE = 5.0
# From start to the window with a server that never answers: the first open's
# bound (2 s), the start of the display and the program, and the box answered.
SHOWN_WITHIN = 5.0
# What the program tells the server of its streams, which desktops' volume
# controls show and their policies act on (a call's role, for one).
STREAM_PROPERTIES = {
    "sink-inputs": {"application.name": "Vocora", "media.role": "phone", "media.name": "Call sound"},
    "source-outputs": {"application.name": "Vocora", "media.role": "phone", "media.name": "Call microphone"},
}


def first_sound(path, loud_db=-40.0):
    """Seconds from the start of a recording to its first loud 20-ms frame, or None."""
    samples, rate = harness.read_wav(path)
    for i, level in enumerate(harness.envelope(samples)):
        if level > loud_db:
            return i * harness.FRAME / rate
    return None


def speech_match(sent_wav, heard_wav, window_s=1.0, slip_s=0.5):
    """How well what was heard matches what was sent: the median envelope
    correlation of the heard recording's windows that hold sound, each window
    at its own lag within slip_s of the whole recording's. The playout takes
    back extra delay from pauses, which moves the lag within a recording; one
    lag for the whole recording would count that as a mismatch."""
    es = harness.envelope(harness.read_wav(sent_wav)[0])
    eh = harness.envelope(harness.read_wav(heard_wav)[0])
    lag = harness.align(es, eh)[0]  # heard frame i is sent frame i - lag
    n = int(window_s * harness.RATE / harness.FRAME)
    slip = int(slip_s * harness.RATE / harness.FRAME)
    first = next((i for i, level in enumerate(eh) if level > -40.0), len(eh))
    corrs = []
    for i in range(first, len(eh) - n + 1, n):
        at = [i - lag + d for d in range(-slip, slip + 1) if 0 <= i - lag + d <= len(es) - n]
        if at and max(eh[i:i + n]) > -40.0:
            corrs.append(max(harness.correlation(es[j:j + n], eh[i:i + n]) for j in at))
    return statistics.median(corrs) if corrs else 0.0


def streams_of(pulse, kind, pid):
    """The properties of the server's streams (kind: sink-inputs or
    source-outputs) that belong to the process pid: [{name: value}]."""
    out = harness.run("pactl", "list", kind, env=dict(os.environ, **pulse)).stdout
    streams, props = [], None
    for line in out.splitlines():
        if not line.startswith("\t") and line.strip():
            props = {}
            streams.append(props)
        elif props is not None and " = " in line:
            key, _, value = line.strip().partition(" = ")
            props[key] = value.strip('"')
    return [p for p in streams if p.get("application.process.id") == str(pid)]


def check_stream_properties(pulse, apps):
    for side, app in apps.items():
        for kind, want in STREAM_PROPERTIES.items():
            found = streams_of(pulse, kind, app.proc.pid)
            if len(found) != 1:
                raise AssertionError(f"side {side}: {len(found)} {kind} on the server, not 1")
            wrong = {k: found[0].get(k) for k, v in want.items() if found[0].get(k) != v}
            if wrong:
                raise AssertionError(f"side {side}: {kind} properties {wrong}, not {want}")


def test_server_restart(exe, work):
    harness.which_or_skip("pulseaudio", "pacat", "parecord", "paplay")
    mic = {s: os.path.join(work, f"mic-{s}.wav") for s in "AB"}
    harness.make_speech(mic["A"], 20, 0)
    harness.make_speech(mic["B"], 20, 1)
    hosts = harness.Hosts()
    apps, procs = {}, []
    try:
        pulse = harness.start_pulse(work)
        for side in "AB":
            env = harness.side_env(side, mic[side], None, pulse)
            apps[side] = harness.App(exe, hosts, side, env, work)
        apps["A"].call(hosts.addr["B"])
        if not harness.wait(lambda: harness.established(hosts, "A") == 1):
            raise AssertionError("the call was not set up")
        before = {s: os.path.join(work, f"before-{s}.wav") for s in "AB"}
        procs = harness.start_pulse_sound(pulse, mic, before)
        time.sleep(5)
        check_stream_properties(pulse, apps)

        with open(os.path.join(work, "pulse", "pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        for p in procs:
            p.wait(10)  # they lose the server too
        time.sleep(OUTAGE)

        pulse = harness.start_pulse(work)
        back = time.monotonic()
        after = {s: os.path.join(work, f"after-{s}.wav") for s in "AB"}
        procs = harness.start_pulse_sound(pulse, mic, after)
        recording = time.monotonic()
        time.sleep(8)
        for p in reversed(procs):
            p.terminate()
            p.wait(10)

        check_stream_properties(pulse, apps)  # the streams made again say the same
        for side in "AB":
            if not apps[side].alive():
                raise AssertionError(f"side {side} ended")
            if apps[side].boxes():
                raise AssertionError(f"side {side} shows an error box")
        if harness.established(hosts, "A") != 1:
            raise AssertionError("the call did not stay up")
        for talker, listener in (("A", "B"), ("B", "A")):
            heard = first_sound(after[listener])
            if heard is None:
                raise AssertionError(f"{talker} -> {listener}: nothing heard after the server came back")
            heard += recording - back
            corr = speech_match(mic[talker], after[listener])
            harness.log(f"{talker} -> {listener}: heard again {heard:.2f} s after the server's return, "
                        f"correlation {corr:.3f} (median of 1-s windows)")
            if heard > BACK_WITHIN:
                raise AssertionError(f"{talker} -> {listener}: heard again only after {heard:.2f} s")
            if corr < 0.7:  # another talker's speech scores about 0.5
                raise AssertionError(f"{talker} -> {listener}: what is heard is not the talker's speech")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        for app in apps.values():
            app.stop()
        hosts.close()
        harness.stop_pulse(work)


class SilentServer:
    """A unix socket that accepts every connection and never answers."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def test_hung_server(exe, work):
    """Side A's server never answers: A's window shows within the open's bound,
    A keeps listening and takes B's call (B on files), and the call stays up
    while every block B sends makes A try its playback again; A does not fall
    back to ALSA, which would wait 30 s for the same server."""
    silent = SilentServer(os.path.join(work, "silent"))
    mic = os.path.join(work, "mic-B.wav")
    harness.make_speech(mic, 10, 1)
    hosts = harness.Hosts()
    apps = {}
    try:
        apps["B"] = harness.App(exe, hosts, "B", harness.side_env("B", mic, os.path.join(work, "spk-B.wav")), work)
        t0 = time.monotonic()
        # Its microphone cannot be opened: the box at start is answered.
        apps["A"] = harness.App(exe, hosts, "A", {"PULSE_SERVER": "unix:" + os.path.join(work, "silent")}, work,
                                start_boxes=True)
        shown = time.monotonic() - t0
        apps["B"].call(hosts.addr["A"])
        if not harness.wait(lambda: harness.established(hosts, "B") == 1):
            raise AssertionError("the call was not set up")
        time.sleep(6)
        if harness.established(hosts, "B") != 1 or not apps["A"].alive():
            raise AssertionError("the call did not stay up")
        log = open(os.path.join(work, "app-A.log")).read()
        harness.log(f"A's window shown {shown:.2f} s after start; A's log:\n{log.strip()}")
        if shown > SHOWN_WITHIN:
            raise AssertionError(f"A's window was shown only {shown:.2f} s after start")
        if "alsa" in log.lower():
            raise AssertionError("A fell back to ALSA, which waits for the same server")
        if log.count("does not answer") != 1:
            raise AssertionError("A waited for the server more than once")
    finally:
        for app in apps.values():
            app.stop()
        hosts.close()
        silent.close()


def main():
    harness.XCLOSE = sys.argv[2]
    return harness.run_tests((test_server_restart, test_hung_server), sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
