"""What a writer feels: the work right after start-up on a quiet page and
with a focused editor, how fast a key reaches the page, how long the app is
gone after a crash or an outage, and the shell's longest stalls by cause.
run.py runs it after its own rounds, in the same session (bench/README.md).

Keys are real key events through the X server (XTEST), sent from this
process so the moment of sending is known; the page (webapp/typing.html,
shown at the app's root address for this part) keeps, on the same wall
clock (CLOCK_REALTIME: performance.timeOrigin + performance.now() there,
time.time() here), when its keydown handler ran and when the next animation
frame came."""
import ctypes
import ctypes.util
import os
import re
import signal
import statistics
import subprocess
import time

from measure import (CouldNotMeasure, cpu_delta, load_average, process_tree, tree_cpu_fine, tree_memory,
                     wait_exit, wait_gone)
from stall import read_probe

TYPING_PAGE = "typing.html"
QUIET_WINDOW = 10.0      # seconds over which CPU is taken, quiet and focused alike
SETTLE = 4.0             # seconds before memory is read
PACE_S = 0.3             # a writer's pace: 200 characters a minute
BURST_S = 0.025          # a fast burst: 40 characters a second
DOWNLOAD = {"size": 40_000_000, "rate": 1_500_000}  # about 27 s, while keys are typed
SAVE_TITLE = "Save File"
LETTERS = "etaoinshrdlucmfwypvbgk"
STALL_GOAL_MS = 16.0
CRASH_TARGET_S = 1.5
SAME_PATH_QUIET_CPU = 1.2
SAME_PATH_QUIET_PSS = 1.05
LATENCY_RATIO = 1.05
RETRY_STEPS = (2, 4, 8, 16, 32, 60)   # the healing's schedule (the waits are up to half shorter)
OUR_SPANS = ("posted", "timer", "window-event", "navigation", "healing", "page-call", "spelling")


# ------------------------------------------------------------------ XTEST

class XInput:
    """Real key presses and clicks through the X server's XTEST extension."""

    def __init__(self, display, xauthority):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.t = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_ulong]
        saved = os.environ.get("XAUTHORITY")
        os.environ["XAUTHORITY"] = xauthority
        try:
            self.dpy = self.x.XOpenDisplay(display.encode())
        finally:
            if saved is None:
                os.environ.pop("XAUTHORITY", None)
            else:
                os.environ["XAUTHORITY"] = saved
        if not self.dpy:
            raise CouldNotMeasure(f"cannot open the display {display}")
        self.codes = {}

    def code(self, name):
        if name not in self.codes:
            code = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(name.encode()))
            if not code:
                raise CouldNotMeasure(f"no key for {name!r}")
            self.codes[name] = code
        return self.codes[name]

    def key(self, name):
        """Press and release; the wall-clock time just before the press."""
        code = self.code(name)
        t = time.time()
        self.t.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.t.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x.XSync(self.dpy, 0)
        return t

    def click(self, x, y):
        self.t.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        self.x.XSync(self.dpy, 0)
        time.sleep(0.05)
        self.t.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self.t.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.x.XSync(self.dpy, 0)

    def release(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None


# ------------------------------------------------------------------ figures

def pct(values, p):
    values = sorted(v for v in values if v is not None)
    if not values:
        return float("nan")
    k = (len(values) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def fmt(v, width=8, digits=2):
    return f"{'-':>{width}}" if v is None or v != v else f"{v:>{width}.{digits}f}"


def stall_causes(probe, pid, start, end):
    """The longest stall of the loop in [start, end] and what it was spent on:
    (length ms, ours ms, drawing ms, the rest ms, [our spans' names])."""
    entry = probe.get(pid, {})
    stalls = [(t - length, t) for t, length in entry.get("stalls", []) if t >= start and t - length <= end]
    if not stalls:
        return (0.0, 0.0, 0.0, 0.0, [])
    a, b = max(stalls, key=lambda s: s[1] - s[0])
    names = set()
    ours, drawing = [], []
    for what, s0, s1 in entry.get("spans", []):
        lo, hi = max(a, s0), min(b, s1)
        if hi <= lo:
            continue
        (drawing if what == "drawing" else ours).append((lo, hi))
        if what != "drawing":
            names.add(what)
    total = (b - a) * 1000
    ours_ms, drawing_ms = union(ours) * 1000, union(drawing) * 1000
    return (total, ours_ms, drawing_ms, max(0.0, total - ours_ms - drawing_ms), sorted(names))


def union(spans):
    """The length of the union of (start, end) spans (nested spans are each recorded)."""
    total, end = 0.0, None
    for s0, s1 in sorted(spans):
        if end is None or s0 > end:
            total += s1 - s0
            end = s1
        elif s1 > end:
            total += s1 - end
            end = s1
    return total


def longest_ours(probe, pid, start, end):
    """The longest span of our own code in [start, end] (ms) and its name."""
    spans = [(s1 - s0, what) for what, s0, s1 in probe.get(pid, {}).get("spans", [])
             if what != "drawing" and s1 >= start and s0 <= end]
    if not spans:
        return 0.0, ""
    length, what = max(spans)
    return length * 1000, what


# ------------------------------------------------------------------ the typing runs

class Feel:
    def __init__(self, bench, harness, args):
        self.b = bench
        self.s = bench.s
        self.h = harness
        self.args = args
        self.x = XInput(self.s.display, self.s.env["XAUTHORITY"])
        self.peers = bench.peers
        self.runs = []           # one dict per program per round
        self.recovery = {}

    def release(self):
        self.x.release()

    def view_origin(self, wid, ready):
        """The page's viewport on the screen: the window's bottom-left, less
        the viewport's height (a menu bar sits above it)."""
        g = self.s.geometry(wid)
        return g.x, g.y + g.height - int(ready["scratch"]["view_height"])

    def keys_report(self, mark, timeout=30):
        """The page's report of its keys, and when the devserver took it."""
        def found():
            got = [e for e in self.s.records("report", after=mark) if e["data"].get("event") == "keys"]
            return got[0] if got else None
        entry = self.h.wait_for(found, timeout, "the page's report of its keys")
        return entry["data"], entry["time"]

    def type_series(self, n, gap):
        sent = []
        for i in range(n):
            sent.append(self.x.key(LETTERS[i % len(LETTERS)]))
            time.sleep(gap)
        time.sleep(0.3)
        mark = self.s.mark()
        self.x.key("F4")
        got, received = self.keys_report(mark)
        keys = got["keys"]
        if len(keys) != n:
            raise CouldNotMeasure(f"the page saw {len(keys)} of {n} keys")
        down = [(k["down"] / 1000.0 - t) * 1000 for k, t in zip(keys, sent)]
        frame = [((k["frame"] / 1000.0) - t) * 1000 if k.get("frame") else None for k, t in zip(keys, sent)]
        return {"down_ms": down, "frame_ms": frame, "sent": sent, "clock_ms": (received - got["clock"] / 1000.0) * 1000}

    def answer_save_dialog(self, path):
        """The shell asks where to save a download the user started: typed
        path and Return, as a person answers."""
        def dialogs():
            out = self.s._run(["xdotool", "search", "--onlyvisible", "--name", f"^{SAVE_TITLE}$"], check=False).stdout
            return [int(w) for w in out.split() if w.isdigit()]
        box = self.h.wait_for(lambda: (dialogs() or [None])[0], 30, "the save dialog")
        self.s.focus(box)
        self.s.key("ctrl+a")
        self.s._run(["xdotool", "type", "--delay", "10", path])
        deadline = time.monotonic() + 30
        while box in dialogs():
            if time.monotonic() > deadline:
                raise CouldNotMeasure("the save dialog never took the name")
            try:
                self.s.key("Return", window=box)
            except AssertionError:
                # It took the name between the look and the key: done.
                if box in dialogs():
                    raise
                break
            time.sleep(0.5)

    def run(self, kind, index):
        b, s = self.b, self.s
        base, env = b.fresh_env(kind)
        from run import PEER_ENV, RUN_MARKER
        env.update(PEER_ENV.get(kind, {}))
        probe = None
        if kind == "shell":
            probe = os.path.join(base, "stall-probe.txt")
            env["KILN_STALL_PROBE"] = probe
            env.update(self.args.shell_env or {})
        marker = f"{RUN_MARKER}={env[RUN_MARKER]}".encode()
        binary, argv = b.command(kind, base)
        mark = s.mark()
        prog = s.launch(binary=binary, args=argv, extra_env=env, name=f"{kind}-typing")
        r = {"kind": kind, "round": index}
        try:
            page = b.wait_page(mark, prog.proc, kind)
            t_ready = time.monotonic()
            cpu0 = tree_cpu_fine(prog.pid, marker)
            ready = page["ready"]["data"]
            r["clock_grain_ms"] = ready.get("grain")
            r["ready_clock_ms"] = (page["ready"]["time"] - ready["clock"] / 1000.0) * 1000
            wid = b.find_window(kind, prog.pid)
            s.focus(wid)
            # Quiet: the page shown, nothing focused in it, no timers.
            time.sleep(max(0.0, t_ready + SETTLE - time.monotonic()))
            r["quiet_pss_kib"], r["quiet_pss_parts"] = tree_memory(prog.pid, marker)
            r["quiet_anon_kib"], r["quiet_anon_parts"] = tree_memory(prog.pid, marker, field="Anon")
            time.sleep(max(0.0, t_ready + QUIET_WINDOW - time.monotonic()))
            cpu1 = tree_cpu_fine(prog.pid, marker)
            r["quiet_cpu_s"], r["quiet_cpu_parts"] = cpu_delta(cpu0, cpu1)
            # The writer clicks into the field: the caret blinks, spelling may load.
            ox, oy = self.view_origin(wid, ready)
            t_focus = time.monotonic()
            self.x.click(ox + ready["scratch"]["x"], oy + ready["scratch"]["y"])
            time.sleep(max(0.0, t_focus + SETTLE - time.monotonic()))
            r["focused_pss_kib"], r["focused_pss_parts"] = tree_memory(prog.pid, marker)
            r["focused_anon_kib"], r["focused_anon_parts"] = tree_memory(prog.pid, marker, field="Anon")
            time.sleep(max(0.0, t_focus + QUIET_WINDOW - time.monotonic()))
            cpu2 = tree_cpu_fine(prog.pid, marker)
            r["focused_cpu_s"], r["focused_cpu_parts"] = cpu_delta(cpu1, cpu2)
            # Keys, at a writer's pace and in a burst.
            t_keys = time.monotonic()
            r["pace"] = self.type_series(self.args.keys, PACE_S)
            r["burst"] = self.type_series(self.args.keys, BURST_S)
            t_keys_end = time.monotonic()
            # The same with a download running (the shell's bar shows it).
            target = os.path.join(base, "typing.bin")
            before = s.mark()
            self.x.key("F2")
            if kind == "shell":
                self.answer_save_dialog(target)
                s.focus(wid)
            s.wait_record("download", after=before, timeout=30)
            time.sleep(1.0)
            t_dl = time.monotonic()
            r["pace_dl"] = self.type_series(self.args.keys, PACE_S)
            r["burst_dl"] = self.type_series(self.args.keys, BURST_S)
            t_dl_end = time.monotonic()
            # Let the download end before closing: a program may ask about it.
            self.h.wait_for(lambda: any(os.path.isfile(p) and os.path.getsize(p) == DOWNLOAD["size"]
                                        for p in self.download_paths(base, target)), 90, "the download")
            if probe:
                p = read_probe(probe)
                shown = p.get(prog.pid, {}).get("marks", {}).get("shown", [t_ready])[0]
                r["stall_after_shown"] = stall_causes(p, prog.pid, shown, time.monotonic())
                r["stall_keys"] = stall_causes(p, prog.pid, t_keys, t_keys_end)
                r["stall_keys_dl"] = stall_causes(p, prog.pid, t_dl, t_dl_end)
                r["longest_ours"] = longest_ours(p, prog.pid, shown, time.monotonic())
                spell = [(s1 - s0) * 1000 for what, s0, s1 in p.get(prog.pid, {}).get("spans", []) if what == "spelling"]
                r["spelling_ms"] = max(spell) if spell else None
            tree = process_tree(prog.pid, marker)
            t_close, _ = b.xclose.close(wid)
            ended = wait_exit(prog.proc, 60)
            if ended is None:
                raise CouldNotMeasure(f"{kind} did not exit within 60 s of a close request")
            wait_gone(tree, marker)
            return r
        finally:
            if prog.running():
                self.h._stop(prog.proc, signal.SIGKILL, grace=5)

    def download_paths(self, base, target):
        home = os.path.join(base, "home")
        return [target, os.path.join(home, "Downloads", "typing.bin"), os.path.join(home, "typing.bin")]

    def typing_rounds(self):
        s = self.s
        s.start_devserver("--index", TYPING_PAGE)
        try:
            for i in range(self.args.feel_runs):
                order = self.peers[i % len(self.peers):] + self.peers[:i % len(self.peers)]
                for kind in order:
                    r = self.run(kind, i)
                    self.runs.append(r)
                    print(f"feel: round {i + 1} {kind:<9} quiet CPU {r['quiet_cpu_s']:.3f} s, PSS "
                          f"{r['quiet_pss_kib'] / 1024:.1f} MiB; focused CPU {r['focused_cpu_s']:.3f} s, PSS "
                          f"{r['focused_pss_kib'] / 1024:.1f} MiB; key->keydown p50 {pct(r['pace']['down_ms'], 50):.1f} "
                          f"p99 {pct(r['pace']['down_ms'] + r['burst']['down_ms'], 99):.1f} ms", flush=True)
        finally:
            s.start_devserver()

    # ---------------------------------------------------------- recovery
    def recovery_runs(self):
        s, b = self.s, self.b
        out = {"crash_s": [], "outage": {}, "network": None}
        base, env = b.fresh_env("shell-recovery")
        prog = s.launch(binary=b.shell_binary, extra_env=env, name="shell-recovery")
        try:
            wid = s.wait_window()
            s.wait_ready(after=prog.mark)
            time.sleep(2)
            # kill -9 of the page's process: three, the most the healing
            # reloads in a minute.
            for _ in range(3):
                mark = s.mark()
                pids = self.h.wait_for(s.web_process_pids, 30, "the page's process")
                t = time.time()
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
                s.wait_ready(after=mark, timeout=60)
                out["crash_s"].append(ready_time(s, t) - t)
                time.sleep(1)
            outages = [10] + ([180] if self.args.long_outage else [])
            for outage in outages:
                out["outage"][outage] = self.outage(wid, outage)
            if self.private_network():
                out["network"] = self.network_back(wid)
            s.close(wid)
            prog.wait(60)
        finally:
            if prog.running():
                self.h._stop(prog.proc, signal.SIGKILL, grace=5)
        self.recovery = out

    def reload_offline(self, wid):
        """Ctrl+R with the server away: the page saves (or cannot), then the
        shell's own page comes."""
        self.s.key("ctrl+r", window=wid)
        # The page's save fails at once without its server; the shell's page
        # follows within a second or two.
        time.sleep(4)

    def outage(self, wid, seconds):
        s = self.s
        s.stop_devserver()
        t_down = time.time()
        self.reload_offline(wid)
        time.sleep(max(0.0, t_down + seconds - time.time()))
        s.start_devserver()
        t_back = time.time()
        self.h.wait_for(lambda: ready_time(s, t_back, missing=None), 240, "the page back")
        return {"back_to_ready_s": ready_time(s, t_back) - t_back, "bound_s": step_bound(seconds)}

    def private_network(self):
        try:
            return os.geteuid() == 0 and os.stat("/proc/self/ns/net").st_ino != os.stat("/proc/1/ns/net").st_ino
        except OSError:
            return False

    def network_back(self, wid):
        """The network goes (the default route, in this private network
        namespace) with the server, and comes back: GNetworkMonitor's
        network-changed, then the page."""
        s = self.s
        route = subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True).stdout.strip()
        if not route:
            return None
        s.stop_devserver()
        subprocess.run(["ip", "route", "del", "default"], check=True)
        try:
            self.reload_offline(wid)
            # Past the first few attempts: the next one is seconds away.
            time.sleep(15)
            s.start_devserver()
        finally:
            subprocess.run(["ip", "route", "replace", *route.split()], check=True)
        t_net = time.time()
        self.h.wait_for(lambda: ready_time(s, t_net, missing=None), 240, "the page back")
        said = "the network changed" in s.read_log()
        return {"back_to_ready_s": ready_time(s, t_net) - t_net, "by_network_changed": said}

    # ---------------------------------------------------------- printing
    def summarise(self, same):
        runs = self.runs
        by = {p: [r for r in runs if r["kind"] == p] for p in self.peers}
        out = {}
        print()
        print(f"a writer's figures, {self.args.feel_runs} rounds (load average {load_average()}); "
              f"quiet: {TYPING_PAGE} with nothing focused, no polling; focused: after a click into its field")
        print(f"  {'figure':<36}" + "".join(f"{p:>14}" for p in self.peers))

        def row(label, fn, digits=3):
            vals = {p: fn(by[p]) for p in self.peers}
            print(f"  {label:<36}" + "".join(fmt(vals[p], 14, digits) for p in self.peers))
            return vals

        out["quiet_cpu_s"] = row("quiet: CPU in 10 s after ready (s)", lambda rs: med([r["quiet_cpu_s"] for r in rs]))
        out["quiet_pss_mib"] = row("quiet: PSS (MiB)", lambda rs: med([r["quiet_pss_kib"] / 1024 for r in rs]), 1)
        out["quiet_anon_mib"] = row("quiet: PSS less file pages (MiB)",
                                    lambda rs: med([r["quiet_anon_kib"] / 1024 for r in rs]), 1)
        out["focused_cpu_s"] = row("focused: CPU in 10 s (s)", lambda rs: med([r["focused_cpu_s"] for r in rs]))
        out["focused_pss_mib"] = row("focused: PSS (MiB)", lambda rs: med([r["focused_pss_kib"] / 1024 for r in rs]), 1)
        out["focused_anon_mib"] = row("focused: PSS less file pages (MiB)",
                                      lambda rs: med([r["focused_anon_kib"] / 1024 for r in rs]), 1)
        lat = {}
        for series, label in (("pace", "writer's pace"), ("burst", "burst"), ("pace_dl", "pace, downloading"),
                              ("burst_dl", "burst, downloading")):
            for what in ("down_ms", "frame_ms"):
                name = "keydown" if what == "down_ms" else "next frame"
                for p_ in (50, 95, 99, 100):
                    key = f"{series}.{what}.p{p_}"
                    lat[key] = row(f"key->{name} {label} {'max' if p_ == 100 else f'p{p_}'} (ms)",
                                   lambda rs: pct([v for r in rs for v in r[series][what]], p_), 1)
        out["latency"] = lat
        out["clock_ms"] = row("clock check: server - page (ms)",
                              lambda rs: min([r["ready_clock_ms"] for r in rs] +
                                             [r[k]["clock_ms"] for r in rs for k in ("pace", "burst")]), 1)
        out["grain_ms"] = row("the page clock's resolution (ms)", lambda rs: med([r.get("clock_grain_ms") for r in rs]), 3)
        print("  (the clock check is a report's arrival at the devserver less the page's time of sending it:"
              " at or just above 0 when the two clocks agree; a page clock that counts in whole milliseconds puts"
              " each key up to that much early, alike for every program on it)")

        print()
        print("quiet and focused CPU by process, medians (s):")
        for p in self.peers:
            for phase in ("quiet", "focused"):
                names = sorted({n for r in by[p] for n in r[f"{phase}_cpu_parts"]})
                print(f"  {p:<10} {phase:<8} " + ", ".join(
                    f"{n} {med([r[f'{phase}_cpu_parts'].get(n, 0.0) for r in by[p]]):.3f}" for n in names))

        shell = by["shell"]
        if shell and shell[0].get("stall_after_shown"):
            print()
            print("the shell's longest main-loop stalls (ms; split: our own code / GTK drawing / the rest, WebKit's "
                  "and GTK's other work):")
            for key, label in (("stall_after_shown", "after the window is shown"), ("stall_keys", "while typing"),
                               ("stall_keys_dl", "while typing, downloading")):
                worst = max((r[key] for r in shell), key=lambda v: v[0])
                print(f"  {label:<28} {worst[0]:6.1f}  ours {worst[1]:5.1f} {'(' + ', '.join(worst[4]) + ')' if worst[4] else ''}"
                      f"  drawing {worst[2]:5.1f}  rest {worst[3]:5.1f}")
            ours = max((r["longest_ours"] for r in shell), key=lambda v: v[0])
            print(f"  the longest stretch of our own code after the window is shown: {ours[0]:.1f} ms ({ours[1] or '-'}),"
                  f" goal under {STALL_GOAL_MS:.0f} ms")
            spell = [r["spelling_ms"] for r in shell if r.get("spelling_ms")]
            if spell:
                print(f"  WebKit loading the spelling dictionary (asked for by us, once the writer paused): "
                      f"{med(spell):.1f} ms median, {max(spell):.1f} ms longest")
            out["stalls"] = {k: max((r[k] for r in shell), key=lambda v: v[0]) for k in
                             ("stall_after_shown", "stall_keys", "stall_keys_dl")}
            out["longest_ours"] = ours

        print()
        print(f"targets (like for like: {same})")

        def line(what, value, target, met, unit="x"):
            state = "-" if value is None or value != value else ("met" if met else "MISSED")
            print(f"  {what:<62} {fmt(value, 7, 2)}{unit}  target {target}: {state}")

        def paired(key, peer):
            rounds = sorted({r["round"] for r in runs})
            vals = []
            for i in rounds:
                a = [r for r in by["shell"] if r["round"] == i]
                c = [r for r in by[peer] if r["round"] == i]
                if a and c and c[0][key]:
                    vals.append(a[0][key] / c[0][key])
            return med(vals)

        q_cpu, q_pss = paired("quiet_cpu_s", same), paired("quiet_pss_kib", same)
        line(f"quiet page: CPU 10 s after ready, shell / {same}", q_cpu, f"<= {SAME_PATH_QUIET_CPU}", q_cpu <= SAME_PATH_QUIET_CPU)
        line(f"quiet page: PSS, shell / {same}", q_pss, f"<= {SAME_PATH_QUIET_PSS}", q_pss <= SAME_PATH_QUIET_PSS)
        q_anon = paired("quiet_anon_kib", same)
        line(f"quiet page: PSS less file pages, shell / {same}", q_anon, f"<= {SAME_PATH_QUIET_PSS}",
             q_anon <= SAME_PATH_QUIET_PSS)
        f_cpu, f_pss = paired("focused_cpu_s", same), paired("focused_pss_kib", same)
        line(f"focused editor: CPU 10 s, shell / {same} (spelling loads)", f_cpu, "(shown)", True)
        line(f"focused editor: PSS, shell / {same} (spelling loads)", f_pss, "(shown)", True)
        for series in ("pace", "burst", "pace_dl", "burst_dl"):
            s99 = lat[f"{series}.down_ms.p99"]
            ratio = s99["shell"] / s99[same] if s99.get(same) else float("nan")
            line(f"key->keydown p99 ({series}), shell / {same}", ratio, f"<= {LATENCY_RATIO}", ratio <= LATENCY_RATIO)
            if "chromium" in s99:
                line(f"key->keydown p99 ({series}), shell / chromium", s99["shell"] / s99["chromium"], "(shown)", True)
        share = med([lat[f"{sr}.down_ms.p50"]["shell"] - lat[f"{sr}.down_ms.p50"][same]
                     for sr in ("pace", "burst")])
        line(f"key->keydown p50, shell - {same} (ms): the shell's share", share, "< 1 ms", share < 1.0, unit="")
        out["paired"] = {"quiet_cpu": q_cpu, "quiet_pss": q_pss, "focused_cpu": f_cpu, "focused_pss": f_pss,
                         "share_ms": share}

        rec = self.recovery
        if rec:
            print()
            crash = [c for c in rec["crash_s"] if c]
            print(f"recovery (shell): kill -9 of the page's process -> page ready: "
                  f"{', '.join(f'{c:.2f}' for c in crash)} s (target < {CRASH_TARGET_S} s: "
                  f"{'met' if crash and max(crash) < CRASH_TARGET_S else 'MISSED'})")
            for outage, r in rec["outage"].items():
                print(f"  server away {outage} s, back -> page ready: {r['back_to_ready_s']:.2f} s (the retry schedule's "
                      f"step then: {r['bound_s']} s: {'within' if r['back_to_ready_s'] <= r['bound_s'] else 'OVER'})")
            if not self.args.long_outage:
                print("  (a 3-minute outage: --long-outage, about 3.5 minutes more)")
            if rec["network"]:
                n = rec["network"]
                print(f"  network back (default route restored in this network namespace, GNetworkMonitor's "
                      f"network-changed) -> page ready: {n['back_to_ready_s']:.2f} s"
                      f"{'' if n['by_network_changed'] else ' (not by network-changed: a scheduled retry came first)'}")
            else:
                print("  network back: not measured (needs root in a private network namespace: "
                      "/work/bin/nsrun NAME python3 bench/run.py ...)")
            out["recovery"] = rec
        return out


def ready_time(s, after_wall, missing=CouldNotMeasure):
    """When the devserver took the page's first ready report after a moment
    of the wall clock."""
    got = [e["time"] for e in s.records("report") if e["data"].get("event") == "ready" and e["time"] >= after_wall]
    if not got:
        if missing is None:
            return None
        raise missing("no ready report")
    return got[0]


def step_bound(outage):
    """The longest the healing waits between attempts once the server has
    been away `outage` seconds: the step in force then (each wait is at
    least half its step, so the sum of halves bounds how far it got)."""
    elapsed = 0.0
    for step in RETRY_STEPS + (60,) * 100:
        if elapsed + step / 2 > outage:
            return step
        elapsed += step / 2
    return 60
