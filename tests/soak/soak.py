#!/usr/bin/env python3
"""Soak run: the headless program against the fake Discord peer for a long while.

The peer drops every connection every DROP_EVERY seconds and logs each frame with its time;
a transcript gets one entry every APPEND_MS milliseconds. Afterwards the logs and the samples
of the program's memory and descriptors are checked:

- every reconnect re-sent the latest activity (the same as the last one sent before the drop,
  or a later one handed over meanwhile), right after READY;
- no hand-over came closer than 3 s to the previous one;
- the resident size did not grow and no descriptor leaked.

Everything lives in a temp dir (HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR); nothing touches the
real home or Discord. Python standard library only.

usage: soak.py --lumivane PATH --peer PATH [--seconds N] [--keep]
Environment: SOAK_SECONDS (600), SOAK_DROP_EVERY (20), SOAK_APPEND_MS (200).
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HANDOVER_INTERVAL_S = 3.0
# The peer stamps frames when it reads them; two hand-overs may reach it a little closer than
# they left the program.
STAMP_SLACK_S = 0.05
WARMUP_S = 15.0
# The resident size may grow with the day's transcript: the scan keeps one key per response of
# today (to count copied lines once) and one interval per entry, about 150 bytes an entry.
RSS_SLACK_KB = 1024
RSS_PER_ENTRY_KB = 0.25


def log(text):
    print(f"soak: {text}", flush=True)


def iso(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + f".{int(ms) % 1000:03d}Z"


class TranscriptWriter(threading.Thread):
    """Appends one assistant entry every `interval` seconds, tokens growing."""

    def __init__(self, path, cwd, interval):
        super().__init__(daemon=True)
        self.path, self.cwd, self.interval = path, cwd, interval
        self.stop = threading.Event()
        self.count = 0

    def run(self):
        next_at = time.monotonic()
        while not self.stop.is_set():
            self.count += 1
            now = time.time() * 1000
            entry = {
                "type": "assistant",
                "cwd": self.cwd,
                "timestamp": iso(now),
                "requestId": f"req_{self.count}",
                "message": {
                    "id": f"msg_{self.count}",
                    "model": "claude-opus-4-1-20250805",
                    "usage": {"input_tokens": 40, "output_tokens": 10},
                },
            }
            with open(self.path, "a", encoding="utf-8") as out:
                out.write(json.dumps(entry) + "\n")
            next_at += self.interval
            self.stop.wait(max(0.0, next_at - time.monotonic()))


def sample(pid):
    """(rss_kb, open descriptors) of the process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return rss, fds
    except (OSError, StopIteration):
        return None


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise SystemExit(f"soak: timed out waiting for {what}")


def tokens_of(activity):
    """The number in the state line ("1.2K tokens"), for ordering activities."""
    if not activity or "state" not in activity:
        return 0.0
    m = re.match(r"([0-9.]+)([KM]?) tokens", activity["state"])
    if not m:
        return 0.0
    return float(m.group(1)) * {"": 1, "K": 1e3, "M": 1e6}[m.group(2)]


def analyse(events, samples, quit_ms, entries):
    failures = []
    figures = {}
    frames = [e for e in events if e.get("event") == "frame"]
    connected = {e["connection"]: e["t"] for e in events if e.get("event") == "connected"}
    closed = {e["connection"]: e["t"] for e in events if e.get("event") == "closed"}
    drops = [e["t"] for e in events if e.get("event") == "dropped" and e.get("open", 0) > 0]

    def is_set_activity(f):
        j = f.get("json")
        return f["opcode"] == 1 and isinstance(j, dict) and j.get("cmd") == "SET_ACTIVITY"

    commands = [f for f in frames if is_set_activity(f)]
    by_connection = {}
    for f in commands:
        by_connection.setdefault(f["connection"], []).append(f)

    # 1. Every connection after the first re-sent the latest activity right away.
    resent_same = resent_newer = 0
    last_sent = None
    reconnect_delays = []
    for n in sorted(connected):
        sent = by_connection.get(n, [])
        if n > 1 and n - 1 in closed:
            reconnect_delays.append((connected[n] - closed[n - 1]) / 1000)
        if last_sent is not None:
            handshake = next((f for f in frames if f["connection"] == n and f["opcode"] == 0), None)
            if handshake is None or handshake["t"] >= quit_ms:
                continue
            if not sent:
                if n not in closed or closed[n] - handshake["t"] > 1000:
                    failures.append(f"connection {n} never got the activity again")
                continue
            first = sent[0]
            activity = first["json"]["args"]["activity"]
            if first["t"] - handshake["t"] > 1000:
                failures.append(f"connection {n}: activity re-sent {first['t'] - handshake['t']} ms after the handshake")
            if activity == last_sent:
                resent_same += 1
            elif activity is not None and tokens_of(activity) >= tokens_of(last_sent):
                resent_newer += 1  # a hand-over while disconnected, kept and sent on READY
            else:
                failures.append(f"connection {n} re-sent {activity}, older than {last_sent}")
        for f in sent:
            if f["t"] < quit_ms and f["json"]["args"]["activity"] is not None:
                last_sent = f["json"]["args"]["activity"]
    figures["connections"] = len(connected)
    figures["drops"] = len(drops)
    figures["resent_identical"] = resent_same
    figures["resent_newer"] = resent_newer
    if reconnect_delays:
        figures["reconnect_delay_s"] = {"min": min(reconnect_delays), "max": max(reconnect_delays)}
    if len(connected) < 2:
        failures.append("no reconnect happened")

    # 2. Hand-overs: every activity command but the re-send on READY and the clears at quit.
    handovers = []
    for n, sent in by_connection.items():
        handovers += [f["t"] for f in sent[(1 if n > 1 else 0):] if f["t"] < quit_ms]
    handovers.sort()
    gaps = [(b - a) / 1000 for a, b in zip(handovers, handovers[1:])]
    figures["handovers"] = len(handovers)
    if gaps:
        figures["handover_gap_s"] = {"min": min(gaps), "median": statistics.median(gaps)}
        if min(gaps) < HANDOVER_INTERVAL_S - STAMP_SLACK_S:
            failures.append(f"two hand-overs only {min(gaps):.3f} s apart")
    if len(handovers) < 2:
        failures.append("fewer than two hand-overs: the transcript did not drive the activity")

    # 3. Memory and descriptors after the warm-up: the last quarter against the first.
    start = samples[0][0] if samples else 0
    steady = [s for s in samples if s[0] - start >= WARMUP_S]
    if len(steady) >= 8:
        quarter = len(steady) // 4
        early, late = steady[:quarter], steady[-quarter:]
        rss_early = max(s[1] for s in early)
        rss_late = max(s[1] for s in late)
        fd_early = max(s[2] for s in early)
        fd_late = max(s[2] for s in late)
        figures["rss_kb"] = {"first": steady[0][1], "early_max": rss_early, "late_max": rss_late,
                             "peak": max(s[1] for s in steady)}
        figures["fds"] = {"early_max": fd_early, "late_max": fd_late, "min": min(s[2] for s in steady),
                          "max": max(s[2] for s in steady)}
        slack = RSS_SLACK_KB + RSS_PER_ENTRY_KB * entries
        figures["rss_kb"]["allowed_growth"] = round(slack)
        if rss_late > rss_early + slack:
            failures.append(f"resident size grew from {rss_early} kB to {rss_late} kB")
        if fd_late > fd_early:
            failures.append(f"descriptors grew from {fd_early} to {fd_late}")
    else:
        failures.append("too few samples after the warm-up to judge memory and descriptors")
    return failures, figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lumivane", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 600)))
    parser.add_argument("--keep", action="store_true", help="keep the temp dir with the logs")
    args = parser.parse_args()
    drop_every = float(os.environ.get("SOAK_DROP_EVERY", 20))
    append_s = float(os.environ.get("SOAK_APPEND_MS", 200)) / 1000

    work = tempfile.mkdtemp(prefix="lumivane-soak-")
    home, config, runtime = (os.path.join(work, d) for d in ("home", "config", "run"))
    project = os.path.join(work, "soakproject")
    transcripts = os.path.join(home, ".claude", "projects", "-soak-soakproject")
    for d in (home, config, runtime, project, transcripts):
        os.makedirs(d, mode=0o700)
    env = {k: v for k, v in os.environ.items()
           if k not in ("CLAUDE_CONFIG_DIR", "TMPDIR", "TMP", "TEMP", "DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=home, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CACHE_HOME=os.path.join(work, "cache"), QT_QPA_PLATFORM="offscreen")
    peer_log = os.path.join(work, "peer.jsonl")
    app_log = os.path.join(work, "lumivane.log")
    log(f"{args.seconds:g} s, drop every {drop_every:g} s, an entry every {append_s * 1000:g} ms, in {work}")

    subprocess.run([args.lumivane, "--set", "clientID=1400000000000000001"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    writer = TranscriptWriter(os.path.join(transcripts, "session.jsonl"), project, append_s)
    writer.start()
    peer = subprocess.Popen([args.peer, "--runtime-dir", runtime, "--log", peer_log, "--drop-every", str(drop_every)],
                            env=env, stdin=subprocess.DEVNULL)
    app = None
    failures = []
    try:
        wait_for(lambda: os.path.exists(peer_log) and "listening" in open(peer_log).read(), 10, "the peer")
        with open(app_log, "w") as app_out:
            app = subprocess.Popen([args.lumivane, "--headless"], env=env, stdin=subprocess.DEVNULL, stdout=app_out,
                                   stderr=subprocess.STDOUT)
        samples = []
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            s = sample(app.pid)
            if s is None or app.poll() is not None:
                raise SystemExit(f"soak: the program ended early with status {app.poll()}")
            samples.append((time.monotonic(), *s))
            time.sleep(1.0)
        writer.stop.set()
        # Whole milliseconds, as the peer stamps them: a clear read in this very millisecond
        # still counts as after the quit.
        quit_ms = int(time.time() * 1000)
        app.send_signal(signal.SIGTERM)
        try:
            status = app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            app.kill()
            status = app.wait()
            failures.append("the program did not end within 10 s of SIGTERM")
        if status != 0:
            failures.append(f"the program ended with status {status}")
        time.sleep(0.5)
    finally:
        writer.stop.set()
        if app is not None and app.poll() is None:
            app.kill()
            app.wait()
        peer.send_signal(signal.SIGTERM)
        try:
            peer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            peer.kill()

    with open(peer_log, encoding="utf-8") as f:
        events = [json.loads(line) for line in f if line.strip()]
    more, figures = analyse(events, samples, quit_ms, writer.count)
    figures["quit_after_start_s"] = (quit_ms - events[0]["t"]) / 1000
    failures += more
    figures["entries_written"] = writer.count
    clears = [e for e in events if e.get("event") == "frame" and e["t"] >= quit_ms and e["opcode"] == 1
              and isinstance(e.get("json"), dict) and e["json"].get("args", {}).get("activity", 0) is None]
    figures["clears_at_quit"] = len(clears)
    # A connection that was up and ready at the quit must have been cleared.
    ready_at_quit = [n for n in {e["connection"] for e in events if e.get("event") == "frame"}
                     if any(e.get("event") == "frame" and e["connection"] == n and e["opcode"] == 0
                            and e["t"] < quit_ms - 1000 for e in events)
                     and not any(e.get("event") == "closed" and e["connection"] == n and e["t"] < quit_ms
                                 for e in events)]
    if ready_at_quit and not clears:
        failures.append(f"connection {ready_at_quit[-1]} was up at the quit but got no clear")

    print(json.dumps(figures, indent=2))
    if failures:
        for text in failures:
            log("FAIL: " + text)
        log(f"logs kept in {work}")
        return 1
    log("all checks passed")
    if args.keep:
        log(f"logs kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
