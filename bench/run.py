#!/usr/bin/env python3
"""The shell against its peers showing the same page.

    python3 bench/run.py [--config build/dev/dev-config.json] [--runs 7]

Under one X server and devserver of its own (the end-to-end harness's
Session), it starts, in turn and in a rotating order, the shell, the bare
WebKitGTK program (bench/bare_webview) on WebKit's default rendering path, the
bare program with hardware acceleration off, and Chromium in app mode (skipped
with a note where /usr/bin/chromium is missing), each time with fresh HOME and
XDG folders, and measures:

  start-up  exec to the page's first script (its first report, as the
            devserver recorded it), exec to the devserver's record of the
            first request for the page, and exec to the page's "ready";
  memory    PSS of the whole process tree (the program, its web, network and
            GPU processes and whatever sits between them), from
            /proc/<pid>/smaps_rollup, a few seconds after ready, and the same
            less the pages of files (libraries), which other programs mapping
            the same libraries at the same time do not move;
  idle CPU  user + system time of the whole tree in the 10 s after ready;
  quit      (shell) a close request (WM_DELETE_WINDOW) to the process's exit
            with a page that saves and acknowledges, set against the page's own
            part (the quit event's arrival to its acknowledgment) and its draft
            save; the peers' close-to-exit is printed beside it as the floor of
            tearing down.

Each program's window gets the keyboard focus once the page is ready, as a
writer's window has it (the caret blinks, which costs CPU time on some
rendering paths).

It prints every run, one table of the shell's ratios to each peer (medians of
the ratios within each round), the raw medians, the rendering path each took
and the targets. It is not a test: it never fails on numbers, only when it
could not measure (exit 1).
"""
import argparse
import base64
import hashlib
import json
import math
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from feel import Feel  # noqa: E402
from measure import (BARE_TITLE, ENDED_CHILDREN, CouldNotMeasure, XClose, bare_command, cpu_delta,  # noqa: E402
                     describe_rendering, gl_path, harness, load_average, load_config, main_loop_stall_ms,
                     probe_span_ms, process_tree, rendering, tree_cpu, tree_memory, wait_exit, wait_gone)

CHROMIUM = "/usr/bin/chromium"
DRAFT = "The lantern road forks at the mill.\n" * 40
PROCESS_TIMEOUT = 60
IDLE_WINDOW = 10.0         # seconds after ready over which idle CPU is taken
RUN_MARKER = "NW_BENCH_RUN"
FETCH_HELPER = "kiln-fetch"  # the update check's download helper, a process of its own

PEERS = ("shell", "bare", "bare-nogl", "chromium")
# More peers for --peers: the bare program with one of WebKit's own switches.
PEER_ENV = {"bare-nocomp": {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"},
            "bare-nodmabuf": {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}}
LABELS = {"shell": "shell", "bare": "bare program", "bare-nogl": "bare, GL off", "chromium": "Chromium app",
          "bare-nocomp": "bare, no compos.", "bare-nodmabuf": "bare, no DMA-BUF"}

# Targets, for the printout only.
STARTUP_TARGET = 1.00          # exec to first script, shell / bare program on the same rendering path
SAME_PATH_MEMORY_MIB = 3.0     # shell tree PSS within this much of the bare program's on the same path
SAME_PATH_CPU = 1.05           # idle CPU, shell / bare program on the same path
SOFTWARE_GL_MEMORY = 0.76      # with software GL: shell PSS / bare program's on the default path
SOFTWARE_GL_CPU = 0.35         # with software GL: idle CPU, shell / bare program's on the default path
CHROMIUM_MEMORY = 0.66         # shell PSS / Chromium's

FIGURES = (  # key, label, unit, scale
    ("first_script_s", "exec -> first script", "s", 1.0),
    ("first_request_s", "exec -> first request", "s", 1.0),
    ("ready_s", "exec -> page ready", "s", 1.0),
    ("pss_kib", "PSS of the tree, idle", "MiB", 1 / 1024.0),
    ("anon_kib", "PSS less file pages", "MiB", 1 / 1024.0),
    ("idle_cpu_s", f"CPU in the {IDLE_WINDOW:g} s after ready", "s", 1.0),
    ("cpu_at_ready_s", "CPU to ready", "s", 1.0),
)


def spki_sha256(cert_path):
    """base64 SHA-256 of the certificate's public key, as Chromium takes it in
    --ignore-certificate-errors-spki-list."""
    pem = subprocess.run(["openssl", "x509", "-in", cert_path, "-noout", "-pubkey"], capture_output=True,
                         check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pem, capture_output=True,
                         check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


# ------------------------------------------------------------------ one run

class Bench:
    def __init__(self, session, harness, args):
        self.s = session
        self.h = harness
        self.args = args
        cfg = session.cfg
        self.shell_binary = args.shell or cfg["binary"]
        self.bare_binary, self.bare_args = bare_command(cfg)
        for b in (self.shell_binary, self.bare_binary):
            if not os.access(b, os.X_OK):
                raise CouldNotMeasure(f"no program at {b}: build the dev tree first")
        self.peers = [p for p in (["shell"] + args.peers if args.peers else PEERS)
                      if p != "chromium" or not args.no_chromium]
        if "chromium" in self.peers and not os.access(CHROMIUM, os.X_OK):
            print(f"bench: no {CHROMIUM}; Chromium is left out (make bench installs it: "
                  "tools/install-deps tools/bench-packages.txt)", flush=True)
            self.peers.remove("chromium")
        self.spki = spki_sha256(cfg["tls_cert"]) if "chromium" in self.peers else None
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
        env[RUN_MARKER] = f"{self.s.session_id}-{self.count}"
        return base, env

    def command(self, kind, base):
        cfg = self.s.cfg
        if kind == "shell":
            return self.shell_binary, []
        if kind == "bare" or kind in PEER_ENV:
            return self.bare_binary, self.bare_args
        if kind == "bare-nogl":
            return self.bare_binary, self.bare_args + ["--no-gl"]
        argv = [f"--user-data-dir={os.path.join(base, 'profile')}", f"--app={cfg['app_url']}",
                f"--ignore-certificate-errors-spki-list={self.spki}", "--window-size=1280,832",
                "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                # This machine's network is closed: no calls home.
                "--disable-background-networking", "--disable-component-update", "--disable-sync"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        return CHROMIUM, argv

    def find_window(self, kind, pid, timeout=PROCESS_TIMEOUT):
        """The program's visible window: by its title, or Chromium's by its
        process (its title is the page's)."""
        if kind == "chromium":
            how, what = ["--pid", str(pid)], f"a visible window of process {pid}"
        else:
            title = self.s.product if kind == "shell" else BARE_TITLE
            how, what = ["--name", f"^{re.escape(title)}$"], f"a visible window titled {title!r}"

        def found():
            out = self.s._run(["xdotool", "search", "--onlyvisible", *how], check=False).stdout.split()
            return int(out[-1]) if out else None
        return self.h.wait_for(found, timeout, what)

    def wait_page(self, after, proc, name):
        """The devserver's records of the page's first request, first script
        and ready report after `after`."""
        deadline = time.monotonic() + PROCESS_TIMEOUT
        while time.monotonic() < deadline:
            got = {}
            for entry in self.s.records(None, after):
                if entry["kind"] == "page":
                    got.setdefault("request", entry)
                elif entry["kind"] == "report":
                    event = entry.get("data", {}).get("event")
                    if event == "script-started":
                        got.setdefault("script", entry)
                    elif event == "ready":
                        got.setdefault("ready", entry)
            if len(got) == 3:
                return got
            if proc.poll() is not None:
                raise CouldNotMeasure(f"{name} ended with {proc.returncode} before the page was ready")
            time.sleep(0.005)
        raise CouldNotMeasure(f"{name}: the page did not report ready within {PROCESS_TIMEOUT} s")

    def run(self, kind):
        base, env = self.fresh_env(kind)
        env.update(PEER_ENV.get(kind, {}))
        if kind == "shell":
            # The dev build's stall probe: the event loop's stalls, and marks.
            env["KILN_STALL_PROBE"] = os.path.join(base, "stall-probe.txt")
        marker = f"{RUN_MARKER}={env[RUN_MARKER]}".encode()
        binary, argv = self.command(kind, base)
        mark = self.s.mark()
        t_exec = time.time()
        prog = self.s.launch(binary=binary, args=argv, extra_env=env, name=kind)
        result = {"kind": kind}
        try:
            page = self.wait_page(mark, prog.proc, kind)
            t_ready = time.monotonic()
            cpu_ready = tree_cpu(prog.pid, marker)
            result["cpu_at_ready_s"] = cpu_ready[0]
            result["own_cpu_at_ready_s"] = cpu_ready[1].get("program", 0.0)
            result["first_request_s"] = page["request"]["time"] - t_exec
            result["first_script_s"] = page["script"]["time"] - t_exec
            result["ready_s"] = page["ready"]["time"] - t_exec
            # A writer's window has the keyboard focus (and so a blinking
            # caret): give it to each alike, whatever the program did itself.
            wid = self.find_window(kind, prog.pid)
            self.s.focus(wid)
            time.sleep(max(0.0, t_ready + self.args.settle - time.monotonic()))
            result["pss_kib"], result["pss_parts"] = tree_memory(prog.pid, marker)
            result["anon_kib"] = tree_memory(prog.pid, marker, field="Anon")[0]
            result["rendering"] = rendering(prog.pid, marker)
            time.sleep(max(0.0, t_ready + IDLE_WINDOW - time.monotonic()))
            cpu_idle_end = tree_cpu(prog.pid, marker)
            result["idle_cpu_s"], result["idle_cpu_parts"] = cpu_delta(cpu_ready, cpu_idle_end)
            if kind == "shell":
                # The update check's helper, from exec to the end of the idle
                # time: while it runs, and once the shell has reaped it.
                result["update_check_cpu_s"] = (cpu_idle_end[1].get(ENDED_CHILDREN, 0.0)
                                                + cpu_idle_end[1].get(FETCH_HELPER, 0.0))
            tree = process_tree(prog.pid, marker)
            if kind == "shell":
                probe = env["KILN_STALL_PROBE"]
                result["stall_ms"] = main_loop_stall_ms(probe, prog.pid, t_ready)
                result["rendering_choice_ms"] = probe_span_ms(probe, prog.pid, "rendering-probe", "rendering-chosen")
            self.quit(kind, prog, wid, env, result)
            wait_gone(tree, marker)
            return result
        finally:
            if prog.running():
                self.h._stop(prog.proc, signal.SIGKILL, grace=5)

    def quit(self, kind, prog, wid, env, result):
        """A close request as the close button sends it, to the exit."""
        before_close = self.s.mark()
        t_close, t_close_wall = self.xclose.close(wid)
        ended = wait_exit(prog.proc, PROCESS_TIMEOUT)
        if ended is None:
            raise CouldNotMeasure(f"{kind} did not exit within {PROCESS_TIMEOUT} s of a close request")
        if prog.proc.returncode != 0:
            raise CouldNotMeasure(f"{kind} exited with {prog.proc.returncode}:\n{prog.stderr()[-2000:]}")
        t_exit, t_exit_wall = ended
        result["quit_s"] = t_exit - t_close
        if kind != "shell":
            return
        acks = [e for e in self.s.records("report", before_close)
                if e["data"].get("event") == "ack-sent" and e["data"].get("kind") == "quit"]
        saves = self.s.records("draft-saved", before_close)
        flushed = self.s.reports("flushed", before_close, kind="quit")
        if not acks or not saves or not flushed or not flushed[0].get("saved"):
            raise CouldNotMeasure("the shell quit without the page saving and acknowledging")
        ack = acks[0]
        event_at = ack["data"]["event_at"] / 1000.0
        # The page's part: from the event's arrival in the page to its
        # acknowledgment (its last report reaching the server, after which it
        # navigates). The rest is the shell's: raising the event, and from the
        # acknowledgment to the process's end.
        result["page_flush_s"] = ack["time"] - event_at
        result["page_save_s"] = flushed[0]["save_ms"] / 1000.0
        result["to_event_s"] = event_at - t_close_wall
        result["ack_to_exit_s"] = t_exit_wall - ack["time"]
        # The shell logs one line when it takes the acknowledgment: the log
        # file's modification time marks that moment.
        log = os.path.join(env["XDG_DATA_HOME"], self.s.identifier, "logs", f"{self.s.product}.log")
        try:
            result["ack_seen_s"] = os.stat(log).st_mtime - ack["time"]
        except OSError:
            pass

    def run_all(self, rounds):
        """The warm-up runs, then the measured rounds (one run of each peer,
        in an order that rotates from round to round, so a drift in the
        machine's load falls on all alike); the load averages at the start and
        the end of the measured runs."""
        for _ in range(self.args.warmup):
            for kind in self.peers:
                self.run(kind)
        if self.args.warmup:
            print(f"bench: warmed up; load average {load_average()}", flush=True)
        loads = [load_average()]
        for i in range(self.args.runs):
            order = self.peers[i % len(self.peers):] + self.peers[:i % len(self.peers)]
            done = {}
            for kind in order:
                r = self.run(kind)
                done[kind] = r
                quit_text = f", close->exit {r['quit_s']:.3f} s" if "quit_s" in r else ""
                print(f"bench: round {i + 1} {kind:<9} script {r['first_script_s']:.3f} s, request "
                      f"{r['first_request_s']:.3f} s, ready {r['ready_s']:.3f} s, PSS {mib(r['pss_kib']):.1f} MiB, "
                      f"idle CPU {r['idle_cpu_s']:.2f} s{quit_text}", flush=True)
            rounds.append(done)
        loads.append(load_average())
        return loads


# ------------------------------------------------------------------ report

def median(values):
    values = [v for v in values if v is not None and not math.isnan(v)]
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def mib(kib):
    return kib / 1024.0


def fmt(value, width, digits=3):
    return f"{'-':>{width}}" if value is None or math.isnan(value) else f"{value:>{width}.{digits}f}"


def by_process_difference(shell, other):
    """Median PSS of each kind of process, shell minus the other program."""
    def medians(runs):
        names = {n for r in runs for n in r["pss_parts"]}
        return {n: median([mib(r["pss_parts"].get(n, 0)) for r in runs]) for n in names}
    s, b = medians(shell), medians(other)
    return sorted(((n, s.get(n, 0.0) - b.get(n, 0.0)) for n in set(s) | set(b)), key=lambda kv: -abs(kv[1]))


def summarise(rounds, loads, peers):
    runs = {p: [r[p] for r in rounds if p in r] for p in peers}
    others = [p for p in peers if p != "shell"]

    print()
    print(f"{'round':>5} {'program':<13} {'script s':>8} {'request s':>9} {'ready s':>7} {'PSS MiB':>8} "
          f"{'idle CPU s':>10} {'close->exit s':>13}   PSS by process (MiB)")
    for i, rnd in enumerate(rounds, 1):
        for p in peers:
            r = rnd[p]
            parts = ", ".join(f"{k} {mib(v):.1f}" for k, v in sorted(r["pss_parts"].items(), key=lambda kv: -kv[1]))
            print(f"{i:>5} {p:<13} {r['first_script_s']:>8.3f} {r['first_request_s']:>9.3f} {r['ready_s']:>7.3f} "
                  f"{mib(r['pss_kib']):>8.1f} {r['idle_cpu_s']:>10.2f} {fmt(r.get('quit_s'), 13)}   {parts}")

    # One table: the shell's figure over each peer's, the median of the
    # ratios within each round.
    paired = {}
    for key, _, _, _ in FIGURES:
        for p in others:
            paired[(key, p)] = median([ratio(r["shell"][key], r[p][key]) for r in rounds])
    print()
    print(f"shell / peer, medians of the ratios within each of {len(rounds)} rounds (load average {loads[0]} at "
          f"the start, {loads[1]} at the end)")
    print(f"  {'figure':<30}" + "".join(f"{'shell / ' + LABELS[p]:>26}" for p in others))
    for key, label, _, _ in FIGURES:
        print(f"  {label:<30}" + "".join(fmt(paired[(key, p)], 26) for p in others))

    raw = {p: {key: median([r[key] * scale for r in runs[p]]) for key, _, _, scale in FIGURES} for p in peers}
    print()
    print("medians")
    print(f"  {'figure':<34}" + "".join(f"{LABELS[p]:>18}" for p in peers))
    for key, label, unit, _ in FIGURES:
        print(f"  {label + ' (' + unit + ')':<34}" + "".join(fmt(raw[p][key], 18) for p in peers))

    print()
    print("rendering (GL drivers mapped and the threads that use them, last run of each):")
    gl_paths = {}
    for p in peers:
        gl_paths[p] = gl_path(runs[p][-1]["rendering"])
        print(f"  {LABELS[p]:<18} {describe_rendering(runs[p][-1]['rendering'])}")
    stalls = [r.get("stall_ms") for r in runs["shell"]]
    longest = max((s for s in stalls if s is not None), default=None)
    print(f"  longest main-loop stall of the shell from ready to the end of the idle time: "
          f"{'n/a (no stall probe: not a dev build)' if longest is None else f'{longest:.0f} ms'}")
    choice = [r.get("rendering_choice_ms") for r in runs["shell"]]
    choice = [c for c in choice if c is not None]
    if choice:
        print(f"  the shell's choice of rendering path took {median(choice):.3f} ms (median; longest "
              f"{max(choice):.3f} ms)")

    # The bare program on the shell's own path is the like-for-like peer.
    same = "bare" if gl_paths.get("shell") else next((p for p in ("bare-nogl", "bare-nocomp") if p in peers), "bare")
    print()
    print(f"targets (the shell took the {'GL' if same == 'bare' else 'no-GL'} path; like for like: "
          f"{LABELS[same]})")

    def line(what, value, target, met, unit="x"):
        state = "-" if value is None or math.isnan(value) else ("met" if met else "MISSED")
        print(f"  {what:<58} {fmt(value, 7)}{unit}  target {target}: {state}")

    line(f"exec -> first script, shell / {LABELS[same]}", paired[("first_script_s", same)],
         f"<= {STARTUP_TARGET:.2f}x", paired[("first_script_s", same)] <= STARTUP_TARGET)
    mem_diff = median([mib(r["shell"]["pss_kib"] - r[same]["pss_kib"]) for r in rounds])
    line(f"PSS, shell - {LABELS[same]} (MiB)", mem_diff, f"<= +{SAME_PATH_MEMORY_MIB:.0f} MiB",
         mem_diff <= SAME_PATH_MEMORY_MIB, unit="")
    line(f"idle CPU, shell / {LABELS[same]}", paired[("idle_cpu_s", same)], f"<= {SAME_PATH_CPU:.2f}x",
         paired[("idle_cpu_s", same)] <= SAME_PATH_CPU)
    if gl_paths.get("bare") and any(e["llvmpipe"] for e in runs["bare"][-1]["rendering"].values()):
        line("PSS, shell / bare program on the default path", paired[("pss_kib", "bare")],
             f"<= {SOFTWARE_GL_MEMORY:.2f}x (software GL)", paired[("pss_kib", "bare")] <= SOFTWARE_GL_MEMORY)
        line("idle CPU, shell / bare program on the default path", paired[("idle_cpu_s", "bare")],
             f"<= {SOFTWARE_GL_CPU:.2f}x (software GL)", paired[("idle_cpu_s", "bare")] <= SOFTWARE_GL_CPU)
    if "chromium" in peers:
        line("PSS, shell / Chromium app", paired[("pss_kib", "chromium")], f"<= {CHROMIUM_MEMORY:.2f}x",
             paired[("pss_kib", "chromium")] <= CHROMIUM_MEMORY)
    print("  PSS by process, medians, shell - " + LABELS[same] + ": " + ", ".join(
        f"{name} {diff:+.1f} MiB" for name, diff in by_process_difference(runs["shell"], runs[same])))
    print(f"  the shell's start-up update check (its download helper, exec to the end of the idle time): "
          f"{median([r.get('update_check_cpu_s') for r in runs['shell']]):.3f} s CPU (median)")
    for p in ("shell", same):
        print(f"  idle CPU by process, medians (s), {LABELS[p]}: " + ", ".join(
            f"{name} {median([r['idle_cpu_parts'].get(name, 0.0) for r in runs[p]]):.3f}"
            for name in sorted({n for r in runs[p] for n in r["idle_cpu_parts"]})))

    shell = runs["shell"]
    s_quit, b_quit = median([r["quit_s"] for r in shell]), median([r["quit_s"] for r in runs["bare"]])
    flush = median([r["page_flush_s"] for r in shell])
    save = median([r["page_save_s"] for r in shell])
    over = median([r["quit_s"] - r["page_flush_s"] for r in shell])
    over_save = median([r["quit_s"] - r["page_save_s"] for r in shell])
    to_event = median([r["to_event_s"] for r in shell])
    ack_to_exit = median([r["ack_to_exit_s"] for r in shell])
    ack_seen = median([r.get("ack_seen_s") for r in shell])
    print()
    peers_quit = ", ".join(f"{LABELS[p]}'s {median([r['quit_s'] for r in runs[p]]):.3f} s" for p in others)
    print(f"quit: shell close->exit {s_quit:.3f} s (with no handshake: {peers_quit})")
    print(f"      the page: quit event->acknowledgment {flush:.3f} s, of which the draft save {save:.3f} s")
    print(f"      latency - the page's part {over:.3f} s, latency / the page's part {ratio(s_quit, flush):.2f}; "
          f"latency - the draft save {over_save:.3f} s, latency / the draft save {ratio(s_quit, save):.1f}")
    print(f"      the shell's part: close->event in the page {to_event:.3f} s, acknowledgment->exit "
          f"{ack_to_exit:.3f} s (the shell logged it after {ack_seen:.3f} s)")
    return {
        "shell_over_peer": {f"{key}/{p}": paired[(key, p)] for key, _, _, _ in FIGURES for p in others},
        "medians": raw,
        "gl_path": gl_paths,
        "like_for_like": same,
        "same_path_memory_difference_mib": mem_diff,
        "longest_main_loop_stall_ms": longest,
        "rendering_choice_ms": median(choice) if choice else None,
        "quit": {"shell_s": s_quit, "page_flush_s": flush, "page_save_s": save,
                 "latency_minus_flush_s": over, "ratio_to_flush": ratio(s_quit, flush),
                 "latency_minus_save_s": over_save, "ratio_to_save": ratio(s_quit, save),
                 "close_to_event_s": to_event, "ack_to_exit_s": ack_to_exit, "ack_to_shell_log_s": ack_seen,
                 "bare_close_to_exit_s": b_quit},
        "load_average": loads,
    }


# ------------------------------------------------------------------ main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--config", default=os.path.join(SOURCE_DIR, "build", "dev", "dev-config.json"))
    ap.add_argument("--runs", type=int, default=7, help="measured rounds, one run of each program (default 7)")
    ap.add_argument("--warmup", type=int, default=1, help="unmeasured rounds first (default 1)")
    ap.add_argument("--settle", type=float, default=4.0, help="seconds after ready before memory is read")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--shell", help="the shell program to measure (default: the dev build's)")
    ap.add_argument("--no-chromium", action="store_true", help="leave Chromium out")
    ap.add_argument("--feel-runs", type=int, default=3,
                    help="rounds of the writer's figures: quiet page, focused editor, keys (default 3)")
    ap.add_argument("--keys", type=int, default=40, help="keys in each series (default 40)")
    ap.add_argument("--no-feel", action="store_true", help="only the start-up, memory, idle and quit figures")
    ap.add_argument("--no-recovery", action="store_true", help="leave out the recovery figures")
    ap.add_argument("--long-outage", action="store_true", help="also a 3-minute server outage (3.5 minutes more)")
    ap.add_argument("--shell-env", type=lambda v: dict(kv.split("=", 1) for kv in v.split(",") if kv), default={},
                    help="NAME=VALUE,... for the shell in the writer's runs (KILN_SPELLING_AT=commit, say)")
    ap.add_argument("--peers", type=lambda v: [p for p in v.split(",") if p],
                    help=f"the peers to measure the shell against, from {', '.join(LABELS)} "
                         f"(default: {', '.join(PEERS[1:])}); the bare program must be one")
    args = ap.parse_args()
    if args.peers and (set(args.peers) - set(LABELS) or "bare" not in args.peers or "shell" in args.peers):
        ap.error(f"--peers: a comma-separated list from {', '.join(p for p in LABELS if p != 'shell')}, "
                 "with bare among them")
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    if not 0 <= args.settle < IDLE_WINDOW:
        ap.error(f"--settle must be from 0 to under {IDLE_WINDOW:g} seconds")

    try:
        cfg = load_config(args.config)
    except RuntimeError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    rounds = []
    try:
        # The page polls for test commands ten times a second unless told
        # not to: that would be most of an idle page's CPU time.
        with harness.Session(name="bench", draft=DRAFT, behaviour={"poll_ms": 0},
                             artifacts_dir=os.path.join(cfg["build_dir"], "bench-artifacts")) as s:
            bench = Bench(s, harness, args)
            print(f"bench: {args.shell or cfg['binary']} against {', '.join(bench.peers[1:])}; {args.runs} rounds, "
                  f"{os.cpu_count()} CPUs, {platform.platform()}", flush=True)
            feel = None
            try:
                loads = bench.run_all(rounds)
                if not args.no_feel:
                    feel = Feel(bench, harness, args)
                    feel.typing_rounds()
                    if not args.no_recovery:
                        feel.recovery_runs()
            finally:
                bench.xclose.release()
                if feel is not None:
                    feel.release()
    except (CouldNotMeasure, AssertionError, RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(f"bench: could not measure: {e}", file=sys.stderr)
        return 1
    summary = summarise(rounds, loads, bench.peers)
    if feel is not None:
        summary["writer"] = feel.summarise(summary["like_for_like"])
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": summary, "rounds": rounds, "writer_runs": feel.runs if feel else []}, f, indent=2,
                      default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
