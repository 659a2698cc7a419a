"""The program's command line, on the real binary: --help and --version answer
without a display and start nothing, a command line it cannot use ends it with
status 2, and HOST:PORT places a call once the window is up. Run inside a
private network namespace (the program listens on port 2000 when it starts).
Usage: command_line_test.py PROGRAM VERSION"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import wave

EXE, VERSION = sys.argv[1], sys.argv[2]
failures = []


def check(what, cond, detail=""):
    print(("ok: " if cond else "FAIL: ") + what + ("" if cond else f"\n    {detail}"), flush=True)
    if not cond:
        failures.append(what)


def run(*args, **env):
    # No display at all: a program that reached for one would abort instead of answering.
    e = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    e["QT_QPA_PLATFORM"] = "xcb"
    e.update(env)
    return subprocess.run([EXE, *args], env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=20)


def listening_on_2000():
    # A dual-stack listener is listed with the IPv6 sockets, an IPv4-only one with the others.
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            if any(line.split()[1].endswith(":07D0") and line.split()[3] == "0A" for line in f.readlines()[1:]):
                return True
    return False


# Answers: exit 0, on standard output, nothing started.
for args in (["--help"], ["-h"], ["--help", "192.0.2.7"]):
    r = run(*args)
    check(f"{' '.join(args)}: exit 0 with the usage on stdout",
          r.returncode == 0 and r.stdout.startswith("Usage: ") and "[HOST[:PORT]]" in r.stdout
          and "--version" in r.stdout and "--block-ms <N>" in r.stdout and r.stderr == "", r)
for args in (["--version"], ["-v"]):
    r = run(*args)
    check(f"{' '.join(args)}: exit 0 with 'vocora {VERSION}'",
          r.returncode == 0 and r.stdout == f"vocora {VERSION}\n" and r.stderr == "", r)

# Command lines it cannot use: a clear message on stderr, exit 2, nothing started.
refused = {
    ("--bogus",): "Unknown option 'bogus'.",
    ("-x",): "Unknown option 'x'.",
    ("a", "b"): "one HOST[:PORT] at most",
    ("host:abc",): "'abc' is not a valid port number (1 to 65535)",
    ("host:70000",): "'70000' is not a valid port number (1 to 65535)",
    (":2000",): "names no host",
    ("[::1",): "'[::1' has no closing ']'",
    ("[::1]:x",): "'x' is not a valid port number (1 to 65535)",
    ("[::1]:70000",): "'70000' is not a valid port number (1 to 65535)",
    ("peer:20:30",): "'peer:20:30' is not an IPv6 address",
    ("--block-ms", "10"): "'10' is not a valid block length for --block-ms (20 to 1000 milliseconds)",
    ("--block-ms=fast", "host"): "'fast' is not a valid block length for --block-ms",
    ("--block-ms",): "Missing value after '--block-ms'.",
    ("--block-ms", "100", "a", "b"): "one HOST[:PORT] at most",
}
for args, message in refused.items():
    r = run(*args)
    check(f"{' '.join(args)}: exit 2 and '{message}' on stderr",
          r.returncode == 2 and r.stdout == "" and r.stderr.startswith("vocora: ") and message in r.stderr
          and "vocora --help" in r.stderr, r)
check("nothing was left listening on port 2000", not listening_on_2000())

# HOST:PORT calls a listener once the window is up, over IPv4 and IPv6 alike.
work = tempfile.mkdtemp(prefix="vocora-cmdline-")
mic = os.path.join(work, "mic.wav")
with wave.open(mic, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(8000)
    w.writeframes(b"\0\0" * 8000)
env = dict(os.environ, QT_QPA_PLATFORM="offscreen", VOCORA_AUDIO="wav", VOCORA_WAV_IN=mic,
           VOCORA_WAV_OUT=os.path.join(work, "spk.wav"))
for target, family, address in (("127.0.0.1:2001", socket.AF_INET, "127.0.0.1"),
                                 ("[::1]:2001", socket.AF_INET6, "::1")):
    listener = socket.socket(family)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 2001))
    listener.listen(1)
    listener.settimeout(20)
    app = subprocess.Popen([EXE, target], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        try:
            peer, _ = listener.accept()
            called = True
        except socket.timeout:
            called = False
        check(f"'vocora {target}' calls {address} on port 2001", called)
        if called:
            # The call is up: the program sends its encoded microphone, one second at a time.
            peer.settimeout(10)
            data = b""
            deadline = time.time() + 10
            while len(data) < 4 and time.time() < deadline:
                data += peer.recv(4096)
            check("the call carries sound (a frame header first)", data[:2] == b"\xff\xe3", data[:8])
            check("and the program still listens on port 2000", listening_on_2000())
            peer.close()
    finally:
        app.terminate()
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        listener.close()

print(f"{'FAILED: ' + ', '.join(failures) if failures else 'all passed'}")
sys.exit(1 if failures else 0)
