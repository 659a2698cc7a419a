#!/usr/bin/env python3
"""Call boundaries against real program processes (wav backend, one clock for
the test and the program): what one caller sends never harms the next call,
a lost peer frees the line, memory stays bounded under a flood, and signals
close the window cleanly. After every hostile case a caller with a 600-Hz
tone checks that the next call is heard."""

import array
import math
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

RATE = harness.RATE
STATUS = (48, 104, 129, 13)

# The far side, run in host A: connect to host B's port 2000 and act out one
# kind of caller. Prints "t <monotonic seconds>" when connected and
# "end <monotonic seconds>" when it hung up.
CALLER = r'''
import os, socket, sys, time
mode, host, path = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(path, "rb").read() if path != "-" else b""
arg = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0

def connect():
    # Retry until the program takes the call (a refused caller is closed at once).
    deadline = time.time() + 15
    while True:
        s = socket.create_connection((host, 2000), timeout=10)
        s.settimeout(0.3)
        try:
            if s.recv(1, socket.MSG_PEEK) == b"" and time.time() < deadline:
                s.close(); time.sleep(0.2); continue
        except socket.timeout:
            pass
        s.settimeout(None)
        return s

s = connect()
print("t", time.monotonic(), flush=True)
if mode == "hangup":            # send and hang up at once
    s.sendall(data)
    s.close()
elif mode == "stream":          # send all, as fast as TCP takes it, half-close, wait for the end (nc -N)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536):
        pass
    s.close()
elif mode == "paced":           # the first arg bytes at once, then 1000 bytes a second
    s.sendall(data[:int(arg)])
    at = int(arg)
    t0 = time.monotonic()
    while at < len(data):
        s.sendall(data[at:at + 250])
        at += 250
        time.sleep(max(0.0, t0 + (at - int(arg)) / 1000.0 - time.monotonic()))
    s.close()
elif mode == "reset":           # 1000 bytes a second for arg seconds, then a reset
    import struct
    t0 = time.monotonic()
    for at in range(0, len(data), 250):
        if time.monotonic() - t0 > arg:
            break
        s.sendall(data[at:at + 250])
        time.sleep(0.25)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
elif mode == "burst":           # as fast as TCP takes it for arg seconds, then hang up
    s.setblocking(False)
    at, t0 = 0, time.monotonic()
    while time.monotonic() - t0 < arg and at < len(data):
        try:
            at += s.send(data[at:at + 65536])
        except BlockingIOError:
            time.sleep(0.005)
    print("sent", at, flush=True)
    s.close()
elif mode == "flood":           # random bytes as fast as TCP takes them for arg seconds
    s.setblocking(False)
    chunk, t0 = os.urandom(65536), time.monotonic()
    while time.monotonic() - t0 < arg:
        try:
            s.send(chunk)
        except BlockingIOError:
            time.sleep(0.005)
    s.close()
elif mode == "loop":            # a valid stream over and over, as fast as TCP takes it, for arg seconds
    s.setblocking(False)
    at, t0 = 0, time.monotonic()
    while time.monotonic() - t0 < arg:
        try:
            at += s.send(data[at % len(data):at % len(data) + 65536])
        except BlockingIOError:
            time.sleep(0.005)
    s.close()
print("end", time.monotonic(), flush=True)
'''


def caller(hosts, mode, path="-", arg=None, wait=True):
    cmd = hosts.prefix("A") + [sys.executable, "-c", CALLER, mode, hosts.addr["B"], path]
    if arg is not None:
        cmd.append(str(arg))
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    if not wait:
        return proc
    out, _ = proc.communicate(timeout=120)
    return parse(out)


def parse(out):
    found = {}
    for line in out.splitlines():
        k, _, v = line.partition(" ")
        found[k] = float(v)
    return found


def encode(work, name, seconds, hz, rate=RATE, lame="--cbr -b 8 -m m -t", channels=1):
    """A sine of hz as a standard encoder's stream at rate."""
    wav, mp3 = os.path.join(work, name + ".wav"), os.path.join(work, name + ".mp3")
    harness.run("sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", wav, "synth", str(seconds), "sine",
                str(hz), "vol", "0.5")
    harness.run("sh", "-c", f"lame --quiet {lame} {wav} {mp3}")
    return mp3


def with_tag(work, mp3, size):
    """mp3 behind an ID3v2.4 tag padded to size bytes."""
    n = size - 10
    tag = b"ID3\x04\x00\x00" + bytes([n >> 21 & 0x7F, n >> 14 & 0x7F, n >> 7 & 0x7F, n & 0x7F]) + bytes(n)
    out = mp3 + ".tagged"
    with open(out, "wb") as f:
        f.write(tag + open(mp3, "rb").read())
    return out


def heard_pieces(spk, origin_ns, t0, t1, hz):
    """Of the sound played between monotonic times t0 and t1, in 0.25-s
    pieces: how many there are, and how many hold mostly hz (Goertzel) and
    are not silent."""
    samples, _ = harness.read_wav(spk)
    a = max(0, int((t0 - origin_ns / 1e9) * RATE))
    b = min(len(samples), int((t1 - origin_ns / 1e9) * RATE))
    n, hits, pieces = RATE // 4, 0, 0
    w = 2 * math.cos(2 * math.pi * hz / RATE)
    for at in range(a, b - n + 1, n):
        s1 = s2 = energy = 0.0
        for x in samples[at:at + n]:
            s1, s2 = x + w * s1 - s2, s1
            energy += x * x
        power = s1 * s1 + s2 * s2 - w * s1 * s2
        pieces += 1
        if energy > n * 300.0 ** 2 and 2 * power / (n * energy) > 0.5:
            hits += 1
    return hits, pieces


def heard_share(spk, origin_ns, t0, t1, hz):
    hits, pieces = heard_pieces(spk, origin_ns, t0, t1, hz)
    return hits / pieces if pieces else 0.0


def heard_seconds(spk, origin_ns, t0, t1, hz):
    return heard_pieces(spk, origin_ns, t0, t1, hz)[0] / 4


class Program:
    """Vocora on host B with a speaking microphone and a speaker file on the shared clock."""

    def __init__(self, exe, hosts, work, side="B", mic=True, extra=None):
        self.origin = time.monotonic_ns()
        micpath = os.path.join(work, f"mic-{side}.wav")
        if mic and not os.path.exists(micpath):
            harness.make_speech(micpath, 8, 1)
        self.spk = os.path.join(work, f"spk-{side}.wav")
        env = harness.side_env(side, micpath if mic else os.path.join(work, "no-microphone.wav"), self.spk,
                               origin_ns=self.origin)
        env.update(extra or {})
        self.app = harness.App(exe, hosts, side, env, work)

    def heard(self, t0, t1, hz):
        return heard_share(self.spk, self.origin, t0, t1, hz)


def next_call_heard(hosts, prog, work, label):
    """A caller with 4 s of a 600-Hz tone, sent in real time: heard at once."""
    tone = encode(work, "tone600", 4, 600)
    got = caller(hosts, "paced", tone, 0)
    share = prog.heard(got["t"] + 1.0, got["t"] + 3.5, 600)
    harness.log(f"  {label}: next caller heard in {share:.0%} of its tone")
    assert share >= 0.8, f"{label}: the next caller was not heard ({share:.0%})"
    prog.app.dismiss_boxes()


def test_what_a_caller_sends_never_harms_the_next_call(exe, work):
    hosts = harness.Hosts()
    prog = None
    try:
        prog = Program(exe, hosts, work)
        next_call_heard(hosts, prog, work, "before any case")
        id3_bomb = os.path.join(work, "id3-bomb")
        with open(id3_bomb, "wb") as f:
            f.write(bytes.fromhex("49443304 00007f7f7f7f".replace(" ", "")))
        tone440 = encode(work, "tone440", 6, 440)
        long300 = encode(work, "tone300", 120, 300)
        ten = encode(work, "ten440", 10, 440)

        # An ID3v2 header declaring a 256-MB tag, then a hang-up.
        caller(hosts, "hangup", id3_bomb)
        time.sleep(0.5)
        next_call_heard(hosts, prog, work, "256-MB tag declared")

        # A standard file whose ID3v2 tag is padded to 100 kB, at its own pace: heard itself.
        tagged = with_tag(work, tone440, 100000)
        got = caller(hosts, "paced", tagged, 100000)
        share = prog.heard(got["t"] + 1.5, got["t"] + 5.5, 440)
        harness.log(f"  100-kB tag: the file heard in {share:.0%}")
        assert share >= 0.8, f"a file behind a 100-kB tag was not heard ({share:.0%})"
        next_call_heard(hosts, prog, work, "100-kB tag")

        # Valid sound at full speed for 1 s, then a hang-up: after it leaves at
        # most about 15 s of it still plays...
        got = caller(hosts, "burst", long300, 1.0)
        harness.log(f"  full speed for 1 s: {int(got['sent'])} bytes taken")
        time.sleep(16)
        late = prog.heard(got["end"] + 15, got["end"] + 16, 300)
        after = heard_seconds(prog.spk, prog.origin, got["end"], got["end"] + 16, 300)
        harness.log(f"  full speed for 1 s: {after:.2f} s of it heard after the hang-up, {late:.0%} 15 s after")
        assert late == 0, "the sound of a caller that left still plays 15 s later"
        next_call_heard(hosts, prog, work, "full speed, then silence")
        # ... and none of it once a new call is taken.
        got = caller(hosts, "burst", long300, 1.0)
        tone = encode(work, "tone600", 4, 600)
        nxt = caller(hosts, "paced", tone, 0)
        stale = prog.heard(nxt["t"] + 1.0, nxt["t"] + 3.5, 300)
        share = prog.heard(nxt["t"] + 1.0, nxt["t"] + 3.5, 600)
        harness.log(f"  full speed, then a new caller at once: new {share:.0%}, old {stale:.0%}")
        assert share >= 0.8 and stale == 0, "the earlier caller's sound reached the next call"
        prog.app.dismiss_boxes()

        # The README's `lame ... | nc -N HOST 2000` with a 10-s file: all of it plays.
        t0 = time.monotonic()
        harness.run(*(hosts.prefix("A") + ["sh", "-c", f"nc -N {hosts.addr['B']} 2000 < {ten} > /dev/null"]))
        time.sleep(7)  # what is queued when the sender's end arrives still plays
        heard = heard_seconds(prog.spk, prog.origin, t0, time.monotonic(), 440)
        harness.log(f"  nc -N with a 10-s file: {heard:.2f} s heard")
        assert heard >= 9.5, f"only {heard:.2f} s of a 10-s file heard"
        next_call_heard(hosts, prog, work, "nc -N")

        # Streams at other rates and in stereo play at the right pitch.
        for rate, mode in ((16000, "m"), (22050, "m"), (44100, "m"), (44100, "j")):
            mp3 = encode(work, f"r{rate}{mode}", 4, 440, rate=rate, lame=f"-b 32 -m {mode}",
                         channels=1 if mode == "m" else 2)
            got = caller(hosts, "stream", mp3)
            share = prog.heard(got["t"] + 1.0, got["t"] + 3.5, 440)
            harness.log(f"  {rate} Hz ({mode}): heard in {share:.0%}")
            assert share >= 0.8, f"a {rate}-Hz stream was not heard at its pitch ({share:.0%})"
        next_call_heard(hosts, prog, work, "other rates")
        assert prog.app.alive()
    finally:
        if prog:
            prog.app.stop()
        hosts.close()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_memory_stays_bounded_under_a_flood(exe, work):
    seconds = float(os.environ.get("VOCORA_FLOOD_SECONDS", "60"))
    hosts = harness.Hosts()
    prog = None
    try:
        prog = Program(exe, hosts, work)
        next_call_heard(hosts, prog, work, "warm-up")  # the playback device is open from here on
        time.sleep(2)
        idle = rss_kb(prog.app.proc.pid)
        valid = encode(work, "loop300", 30, 300)
        for mode, path in (("flood", "-"), ("loop", valid)):
            proc = caller(hosts, mode, path, seconds, wait=False)
            peak = idle
            while proc.poll() is None:
                peak = max(peak, rss_kb(prog.app.proc.pid))
                time.sleep(0.2)
            time.sleep(10)
            after = rss_kb(prog.app.proc.pid)
            harness.log(f"  {mode} for {seconds:.0f} s: resident {idle / 1024:.1f} MB idle, "
                        f"{peak / 1024:.1f} MB at most, {after / 1024:.1f} MB 10 s after")
            assert peak - idle < 20 * 1024, f"{mode}: memory grew by {(peak - idle) / 1024:.1f} MB"
            assert after - idle < 2 * 1024, f"{mode}: {(after - idle) / 1024:.1f} MB more than idle after the call"
            prog.app.dismiss_boxes()
            next_call_heard(hosts, prog, work, mode)
    finally:
        if prog:
            prog.app.stop()
        hosts.close()


def test_a_silent_side_frees_the_line_when_its_peer_vanishes(exe, work):
    """This side has no microphone, so it sends nothing: a vanished peer is
    still found (keepalive), and the next caller is taken while the error box
    is still open."""
    hosts = harness.Hosts()
    apps = []
    try:
        # The microphone cannot be opened: its box at start is answered.
        b = harness.App(exe, hosts, "B", harness.side_env("B", os.path.join(work, "none.wav"),
                                                          os.path.join(work, "spk-B.wav")), work, start_boxes=True)
        apps.append(b)
        b.dismiss_boxes()
        tone = encode(work, "tone600", 60, 600)
        for how in ("reset", "vanished"):
            proc = caller(hosts, "reset" if how == "reset" else "paced", tone, 2 if how == "reset" else 0, wait=False)
            assert harness.wait(lambda: harness.established(hosts, "B") == 1), f"{how}: no call"
            if how == "vanished":
                time.sleep(2)
                hosts.link("A", False)  # its host drops off the network without a word
                proc.kill()
            proc.wait()
            t0 = time.monotonic()
            assert harness.wait(lambda: harness.established(hosts, "B") == 0, 30), f"{how}: the line stays taken"
            noticed = time.monotonic() - t0
            harness.log(f"  {how}: the line free after {noticed:.1f} s; boxes open: {len(b.boxes())}")
            assert noticed < 20, f"{how}: noticed only after {noticed:.1f} s"
            if how == "vanished":
                hosts.link("A", True)
            assert harness.wait(lambda: len(b.boxes()) == 1, 5), f"{how}: not one box"
            # The next caller is taken with the box still open.
            nxt = caller(hosts, "paced", encode(work, "tone600", 2, 600), 0, wait=False)
            assert harness.wait(lambda: harness.established(hosts, "B") == 1, 10), f"{how}: the next caller was refused"
            assert len(b.boxes()) == 1
            nxt.wait(20)
            b.dismiss_boxes()
    finally:
        for app in apps:
            app.stop()
        hosts.close()


PORT_TAKER = r'''
import socket, sys
s = socket.socket()
s.bind(("0.0.0.0", 2000))
s.listen(1)
print("listening", flush=True)
sys.stdin.read()
'''


def signal_during_a_start_box(exe, hosts, work, label, sig, sound_env, take_port):
    """Starts the program on host B so that a box is up before its window
    (the port taken by another listener, or a microphone that cannot be
    opened), signals it while that box is open and checks the end: the
    box is dismissed and the exit status is 0."""
    taker = None
    display = harness.Display(hosts.prefix("B"))
    proc = None
    log = open(os.path.join(work, "app-B.log"), "w")
    try:
        if take_port:
            taker = subprocess.Popen(hosts.prefix("B") + [sys.executable, "-c", PORT_TAKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            assert taker.stdout.readline().strip() == "listening", f"{label}: the port was not taken"
        env = display.env()
        env.pop("QT_QPA_PLATFORM", None)
        env.update(sound_env)
        proc = subprocess.Popen(hosts.prefix("B") + [exe], env=env, stdout=log, stderr=log)

        def box_up():
            return any(display.is_dialog(w) for w in display.windows_of(proc.pid))

        assert harness.wait(lambda: proc.poll() is not None or box_up(), 45), f"{label}: no box at the start"
        assert proc.poll() is None, f"{label}: the program ended before its box, status {proc.returncode}"
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{label}, {sig.name}: the program did not end with its box open")
        assert proc.returncode == 0, f"{label}, {sig.name}: exit status {proc.returncode}"
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        if taker:
            taker.stdin.close()
            taker.wait(10)
        display.close()
        log.close()


def test_signals_close_the_window_cleanly(exe, work):
    """SIGTERM, SIGINT and SIGHUP: the close handler runs, the peer sees an
    orderly end (no error box there), and the exit status is 0. The same
    orderly end while a box of the start is up, before the window shows."""
    hosts = harness.Hosts()
    apps = []
    try:
        no_microphone = harness.side_env("B", os.path.join(work, "none.wav"), os.path.join(work, "spk-B.wav"))
        for label, sig, sound_env, take_port in (
                ("port 2000 taken", signal.SIGTERM, {"VOCORA_AUDIO": "wav"}, True),
                ("no microphone", signal.SIGHUP, no_microphone, False)):
            signal_during_a_start_box(exe, hosts, work, label, sig, sound_env, take_port)
        a = Program(exe, hosts, work, side="A").app
        apps.append(a)
        a_idle = a.snapshot(os.path.join(work, "a-idle.png"))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            b = Program(exe, hosts, work, side="B").app
            apps.append(b)
            b.call(hosts.addr["A"])
            assert harness.wait(lambda: harness.established(hosts, "A") == 1), f"{sig.name}: no call"
            time.sleep(2.5)  # sound flows both ways
            b.proc.send_signal(sig)
            assert harness.wait(lambda: not b.alive(), 10), f"{sig.name}: the program did not end"
            assert b.proc.returncode == 0, f"{sig.name}: exit status {b.proc.returncode}"
            assert harness.wait(lambda: harness.same_region(a_idle, a.snapshot(os.path.join(work, "a-now.png")),
                                                            STATUS), 10), f"{sig.name}: the peer still shows the call"
            time.sleep(0.5)
            assert a.boxes() == [], f"{sig.name}: the peer saw a failure, not an orderly end"
            b.display.close()
            b.stderr.close()
            apps.remove(b)
    finally:
        for app in apps:
            app.stop()
        hosts.close()


def main():
    harness.XCLOSE = sys.argv[2]
    names = sys.argv[3:]
    tests = [t for t in (test_what_a_caller_sends_never_harms_the_next_call,
                         test_a_silent_side_frees_the_line_when_its_peer_vanishes,
                         test_signals_close_the_window_cleanly,
                         test_memory_stays_bounded_under_a_flood)
             if not names or t.__name__ in names]
    return harness.run_tests(tests, sys.argv[1], logs=("A", "B"))


if __name__ == "__main__":
    sys.exit(main())
