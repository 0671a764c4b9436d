#!/usr/bin/env python3
"""How long the shell's event loop goes without turning, and how many threads
a session starts.

    python3 bench/stall.py [--config build/dev/dev-config.json] [--runs 3]

The dev build carries a stall probe: with KILN_STALL_PROBE=<file> it records
every stretch of 1 ms or more between one poll of its event loop and the next
(CLOCK_MONOTONIC, the same clock as time.monotonic() here), and marks the
moment its first window is shown and the moment the loop ends. Each run starts
the shell with fresh HOME and XDG folders under one X server and devserver of
its own (the end-to-end harness's Session) and reports the longest stall in
each phase after the window is shown:

  start-up     the window seen on the screen -> the page's first "ready"
               report
  check        the page ready -> the update Offer shown (the silent check
               at start-up fetching a manifest that offers an update)
  install      "Install and Restart" -> the event loop ends for the restart
               (download, signature check of the package, install, flush)
  flood        3000 page calls at once (notification.show, as a runaway page
               would make them) -> the page's report of their outcome
  quit         close request -> the event loop ends
  stdout       standard output a full pipe nobody reads: the page ready ->
               the loop ends, with log lines written and a close request
  exit         (not a loop stall, the window is still up) loop ended -> the
               process's last act before it exits

The bare WebKitGTK program (bench/bare_webview, the probe loaded into it from
bench/stall_probe.so) is measured in the same runs for start-up and quit: what
the toolkit itself costs the loop (painting without a GPU under Xvfb, above
all) shows there as well.

With --threads it instead counts the threads a normal session starts (start,
the update check, one download through the save dialog, quit): every
pthread_create of the shell process, recorded by bench/thread_probe.so (loaded
with LD_PRELOAD) with the code that asked for it, so the shell's own threads
are told from the libraries' (WebKit, GLib, Mesa). --shell measures another
build (threads only: other builds carry no stall probe).

It is not a test and never fails on a number. The goal: no stall over 16 ms.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
GOAL_MS = 16.0
OFFER_TITLE = "Update available"
STRAY_ACK = "ignored a Quit acknowledgment"


class CouldNotMeasure(Exception):
    pass


def read_probe(path):
    """{pid: {"stalls": [(end, length)], "marks": {what: [t]}, "spans": [(what, start, end)]}} in seconds."""
    out = {}
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return out
    for line in lines:
        parts = line.split()
        if len(parts) == 5 and parts[1] == "span":
            # A stretch of the framework's own code, or of drawing: what, start, end.
            entry = out.setdefault(int(parts[0]), {"stalls": [], "marks": {}, "spans": []})
            entry.setdefault("spans", []).append((parts[2], int(parts[3]) / 1e6, int(parts[4]) / 1e6))
            continue
        if len(parts) != 4:
            continue
        pid = int(parts[0])
        entry = out.setdefault(pid, {"stalls": [], "marks": {}, "spans": []})
        if parts[1] == "stall":
            entry["stalls"].append((int(parts[2]) / 1e6, int(parts[3]) / 1e6))
        elif parts[1] == "mark":
            entry["marks"].setdefault(parts[2], []).append(int(parts[3]) / 1e6)
    return out


def longest(probe, pid, start, end):
    """The longest stall (ms) overlapping [start, end]."""
    stalls = probe.get(pid, {}).get("stalls", [])
    spans = [length for t, length in stalls if t >= start and t - length <= end]
    return max(spans, default=0.0) * 1000


def mark(probe, pid, what, after=0.0):
    times = [t for t in probe.get(pid, {}).get("marks", {}).get(what, []) if t >= after]
    if not times:
        raise CouldNotMeasure(f"the probe has no {what!r} mark for process {pid}: is this a dev build?")
    return times[0]


class Runs:
    def __init__(self, s, h, args):
        self.s, self.h, self.args = s, h, args
        self.n = 0

    def fresh_env(self, probe):
        self.n += 1
        base = os.path.join(self.s.tmp, f"run-{self.n:02d}")
        env = {"KILN_STALL_PROBE": probe}
        for var, rel in {"HOME": "home", "XDG_DATA_HOME": "home/.local/share", "XDG_CONFIG_HOME": "home/.config",
                         "XDG_CACHE_HOME": "home/.cache", "XDG_STATE_HOME": "home/.local/state",
                         "XDG_RUNTIME_DIR": "run"}.items():
            path = os.path.join(base, rel)
            os.makedirs(path, exist_ok=True)
            env[var] = path
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        return env, base

    def launch(self, binary=None, stdout=None):
        probe = os.path.join(self.s.tmp, f"probe-{self.n + 1:02d}.txt")
        env, base = self.fresh_env(probe)
        shell = self.s.launch(binary=binary, extra_env=env, stdout=stdout)
        wid = self.s.wait_window()
        self.t_window = time.monotonic()
        self.s.wait_ready(after=shell.mark)
        return shell, wid, time.monotonic(), probe, base

    def close_and_wait(self, shell, wid):
        t = time.monotonic()
        self.s.close(wid)
        if shell.wait(60) != 0:
            raise CouldNotMeasure(f"the shell exited with {shell.proc.returncode}")
        return t

    def exit_work(self, probe, pid, after):
        return (mark(probe, pid, "exit", after) - mark(probe, pid, "loop-ended", after)) * 1000

    # ------------------------------------------------------------ runs
    def normal(self):
        """start-up, flood, quit."""
        s = self.s
        shell, wid, t_ready, path, _ = self.launch()
        s.command("navigate", url="/permissions.html")
        s.wait_ready(after=shell.mark, page="permissions")
        time.sleep(1)
        t_flood = time.monotonic()
        got = s.run_command("page_op", timeout=120, name="notify_burst")
        t_flooded = time.monotonic()
        if not got.get("ok"):
            raise CouldNotMeasure(f"the flood did not run: {got}")
        t_close = self.close_and_wait(shell, wid)
        probe = read_probe(path)
        pid = shell.pid
        shown = mark(probe, pid, "shown")
        ended = mark(probe, pid, "loop-ended")
        return {"start-up": longest(probe, pid, self.t_window, t_ready),
                "flood": longest(probe, pid, t_flood, t_flooded),
                "quit": longest(probe, pid, t_close, ended),
                "exit": self.exit_work(probe, pid, shown),
                "flood_outcome": got["result"]}

    def bare(self):
        s, cfg = self.s, self.s.cfg
        path = os.path.join(s.tmp, f"probe-{self.n + 1:02d}.txt")
        env, _ = self.fresh_env(path)
        env["LD_PRELOAD"] = os.path.join(cfg["build_dir"], "bench", "stall_probe.so")
        args = ["--url", cfg["app_url"], "--trust-cert", cfg["tls_cert"], "--trust-host", cfg["app_host"]]
        prog = s.launch(binary=os.path.join(cfg["build_dir"], "bench", "bare_webview"), args=args, extra_env=env,
                        name="bare")
        wid = self.h.wait_for(lambda: (lambda out: int(out[0]) if out else None)(
            s._run(["xdotool", "search", "--onlyvisible", "--name", "^Bare web view$"], check=False).stdout.split()),
            60, "the bare program's window")
        t_window = time.monotonic()
        s.wait_ready(after=prog.mark)
        t_ready = time.monotonic()
        time.sleep(2)
        t_close = time.monotonic()
        s.close(wid)
        prog.wait(60)
        t_exit = time.monotonic()
        probe = read_probe(path)
        return {"bare start-up": longest(probe, prog.pid, t_window, t_ready),
                "bare quit": longest(probe, prog.pid, t_close, t_exit)}

    def update(self):
        s = self.s
        cfg = s.cfg
        folder = os.path.join(s.tmp, f"programs-{self.n + 1:02d}")
        os.makedirs(folder, exist_ok=True)
        exe = os.path.join(folder, "nibwright")
        shutil.copy2(cfg["binary"], exe)
        self.publish(os.path.join(cfg["build_dir"], "nibwright-next"))
        shell, wid, t_ready, path, _ = self.launch(binary=exe)
        box = self.h.wait_for(lambda: self.offer_boxes(), 60, "the update offer")[0]
        t_offer = time.monotonic()
        s.focus(box)
        t_accept = time.monotonic()
        s.key("Return")
        probe = self.h.wait_for(lambda: (lambda p: p if "loop-ended" in p.get(shell.pid, {}).get("marks", {}) else None)(
            read_probe(path)), 120, "the restart")
        ended = mark(probe, shell.pid, "loop-ended", t_accept)
        self.h.wait_for(lambda: "exit" in read_probe(path).get(shell.pid, {}).get("marks", {}), 60, "the exit mark")
        probe = read_probe(path)
        result = {"check": longest(probe, shell.pid, t_ready, t_offer),
                  "install": longest(probe, shell.pid, t_accept, ended),
                  "exit": self.exit_work(probe, shell.pid, t_accept)}
        # The restarted program: a normal quit.
        quit_event = s.wait_report("nibwright:quit", after=shell.mark)
        s.wait_ready(after=quit_event["_seq"])
        new_wid = self.h.wait_for(lambda: (s.windows() or [None])[0], 60, "the restarted window")
        time.sleep(1)
        self.close_and_wait(shell, new_wid)
        os.remove(os.path.join(s.updates_dir, "latest.json"))
        return result

    def stdout_pipe(self):
        s = self.s
        r, w = os.pipe()
        try:
            own = os.open(f"/proc/self/fd/{w}", os.O_WRONLY | os.O_NONBLOCK)
            try:
                while True:
                    os.write(own, b"x" * 4096)
            except BlockingIOError:
                pass
            os.close(own)
            shell, wid, t_ready, path, base = self.launch(stdout=w)
            for _ in range(10):
                s.run_command("click", selector="#link-ack-quit")
            self.h.wait_for(lambda: self.log_text(base).count(STRAY_ACK) >= 10, 30, "the log lines")
            self.close_and_wait(shell, wid)
        finally:
            os.close(r)
            os.close(w)
        probe = read_probe(path)
        return {"stdout": longest(probe, shell.pid, t_ready, mark(probe, shell.pid, "loop-ended"))}

    # ------------------------------------------------------------ helpers
    def log_text(self, base):
        path = os.path.join(base, "home/.local/share", self.s.identifier, "logs", f"{self.s.product}.log")
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def offer_boxes(self):
        out = self.s._run(["xdotool", "search", "--onlyvisible", "--name", f"^{OFFER_TITLE}$"], check=False).stdout
        return [int(w) for w in out.split() if w.isdigit()]

    def publish(self, package):
        import base64
        cfg, s = self.s.cfg, self.s
        version = subprocess.run(["readelf", "-p", ".kiln.version", package], capture_output=True, text=True,
                                 check=True).stdout
        version = next(l.split("]", 1)[1].strip() for l in version.splitlines() if "]" in l)
        name = f"nibwright-{version}"
        path = os.path.join(s.updates_dir, name)
        shutil.copyfile(package, path)
        subprocess.run(["minisign", "-S", "-s", cfg["updater_secret_key"], "-m", path, "-x", path + ".minisig"],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": version, "url": f"{cfg['app_origin']}/desktop/packages/{name}", "signature": signature}
        with open(os.path.join(s.updates_dir, "latest.json"), "w") as f:
            json.dump(manifest, f)


# ------------------------------------------------------------------ threads

def count_threads(s, h, args):
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
    import test_download
    runs = Runs(s, h, args)
    record = os.path.join(s.tmp, "threads.txt")
    env, base = runs.fresh_env(os.path.join(s.tmp, "unused-probe.txt"))
    env.pop("KILN_STALL_PROBE")
    env["KILN_THREAD_PROBE"] = record
    env["LD_PRELOAD"] = os.path.join(s.cfg["build_dir"], "bench", "thread_probe.so")
    binary = args.shell or s.cfg["binary"]
    shell = s.launch(binary=binary, extra_env=env)
    wid = s.wait_window()
    s.wait_ready(after=shell.mark)
    # The start-up check asks for the manifest; let it finish.
    h.wait_for(lambda: s.records("update-manifest", after=shell.mark), 60, "the update check")
    time.sleep(2)
    saver = test_download.DownloadTest()
    target = os.path.join(base, "saved report.txt")
    saver.save_as(s, target, selector="#download-file")
    h.wait_for(lambda: os.path.exists(target), 60, "the download")
    s.close(wid)
    if shell.wait(60) != 0:
        raise CouldNotMeasure("the shell did not exit cleanly")
    by_object, own = {}, []
    with open(record) as f:
        for line in f:
            pid, obj, offset = line.split()
            if int(pid) != shell.pid:
                continue
            by_object[obj] = by_object.get(obj, 0) + 1
            if obj == os.path.basename(binary):
                own.append(offset)
    where = subprocess.run(["addr2line", "-f", "-C", "-s", "-e", binary, *own], capture_output=True,
                           text=True).stdout.splitlines() if own else []
    functions = {}
    for fn in where[0::2]:
        functions[fn] = functions.get(fn, 0) + 1
    return {"threads": sum(by_object.values()), "by_object": dict(sorted(by_object.items())),
            "own": len(own), "own_by_function": functions}


# ------------------------------------------------------------------ main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--config", default=os.path.join(SOURCE_DIR, "build", "dev", "dev-config.json"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", action="store_true", help="count the threads of a normal session instead")
    ap.add_argument("--shell", help="the shell program (default: the dev build's)")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    os.environ["NIBWRIGHT_DEV_CONFIG"] = os.path.abspath(args.config)
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
    import harness

    results = {}
    try:
        with harness.Session(name="stall", artifacts_dir=os.path.join(harness.load_config()["build_dir"],
                                                                      "bench-artifacts")) as s:
            s.start_notification_service()
            if args.threads:
                results = count_threads(s, harness, args)
                print(f"threads started in a normal session: {results['threads']}, by the code that asked:")
                for name, n in results["by_object"].items():
                    print(f"  {n:3d}  {name}")
                print(f"the shell's own: {results['own']}")
                for name, n in results["own_by_function"].items():
                    print(f"  {n:3d}  {name}")
            else:
                runs = Runs(s, harness, args)
                phases = {}
                for i in range(args.runs):
                    for run in (runs.normal, runs.bare, runs.update, runs.stdout_pipe):
                        for phase, value in run().items():
                            if isinstance(value, float):
                                phases.setdefault(phase, []).append(value)
                    print(f"stall: run {i + 1}: " + ", ".join(f"{k} {max(v[-1:]):.1f} ms" for k, v in phases.items()),
                          flush=True)
                print(f"\nlongest stall of the event loop per phase, ms, over {args.runs} runs "
                      f"(goal: none over {GOAL_MS:.0f} ms after the window is shown)")
                for phase, values in phases.items():
                    worst = max(values)
                    note = "" if phase == "exit" or phase.startswith("bare") else (
                        "  over the goal" if worst > GOAL_MS else "")
                    print(f"  {phase:<9} max {worst:7.1f}   median {statistics.median(values):7.1f}{note}")
                results = {k: {"max_ms": max(v), "median_ms": statistics.median(v), "runs": v}
                           for k, v in phases.items()}
    except (CouldNotMeasure, AssertionError, RuntimeError, OSError) as e:
        print(f"stall: could not measure: {e}", file=sys.stderr)
        return 1
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
