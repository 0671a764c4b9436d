#!/usr/bin/env python3
"""The shell against a bare GTK + WebKitGTK program showing the same page.

    python3 bench/run.py [--config build/dev/dev-config.json] [--runs 7]

Under one X server and devserver of its own (the end-to-end harness's
Session), it starts the shell and bench/bare_webview in turn, alternating
which goes first, each time with fresh HOME and XDG folders, and measures:

  start-up  exec to the page's first "ready" report, as the devserver recorded
            it (both ends on the same wall clock), and the CPU time the tree
            had used by then;
  memory    PSS of the whole process tree (the program, WebKit's web and
            network processes and whatever sits between them), from
            /proc/<pid>/smaps_rollup, once the page has settled;
  quit      (shell) a close request (WM_DELETE_WINDOW) to the process's exit
            with a page that saves and acknowledges, set against the page's own
            part (the quit event's arrival to its acknowledgment) and its draft
            save; the bare program's close-to-exit is printed beside it as the
            floor of tearing down.

It prints every run, the medians, the shell/bare ratios and the targets. It is
not a test: it never fails on numbers, only when it could not measure (exit 1).
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import platform
import re
import select
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)

TIME_TARGET = 1.05        # shell start-up within this factor of the bare program's
MEMORY_TARGET_MIB = 3.0   # shell tree PSS within this much of the bare program's
BARE_TITLE = "Bare web view"
DRAFT = "The lantern road forks at the mill.\n" * 40
PROCESS_TIMEOUT = 60


class CouldNotMeasure(Exception):
    pass


# ------------------------------------------------------------------ processes

def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def process_tree(root):
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            m = re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M)
    except OSError:
        return None
    return int(m.group(1)) if m else None


def tree_memory(root):
    """(total PSS in KiB, {process name: KiB}) of root ("program") and its
    descendants."""
    parts = {}
    for pid in process_tree(root):
        kib = pss_kib(pid)
        if kib is None:
            continue
        name = "program" if pid == root else comm(pid)
        parts[name] = parts.get(name, 0) + kib
    if not parts:
        raise CouldNotMeasure(f"no memory figures for process {root}")
    return sum(parts.values()), parts


def tree_cpu(root):
    """CPU seconds (user + system) spent so far by root's tree, its reaped
    children included: (total, {process name: seconds})."""
    tick = os.sysconf("SC_CLK_TCK")
    parts = {}
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().decode(errors="replace").rsplit(")", 1)[1].split()
        except OSError:
            continue
        name = "program" if pid == root else comm(pid)
        parts[name] = parts.get(name, 0) + sum(int(v) for v in fields[11:15]) / tick  # utime stime cutime cstime
    return sum(parts.values()), parts


def wait_exit(proc, timeout):
    """Waits for proc's exit without polling delay; the monotonic and the wall
    clock time of the exit as seen here, or None on a timeout."""
    fd = os.pidfd_open(proc.pid)
    try:
        ready, _, _ = select.select([fd], [], [], timeout)
        t = time.monotonic(), time.time()
    finally:
        os.close(fd)
    if not ready:
        return None
    proc.wait()
    return t


def wait_gone(pids, marker, timeout=15):
    """Leftover helpers of an ended program: wait for them, then end those
    that still carry this session's marker (a pid may have been reused), so
    one run does not share the machine with the last one's remains."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        alive = [p for p in pids if os.path.exists(f"/proc/{p}") and _state(p) != "Z"]
        if not alive:
            return
        time.sleep(0.05)
    for p in pids:
        try:
            with open(f"/proc/{p}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def _state(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().decode(errors="replace").rsplit(")", 1)[1].split()[0]
    except OSError:
        return "X"


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XClose:
    """Sends WM_DELETE_WINDOW, as a window's close button does, from this
    process, so the moment of sending is known to the millisecond (a helper
    program would add its own start-up and exit to the measured latency)."""

    CLIENT_MESSAGE = 33

    def __init__(self, display, xauthority):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # Xlib's default error handler ends the process; a window that has
        # just gone is not worth that.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._on_error = handler_type(lambda display, event: 0)
        self.x.XSetErrorHandler.argtypes = [handler_type]
        self.x.XSetErrorHandler.restype = ctypes.c_void_p
        self.x.XSetErrorHandler(self._on_error)
        saved = os.environ.get("XAUTHORITY")
        os.environ["XAUTHORITY"] = xauthority  # read by XOpenDisplay
        try:
            self.dpy = self.x.XOpenDisplay(display.encode())
        finally:
            if saved is None:
                os.environ.pop("XAUTHORITY", None)
            else:
                os.environ["XAUTHORITY"] = saved
        if not self.dpy:
            raise CouldNotMeasure(f"cannot open the display {display}")
        self.protocols = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.delete = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)

    def close(self, window):
        """Sends the close request; returns the monotonic and wall clock times
        of sending."""
        ev = XEvent()
        ev.xclient.type = self.CLIENT_MESSAGE
        ev.xclient.window = window
        ev.xclient.message_type = self.protocols
        ev.xclient.format = 32
        ev.xclient.l[0] = self.delete
        ev.xclient.l[1] = 0  # CurrentTime
        t = time.monotonic(), time.time()
        if not self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev)):
            raise CouldNotMeasure("XSendEvent failed")
        self.x.XSync(self.dpy, 0)
        return t

    def release(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None


# ------------------------------------------------------------------ one run

class Bench:
    def __init__(self, session, harness, args):
        self.s = session
        self.h = harness
        self.args = args
        cfg = session.cfg
        self.shell_binary = args.shell or cfg["binary"]
        self.bare_binary = os.path.join(cfg["build_dir"], "bench", "bare_webview")
        for b in (self.shell_binary, self.bare_binary):
            if not os.access(b, os.X_OK):
                raise CouldNotMeasure(f"no program at {b}: build the dev tree first")
        self.bare_args = ["--url", cfg["app_url"], "--trust-cert", cfg["tls_cert"], "--trust-host", cfg["app_host"]]
        self.count = 0
        self.xclose = XClose(session.display, session.env["XAUTHORITY"])

    def fresh_env(self, kind):
        self.count += 1
        base = os.path.join(self.s.tmp, f"run-{self.count:02d}-{kind}")
        dirs = {"HOME": "home", "XDG_DATA_HOME": "home/.local/share", "XDG_CONFIG_HOME": "home/.config",
                "XDG_CACHE_HOME": "home/.cache", "XDG_STATE_HOME": "home/.local/state", "XDG_RUNTIME_DIR": "run"}
        env = {}
        for var, rel in dirs.items():
            path = os.path.join(base, rel)
            os.makedirs(path, exist_ok=True)
            env[var] = path
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        return env

    def find_window(self, title, timeout=PROCESS_TIMEOUT):
        def found():
            out = self.s._run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                              check=False).stdout.split()
            return int(out[0]) if out else None
        return self.h.wait_for(found, timeout, f"a visible window titled {title!r}")

    def wait_ready(self, after, proc, name):
        deadline = time.monotonic() + PROCESS_TIMEOUT
        while time.monotonic() < deadline:
            for entry in self.s.records("report", after):
                if entry.get("data", {}).get("event") == "ready":
                    return entry
            if proc.poll() is not None:
                raise CouldNotMeasure(f"{name} ended with {proc.returncode} before the page was ready")
            time.sleep(0.005)
        raise CouldNotMeasure(f"{name}: the page did not report ready within {PROCESS_TIMEOUT} s")

    def run(self, kind):
        shell = kind == "shell"
        binary = self.shell_binary if shell else self.bare_binary
        argv = [] if shell else self.bare_args
        env = self.fresh_env(kind)
        mark = self.s.mark()
        t_exec = time.time()
        prog = self.s.launch(binary=binary, args=argv, extra_env=env, name=kind)
        result = {"kind": kind}
        try:
            ready = self.wait_ready(mark, prog.proc, kind)
            result["cpu_at_ready_s"], result["cpu_parts"] = tree_cpu(prog.pid)
            result["own_cpu_at_ready_s"] = result["cpu_parts"].get("program", 0.0)
            result["startup_s"] = ready["time"] - t_exec
            wid = self.find_window(self.s.product if shell else BARE_TITLE)
            time.sleep(self.args.settle)
            total, parts = tree_memory(prog.pid)
            result["pss_kib"] = total
            result["pss_parts"] = parts
            tree = process_tree(prog.pid)

            # Quit: a close request as the close button sends it.
            before_close = self.s.mark()
            t_close, t_close_wall = self.xclose.close(wid)
            ended = wait_exit(prog.proc, PROCESS_TIMEOUT)
            if ended is None:
                raise CouldNotMeasure(f"{kind} did not exit within {PROCESS_TIMEOUT} s of a close request")
            if prog.proc.returncode != 0:
                raise CouldNotMeasure(f"{kind} exited with {prog.proc.returncode}:\n{prog.stderr()[-2000:]}")
            t_exit, t_exit_wall = ended
            result["quit_s"] = t_exit - t_close
            if shell:
                acks = [e for e in self.s.records("report", before_close)
                        if e["data"].get("event") == "ack-sent" and e["data"].get("kind") == "quit"]
                saves = self.s.records("draft-saved", before_close)
                flushed = self.s.reports("flushed", before_close, kind="quit")
                if not acks or not saves or not flushed or not flushed[0].get("saved"):
                    raise CouldNotMeasure("the shell quit without the page saving and acknowledging")
                ack = acks[0]
                event_at = ack["data"]["event_at"] / 1000.0
                # The page's part: from the event's arrival in the page to its
                # acknowledgment (its last report reaching the server, after
                # which it navigates). The rest is the shell's: raising the
                # event, and from the acknowledgment to the process's end.
                result["page_flush_s"] = ack["time"] - event_at
                result["page_save_s"] = flushed[0]["save_ms"] / 1000.0
                result["to_event_s"] = event_at - t_close_wall
                result["ack_to_exit_s"] = t_exit_wall - ack["time"]
                # The shell logs one line when it takes the acknowledgment: the
                # log file's modification time marks that moment.
                log = os.path.join(env["XDG_DATA_HOME"], self.s.identifier, "logs", f"{self.s.product}.log")
                try:
                    result["ack_seen_s"] = os.stat(log).st_mtime - ack["time"]
                except OSError:
                    pass
            wait_gone(tree, f"{self.h.MARKER}={self.s.session_id}".encode())
            return result
        finally:
            if prog.running():
                self.h._stop(prog.proc, signal.SIGKILL, grace=5)

    def run_all(self, results):
        """The warm-up runs, then the measured ones; the load averages at the
        start and the end of the measured runs."""
        for _ in range(self.args.warmup):
            for kind in ("shell", "bare"):
                self.run(kind)
        if self.args.warmup:
            print(f"bench: warmed up; load average {load_average()}", flush=True)
        loads = [load_average()]
        for i in range(self.args.runs):
            # Alternate which goes first, so a drift in the machine's load
            # falls on both alike.
            for kind in (("shell", "bare") if i % 2 == 0 else ("bare", "shell")):
                r = self.run(kind)
                results.append(r)
                print(f"bench: {kind:<5} start-up {r['startup_s']:.3f} s, CPU {r['cpu_at_ready_s']:.2f} s, "
                      f"PSS {mib(r['pss_kib']):.1f} MiB, close->exit {r['quit_s']:.3f} s", flush=True)
        loads.append(load_average())
        return loads


# ------------------------------------------------------------------ report

def median(values):
    return statistics.median(values) if values else float("nan")


def mib(kib):
    return kib / 1024.0


def by_process_difference(shell, bare):
    """Median PSS of each kind of process, shell minus bare."""
    def medians(runs):
        names = {n for r in runs for n in r["pss_parts"]}
        return {n: median([mib(r["pss_parts"].get(n, 0)) for r in runs]) for n in names}
    s, b = medians(shell), medians(bare)
    return sorted(((n, s.get(n, 0.0) - b.get(n, 0.0)) for n in set(s) | set(b)), key=lambda kv: -abs(kv[1]))


def summarise(results, loads):
    shell = [r for r in results if r["kind"] == "shell"]
    bare = [r for r in results if r["kind"] == "bare"]

    print()
    print(f"{'run':>4} {'program':<6} {'start-up s':>10} {'CPU s':>6} {'PSS MiB':>8} {'close->exit s':>13} "
          f"{'page flush s':>12}   PSS by process (MiB)")
    for i, r in enumerate(results, 1):
        parts = ", ".join(f"{k} {mib(v):.1f}" for k, v in sorted(r["pss_parts"].items(), key=lambda kv: -kv[1]))
        flush = f"{r['page_flush_s']:.3f}" if "page_flush_s" in r else "-"
        print(f"{i:>4} {r['kind']:<6} {r['startup_s']:>10.3f} {r['cpu_at_ready_s']:>6.2f} {mib(r['pss_kib']):>8.1f} "
              f"{r['quit_s']:>13.3f} {flush:>12}   {parts}")

    s_start, b_start = median([r["startup_s"] for r in shell]), median([r["startup_s"] for r in bare])
    s_mem, b_mem = median([mib(r["pss_kib"]) for r in shell]), median([mib(r["pss_kib"]) for r in bare])
    s_cpu, b_cpu = median([r["cpu_at_ready_s"] for r in shell]), median([r["cpu_at_ready_s"] for r in bare])
    s_own, b_own = median([r["own_cpu_at_ready_s"] for r in shell]), median([r["own_cpu_at_ready_s"] for r in bare])
    s_quit, b_quit = median([r["quit_s"] for r in shell]), median([r["quit_s"] for r in bare])
    flush = median([r["page_flush_s"] for r in shell])
    save = median([r["page_save_s"] for r in shell])
    over = median([r["quit_s"] - r["page_flush_s"] for r in shell])
    to_event = median([r["to_event_s"] for r in shell])
    ack_to_exit = median([r["ack_to_exit_s"] for r in shell])
    ack_seen = median([r["ack_seen_s"] for r in shell if "ack_seen_s" in r])
    # Per-pair ratios: each shell run against the bare run next to it.
    pairs = list(zip(shell, bare))
    pair_ratio = median([a["startup_s"] / b["startup_s"] for a, b in pairs])
    pair_mem = median([mib(a["pss_kib"] - b["pss_kib"]) for a, b in pairs])

    start_ratio = s_start / b_start
    mem_diff = s_mem - b_mem
    print()
    print(f"medians over {len(shell)} shell and {len(bare)} bare runs (load average {loads[0]} at the start, "
          f"{loads[1]} at the end)")
    print(f"  start-up  shell {s_start:.3f} s   bare {b_start:.3f} s   ratio {start_ratio:.3f} "
          f"(median of paired ratios {pair_ratio:.3f})   target <= {TIME_TARGET:.2f}: "
          f"{'met' if start_ratio <= TIME_TARGET else 'MISSED'}")
    print(f"  CPU time  to ready, whole tree: shell {s_cpu:.2f} s   bare {b_cpu:.2f} s   ratio {s_cpu / b_cpu:.3f}; "
          f"the program alone: shell {s_own:.2f} s   bare {b_own:.2f} s")
    print(f"  memory    shell {s_mem:.1f} MiB   bare {b_mem:.1f} MiB   difference {mem_diff:+.1f} MiB "
          f"(median of paired differences {pair_mem:+.1f}), ratio {s_mem / b_mem:.3f}   "
          f"target <= +{MEMORY_TARGET_MIB:.0f} MiB: {'met' if mem_diff <= MEMORY_TARGET_MIB else 'MISSED'}")
    over_save = median([r["quit_s"] - r["page_save_s"] for r in shell])
    print("            by process (medians, shell - bare): " + ", ".join(
        f"{name} {diff:+.1f} MiB" for name, diff in by_process_difference(shell, bare)))
    print(f"  quit      shell close->exit {s_quit:.3f} s (the bare program's, with no handshake: {b_quit:.3f} s)")
    print(f"            the page: quit event->acknowledgment {flush:.3f} s, of which the draft save {save:.3f} s")
    print(f"            latency - the page's part {over:.3f} s, latency / the page's part {s_quit / flush:.2f}; "
          f"latency - the draft save {over_save:.3f} s, latency / the draft save {s_quit / save:.1f}")
    print(f"            the shell's part: close->event in the page {to_event:.3f} s, acknowledgment->exit "
          f"{ack_to_exit:.3f} s (the shell logged it after {ack_seen:.3f} s)")
    return {
        "startup": {"shell_s": s_start, "bare_s": b_start, "ratio": start_ratio, "paired_ratio": pair_ratio,
                    "target_ratio": TIME_TARGET},
        "cpu_to_ready": {"shell_s": s_cpu, "bare_s": b_cpu, "ratio": s_cpu / b_cpu,
                         "shell_program_s": s_own, "bare_program_s": b_own},
        "memory": {"shell_mib": s_mem, "bare_mib": b_mem, "difference_mib": mem_diff, "paired_difference_mib": pair_mem,
                   "target_difference_mib": MEMORY_TARGET_MIB},
        "quit": {"shell_s": s_quit, "page_flush_s": flush, "page_save_s": save,
                 "latency_minus_flush_s": over, "ratio_to_flush": s_quit / flush,
                 "latency_minus_save_s": over_save, "ratio_to_save": s_quit / save,
                 "close_to_event_s": to_event, "ack_to_exit_s": ack_to_exit, "ack_to_shell_log_s": ack_seen,
                 "bare_close_to_exit_s": b_quit},
        "load_average": loads,
    }


# ------------------------------------------------------------------ main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--config", default=os.path.join(SOURCE_DIR, "build", "dev", "dev-config.json"))
    ap.add_argument("--runs", type=int, default=7, help="measured runs of each program (default 7)")
    ap.add_argument("--warmup", type=int, default=1, help="unmeasured runs of each first (default 1)")
    ap.add_argument("--settle", type=float, default=4.0, help="seconds after ready before memory is read")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--shell", help="the shell program to measure (default: the dev build's)")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")

    os.environ["NIBWRIGHT_DEV_CONFIG"] = os.path.abspath(args.config)
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
    import harness

    try:
        cfg = harness.load_config()
    except RuntimeError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    print(f"bench: {args.shell or cfg['binary']} against bare_webview, {args.runs} runs each, "
          f"{os.cpu_count()} CPUs, {platform.platform()}", flush=True)
    results = []
    try:
        with harness.Session(name="bench", draft=DRAFT,
                             artifacts_dir=os.path.join(cfg["build_dir"], "bench-artifacts")) as s:
            bench = Bench(s, harness, args)
            try:
                loads = bench.run_all(results)
            finally:
                bench.xclose.release()
    except (CouldNotMeasure, AssertionError, RuntimeError, OSError) as e:
        print(f"bench: could not measure: {e}", file=sys.stderr)
        return 1
    summary = summarise(results, loads)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": summary, "runs": results}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
