#!/usr/bin/env python3
"""A long writing session in the shell, watched for growth.

    python3 bench/soak.py [--config build/dev/dev-config.json] [--minutes 20]

Under an X server and devserver of its own (the end-to-end harness's
Session), it starts the shell once and writes in it as a person would: text
typed into the page's editor through the window (XTEST) at a steady pace, the
page saving by itself every 30 s, a reload (Ctrl+R, with the page's
save-and-acknowledge handshake) every 5 minutes, and the shell's own update
check at start-up. Every minute it reads the PSS of the whole process tree
and the shell process's threads and open descriptors. At the end it closes the
window and checks that the saved draft holds everything typed. With --bare
the same session runs in the bare WebKitGTK program (bench/bare_webview; no
reloads, no save on closing), to tell the shell's growth from WebKit's.

It prints the minutes, the PSS growth from minute 2 to the last (target: under
10%), and whether threads and descriptors stayed flat. It is not a test: it
never fails on numbers, only when it could not run (exit 1).
"""
import argparse
import json
import os
import platform
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from measure import (BARE_TITLE, CouldNotMeasure, bare_command, harness, load_average, load_config,  # noqa: E402
                     main_loop_stall_ms, threads_and_fds, tree_memory)

GROWTH_TARGET = 0.10
AFTER_RELOAD_TARGET = 0.02  # each process's growth from the first reload on
TIMEOUT = 60
START_TEXT = "Chapter one.\n"
SENTENCES = (
    "The lantern road forks at the mill. ",
    "Ysolde keeps the map folded in her sleeve. ",
    "Rain on the slate roof, and the kettle again. ",
    "Nobody in the village remembers the second bridge. ",
    "She writes the date in the margin and crosses it out.\n",
)


def mib(kib):
    return kib / 1024.0


class Soak:
    def __init__(self, s, args):
        self.s = s
        self.args = args
        self.typed = ""
        self.samples = []
        self.reloads = []
        self.next_sentence = 0
        self.words = []

    def to_end(self, wid):
        """The caret to the end of the text, as a writer carrying on would put it."""
        self.s.key("ctrl+End", window=wid)

    def sample(self, minute, pid):
        total, parts = tree_memory(pid)
        anon, anon_parts = tree_memory(pid, field="Anon")
        threads, fds = threads_and_fds(pid)
        self.samples.append({"minute": minute, "pss_kib": total, "pss_parts": parts, "anon_kib": anon,
                             "anon_parts": anon_parts, "threads": threads, "fds": fds})
        print(f"soak: minute {minute:>3}  PSS {mib(total):7.1f} MiB  less files {mib(anon):7.1f} MiB  threads "
              f"{threads}  fds {fds}  typed {len(self.typed)} characters", flush=True)

    def type_some(self, wid):
        """One word at the writer's pace."""
        if not self.words:
            self.words = SENTENCES[self.next_sentence % len(SENTENCES)].split(" ")
            self.words = [w + " " for w in self.words[:-1]] + [self.words[-1]]
            self.next_sentence += 1
        text = self.words.pop(0)
        if not text:
            return
        delay_ms = max(1, round(60000 / self.args.chars_per_minute))
        self.s.focus(wid)
        words = text.rstrip("\n")
        self.s._run(["xdotool", "type", "--clearmodifiers", "--delay", str(delay_ms), words],
                    timeout=len(text) * delay_ms / 1000 + 30)
        if text.endswith("\n"):  # xdotool types a newline as nothing the page takes; a writer presses Return
            self.s._run(["xdotool", "key", "--clearmodifiers", "Return"])
        self.typed += text

    def reload(self, wid):
        """Ctrl+R: the page saves and acknowledges, then loads again."""
        mark = self.s.mark()
        t = time.monotonic()
        self.s.key("ctrl+r", window=wid)
        flushed = self.s.wait_report("flushed", after=mark, timeout=TIMEOUT, kind="reload")
        ready = self.s.wait_ready(after=flushed["_seq"], timeout=TIMEOUT)
        if not flushed.get("saved") or ready.get("draft") != START_TEXT + self.typed:
            raise CouldNotMeasure("a reload lost text: the page came back without everything typed")
        self.reloads.append(time.monotonic() - t)
        self.to_end(wid)
        print(f"soak: reloaded in {self.reloads[-1]:.2f} s, the draft intact", flush=True)

    def run(self):
        s, args = self.s, self.args
        # The event loop's stalls: the dev build's own probe, or the same
        # probe preloaded into the bare program.
        probe = os.path.join(s.tmp, "stall-probe.txt")
        env = {"KILN_STALL_PROBE": probe}
        if args.bare:
            # The yardstick: the bare program, which has no reload and does
            # not save on closing.
            binary, argv = bare_command(s.cfg)
            env["LD_PRELOAD"] = os.path.join(s.cfg["build_dir"], "bench", "stall_probe.so")
            prog = s.launch(binary=binary, args=argv + (["--no-gl"] if args.no_gl else []), extra_env=env,
                            name="bare")
            wid = int(harness.wait_for(lambda: s._run(["xdotool", "search", "--onlyvisible", "--name",
                                                       f"^{BARE_TITLE}$"], check=False).stdout.split()[:1],
                                       TIMEOUT, "the bare program's window")[0])
        else:
            prog = s.launch(extra_env=env)
            wid = s.wait_window(timeout=TIMEOUT)
        s.wait_ready(after=prog.mark, timeout=TIMEOUT)
        t_ready = time.monotonic()
        self.to_end(wid)
        start = time.monotonic()
        minute, next_reload = 1, args.reload_every
        while True:
            elapsed = time.monotonic() - start
            if elapsed >= minute * 60:
                self.sample(minute, prog.pid)
                if minute >= args.minutes:
                    break
                if minute >= next_reload and not args.bare:
                    self.reload(wid)
                    next_reload += args.reload_every
                minute += 1
                continue
            if not prog.running():
                raise CouldNotMeasure(f"{prog.name} ended with {prog.proc.returncode} at {elapsed:.0f} s")
            self.type_some(wid)

        stall = main_loop_stall_ms(probe, prog.pid, t_ready)
        autosaves = [e for e in s.records("draft-saved") if e.get("reason") == "autosave"]
        checks = s.records("update-manifest")
        s.close(wid)
        code = prog.wait(TIMEOUT)
        if code != 0:
            raise CouldNotMeasure(f"{prog.name} exited with {code}:\n{prog.stderr()[-2000:]}")
        saved_all = None if args.bare else s.saved_draft() == START_TEXT + self.typed
        return self.report(stall, len(autosaves), len(checks), saved_all)

    def report_by_process(self, by_minute, last):
        """Each process's growth before the first reload, at it, and from it on
        (target: under 2% from it on), PSS and less file pages."""
        first = self.args.reload_every if not self.args.bare else None
        if first is None or first + 1 not in by_minute or 2 not in by_minute or first >= last["minute"]:
            return
        before, at, after = by_minute[2], by_minute[first], by_minute[first + 1]
        print(f"by process, MiB (PSS / less file pages): minute 2 -> {first} (before the first reload), "
              f"{first} -> {first + 1} (the first reload), {first + 1} -> {last['minute']} (from it on)")
        names = sorted(set(before["pss_parts"]) | set(last["pss_parts"]), key=lambda n: -last["pss_parts"].get(n, 0))
        for name in names:
            def d(a, b, key):
                return (b[key].get(name, 0) - a[key].get(name, 0)) / 1024
            base = after["anon_parts"].get(name, 0)
            rel = (last["anon_parts"].get(name, 0) - base) / base if base else float("nan")
            print(f"  {name:<16} {d(before, at, 'pss_parts'):+6.1f} / {d(before, at, 'anon_parts'):+6.1f}   "
                  f"{d(at, after, 'pss_parts'):+6.1f} / {d(at, after, 'anon_parts'):+6.1f}   "
                  f"{d(after, last, 'pss_parts'):+6.1f} / {d(after, last, 'anon_parts'):+6.1f}   "
                  f"from the first reload on, less file pages: {rel * 100:+.1f}% "
                  f"(target < {AFTER_RELOAD_TARGET * 100:.0f}%: {'met' if rel < AFTER_RELOAD_TARGET else 'MISSED'})")

    def report(self, stall, autosaves, checks, saved_all):
        print()
        print(f"{'minute':>6} {'PSS MiB':>8} {'less files MiB':>14} {'threads':>7} {'fds':>5}   "
              "by process, MiB (PSS / less file pages)")
        for x in self.samples:
            parts = ", ".join(f"{k} {mib(v):.1f} / {mib(x['anon_parts'].get(k, 0)):.1f}"
                              for k, v in sorted(x["pss_parts"].items(), key=lambda kv: -kv[1]))
            print(f"{x['minute']:>6} {mib(x['pss_kib']):>8.1f} {mib(x['anon_kib']):>14.1f} {x['threads']:>7} "
                  f"{x['fds']:>5}   {parts}")
        print()
        by_minute = {x["minute"]: x for x in self.samples}
        first, last = self.samples[0], self.samples[-1]
        growth = None
        if 2 in by_minute and last["minute"] > 2:
            growth = (last["pss_kib"] - by_minute[2]["pss_kib"]) / by_minute[2]["pss_kib"]
            anon = (last["anon_kib"] - by_minute[2]["anon_kib"]) / by_minute[2]["anon_kib"]
            print(f"PSS growth, minute 2 to minute {last['minute']}: {growth * 100:+.1f}% "
                  f"({mib(by_minute[2]['pss_kib']):.1f} -> {mib(last['pss_kib']):.1f} MiB)   "
                  f"target < {GROWTH_TARGET * 100:.0f}%: {'met' if growth < GROWTH_TARGET else 'MISSED'}")
            # PSS moves with whatever else maps the same libraries; without
            # the pages of files it is the tree's own.
            print(f"PSS less file pages, growth from minute 2 to minute {last['minute']}: {anon * 100:+.1f}% "
                  f"({mib(by_minute[2]['anon_kib']):.1f} -> {mib(last['anon_kib']):.1f} MiB)   "
                  f"target < {GROWTH_TARGET * 100:.0f}%: {'met' if anon < GROWTH_TARGET else 'MISSED'} (the steadier "
                  "figure where other programs share the libraries)")
        else:
            print("PSS growth: n/a (needs at least 3 minutes)")
        self.report_by_process(by_minute, last)
        for key in ("threads", "fds"):
            values = [x[key] for x in self.samples]
            change = last[key] - first[key]
            print(f"{key:<7} minute 1: {first[key]}, minute {last['minute']}: {last[key]} (range {min(values)}-"
                  f"{max(values)}): {'flat' if change <= 0 else f'+{change}'}")
        print(f"longest main-loop stall after the page was ready: "
              f"{'n/a (no stall probe: not a dev build)' if stall is None else f'{stall:.0f} ms'}")
        print(f"typed {len(self.typed)} characters; {autosaves} autosaves; {len(self.reloads)} reloads"
              + (f" (median {sorted(self.reloads)[len(self.reloads) // 2]:.2f} s)" if self.reloads else "")
              + f"; update checks reaching the server: {checks}; the saved draft after quitting holds everything "
              f"typed: {'n/a' if saved_all is None else 'yes' if saved_all else 'NO'}")
        print(f"load average at the end: {load_average()}")
        return {"samples": self.samples, "growth": growth, "stall_ms": stall, "autosaves": autosaves,
                "reload_s": self.reloads, "update_checks": checks, "saved_all": saved_all,
                "typed_characters": len(self.typed)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--config", default=os.path.join(SOURCE_DIR, "build", "dev", "dev-config.json"))
    ap.add_argument("--minutes", type=int, default=20, help="length of the session (default 20)")
    ap.add_argument("--save-every", type=int, default=30, help="seconds between the page's saves (default 30)")
    ap.add_argument("--reload-every", type=int, default=5, help="minutes between reloads (default 5)")
    ap.add_argument("--chars-per-minute", type=int, default=200, help="typing pace (default 200)")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--bare", action="store_true",
                    help="the same session in the bare WebKitGTK program (bench/bare_webview), without reloads")
    ap.add_argument("--no-gl", action="store_true", help="with --bare: hardware acceleration off")
    args = ap.parse_args()
    if args.no_gl and not args.bare:
        ap.error("--no-gl goes with --bare")
    if args.minutes < 1 or args.save_every < 1 or args.reload_every < 1 or args.chars_per_minute < 1:
        ap.error("--minutes, --save-every, --reload-every and --chars-per-minute must be at least 1")

    try:
        cfg = load_config(args.config)
    except RuntimeError as e:
        print(f"soak: {e}", file=sys.stderr)
        return 1
    reloads = "no reloads" if args.bare else f"a reload every {args.reload_every} min"
    program = ("bare_webview --no-gl" if args.no_gl else "bare_webview") if args.bare else cfg["binary"]
    print(f"soak: {program} for {args.minutes} minutes, "
          f"{args.chars_per_minute} characters a minute, a save every {args.save_every} s, {reloads}; "
          f"{os.cpu_count()} CPUs, {platform.platform()}", flush=True)
    try:
        # No polling for test commands: the page idles as a real one would.
        with harness.Session(name="soak", draft=START_TEXT,
                             behaviour={"poll_ms": 0, "autosave_ms": args.save_every * 1000},
                             artifacts_dir=os.path.join(cfg["build_dir"], "soak-artifacts")) as s:
            result = Soak(s, args).run()
    except (CouldNotMeasure, AssertionError, RuntimeError, OSError) as e:
        print(f"soak: could not run: {e}", file=sys.stderr)
        return 1
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
