#!/usr/bin/env python3
"""A real call between two program processes on two hosts (network
namespaces), placed through the window: speech into each side's microphone is
heard at the other side, both directions at once. The sound heard is compared
with the sound sent by 20-ms energy envelopes; gaps and mouth-to-ear delay are
measured.

Backends: --backend wav (files as microphone and speaker, on one shared clock),
--backend pulse (a private PulseAudio server with null sinks, on the program's
own connection to it) or --backend alsa (the same server through ALSA).
"""

import argparse
import os
import resource
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SETTLE_S = 4.0  # the first window: both streams open and the cushions fill
DELAY_BOUND_S = 1.6
WORST_DELAY_BOUND_S = 1.9


def codec_floor(wav, work):
    """The command-line encoder and decoder on the same sound: the decoded
    sound, and the CPU seconds both took."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    mp3 = os.path.join(work, os.path.basename(wav) + ".mp3")
    out = os.path.join(work, os.path.basename(wav) + ".ref.wav")
    harness.run("lame", "--quiet", "--cbr", "-b", "8", "-m", "m", "-t", wav, mp3)
    harness.run("mpg123", "-q", "-w", out, mp3)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return out, cpu


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--xclose", required=True, help="the window-closing helper")
    ap.add_argument("--backend", choices=("wav", "pulse", "alsa"), default="wav")
    ap.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pulseaudio",
                    help="the sound server for --backend pulse or alsa")
    ap.add_argument("--seconds", type=float, default=32.0)
    ap.add_argument("--keep", help="folder to keep the sound files in")
    args = ap.parse_args()
    harness.XCLOSE = args.xclose

    work = args.keep or tempfile.mkdtemp(prefix="vocora-e2e-")
    os.makedirs(work, exist_ok=True)
    mic = {s: os.path.join(work, f"mic-{s}.wav") for s in "AB"}
    spk = {s: os.path.join(work, f"spk-{s}.wav") for s in "AB"}
    harness.make_speech(mic["A"], args.seconds, 0)
    harness.make_speech(mic["B"], args.seconds, 1)

    script = harness.PIPEWIRE_ENV if args.server == "pipewire" else harness.PULSE_ENV
    hosts = harness.Hosts()
    apps = {}
    players = []
    pulse = None
    failures = []
    try:
        lead = 6.0  # seconds from start to the first word: time to start both sides and place the call
        origin_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC) + int(lead * 1e9)
        env = {}
        if args.backend != "wav":
            pulse = harness.start_pulse(work, script)
            players = harness.keep_sinks_running(pulse, harness.SOUND_SINKS)
        for side in "AB":
            env[side] = harness.side_env(side, mic[side], spk[side], pulse, origin_ns, args.backend)
            apps[side] = harness.App(args.exe, hosts, side, env[side], work)
        apps["A"].call(hosts.addr["B"])

        if pulse is not None:
            # The speakers are recorded and the microphones fed from the origin on.
            while time.clock_gettime_ns(time.CLOCK_MONOTONIC) < origin_ns:
                time.sleep(0.005)
            players += harness.start_pulse_sound(pulse, mic, spk, running=True)

        end = origin_ns / 1e9 + args.seconds + 3.0
        cpu0 = {s: harness.cpu_seconds(apps[s].proc.pid) for s in "AB"}
        t_cpu0 = time.monotonic()
        while time.clock_gettime_ns(time.CLOCK_MONOTONIC) / 1e9 < end:
            time.sleep(0.2)
        elapsed = time.monotonic() - t_cpu0
        cpu = {s: (harness.cpu_seconds(apps[s].proc.pid) - cpu0[s]) / elapsed * 60 for s in "AB"}
        rss = {s: peak_rss_kb(apps[s].proc.pid) for s in "AB"}
        for p in reversed(players):
            p.terminate()
            p.wait()
        for side in "AB":
            apps[side].close_window()
        for side in "AB":
            apps[side].proc.wait(10)

        ref_wav, floor_cpu = codec_floor(mic["A"], work)
        floor_per_minute = floor_cpu / args.seconds * 60
        ref_corr = harness.quality(mic["A"], ref_wav)["corr"]
        # Through the sound server the sound is resampled twice more.
        threshold = ref_corr - (0.08 if args.backend == "wav" else 0.15)
        harness.log(f"reference (command-line encoder + decoder): correlation {ref_corr:.3f}, "
                    f"{floor_cpu * 1000 / args.seconds:.2f} ms CPU per second of sound")
        for talker, listener in (("A", "B"), ("B", "A")):
            # The match is judged window by window: a delay taken back from
            # pauses after a late block moves the alignment within the call,
            # which one alignment for the whole call would count as a mismatch.
            windows, es, eh = harness.window_delays(mic[talker], spk[listener], max_lag_s=3.0)
            whole_corr = harness.align(es, eh)[1]
            corr = statistics.median(c for _, _, c in windows) if windows else 0.0
            # Gaps and delay once the call has settled (the first window holds
            # the opening of both streams), each window at its own delay, on
            # every backend alike.
            settled = [w for w in windows if w[0] >= SETTLE_S]
            delay = statistics.median(d for _, d, _ in settled) if settled else float("inf")
            worst = max((d for _, d, _ in settled), default=float("inf"))
            gaps = [g for g in harness.gap_runs(es, eh, windows, slip_frames=2) if g[0] >= SETTLE_S]
            harness.log(f"{talker} -> {listener}: correlation {corr:.3f} per 4-s window, median "
                        f"(threshold {threshold:.3f}; whole call at one delay {whole_corr:.3f}), "
                        f"delay after {SETTLE_S:g} s {delay:.2f} s (median), {worst:.2f} s (worst window), "
                        f"gaps {gaps}")
            if corr < threshold:
                failures.append(f"{talker}->{listener} sound does not match (correlation {corr:.3f})")
            if gaps:
                failures.append(f"{talker}->{listener} has {len(gaps)} gaps: {gaps}")
            # The delay goal (1.35 s) is measured by bench/call; here only a
            # bound that a busy machine keeps and a lost quarter second breaks,
            # and one for any window that a lost half second breaks.
            if delay > DELAY_BOUND_S or worst > WORST_DELAY_BOUND_S:
                failures.append(f"{talker}->{listener} delay {delay:.2f} s (median), {worst:.2f} s (worst window)")
        for side in "AB":
            harness.log(f"side {side}: CPU {cpu[side]:.2f} s per minute of call "
                        f"(codec floor {floor_per_minute:.3f} s, ratio {cpu[side] / floor_per_minute:.1f}), "
                        f"peak RSS {rss[side] / 1024:.1f} MB")
    except Exception as e:  # reported below as a failure
        failures.append(repr(e))
    finally:
        for p in players:
            if p.poll() is None:
                p.kill()
        for app in apps.values():
            app.stop()
        hosts.close()
        if pulse is not None:
            harness.stop_pulse(work, script)

    for f in failures:
        harness.log("FAIL: " + f)
        for side in "AB":
            p = os.path.join(work, f"app-{side}.log")
            if os.path.exists(p):
                harness.log(f"--- app-{side}.log ---\n" + open(p).read()[-2000:])
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
