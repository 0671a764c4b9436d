#!/usr/bin/env python3
"""What `make demo` runs once the dev build is built: the devserver with the
demo web app, and the shell in front of it.

With $DISPLAY set the shell opens on that display and the demo lasts until it
is quit (close the window, or Ctrl+C, which asks the page to save first).
Without a display it runs under its own Xvfb, takes a screenshot once the page
is ready, quits the shell as the close button would, and says where the
screenshot and the log are. Everything lands in <build>/demo/.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.dont_write_bytecode = True  # keep the source tree clean

import harness  # noqa: E402  (found through the path above)

SAMPLE_DRAFT = (
    "Chapter Three: The Lantern Road\n\n"
    "The lamplighter had gone ahead of them, and so every lantern on the road was already burning "
    "when Ysolde reached the mill. She counted them out of habit: eleven, twelve, thirteen. There "
    "should have been twelve.\n\n"
    "Behind her the cart creaked to a stop. “We could wait for morning,” Tam said, in the voice of "
    "someone who knew they would not.\n"
)
SETTLE = 1.0            # seconds for the last paint after the first one shows
QUIT_GRACE = 15         # seconds the shell gets to save and quit after Ctrl+C


def seed_draft(state_dir):
    """The demo starts with a page of text, once; later runs keep the writer's."""
    os.makedirs(state_dir, exist_ok=True)
    path = os.path.join(state_dir, "draft.txt")
    if not os.path.exists(path):
        with open(path, "w", encoding="utf-8") as f:
            f.write(SAMPLE_DRAFT)


def check_binary(cfg):
    binary = cfg["binary"]
    if not os.access(binary, os.X_OK):
        sys.exit(f"demo: no shell at {binary}; build it first: cmake --build {cfg['build_dir']} -j2")
    return binary


def on_display(cfg, demo_dir):
    binary = check_binary(cfg)
    state_dir = os.path.join(demo_dir, "state")
    seed_draft(state_dir)
    env = dict(os.environ)
    server = harness.start_devserver(state_dir, os.path.join(state_dir, "updates"), env,
                                     os.path.join(demo_dir, "devserver.stderr"))
    print(f"demo: devserver on {cfg['app_url']} (its record: {os.path.join(state_dir, 'record.jsonl')})")
    code = 1
    try:
        # The shell gets a process group of its own: a terminal's Ctrl+C goes
        # to the whole foreground group, and it would end WebKit's helper
        # processes (and with them the page) before the page could save. We
        # catch Ctrl+C and hand the shell a quit request instead. The
        # devserver has its own session too and stays up for that last save.
        shell = subprocess.Popen([binary], env=env, process_group=0)
        asked = False
        while True:
            try:
                code = shell.wait(timeout=None if not asked else QUIT_GRACE)
                break
            except KeyboardInterrupt:
                if not asked:
                    print("\ndemo: asking the shell to quit (the page saves first)...", file=sys.stderr)
                    shell.send_signal(signal.SIGTERM)
                    asked = True
            except subprocess.TimeoutExpired:
                print("demo: the shell did not quit; ending it", file=sys.stderr)
                shell.kill()
                code = shell.wait()
                break
    finally:
        harness._stop(server)
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    print(f"demo: the shell exited with {code}; its log: "
          f"{os.path.join(data_home, cfg['identifier'], 'logs', cfg['product_name'] + '.log')}")
    return 0 if code == 0 else 1


def headless(cfg, demo_dir):
    check_binary(cfg)
    state_dir = os.path.join(demo_dir, "state")
    seed_draft(state_dir)
    screenshot = os.path.join(demo_dir, "screenshot.png")
    log_copy = os.path.join(demo_dir, cfg["product_name"] + ".log")
    for stale in (screenshot, log_copy):
        if os.path.exists(stale):
            os.remove(stale)
    print("demo: no $DISPLAY, running under Xvfb")
    with harness.Session(name="demo", state_dir=state_dir,
                         artifacts_dir=os.path.join(demo_dir, "failure")) as s:
        shell = s.launch()
        wid = s.wait_window()
        s.wait_ready(after=shell.mark)
        s.wait_painted(wid)
        time.sleep(SETTLE)
        s.screenshot(screenshot, window=wid)
        s.close(wid)
        code = shell.wait(timeout=60)
        if os.path.exists(s.log_path):
            shutil.copyfile(s.log_path, log_copy)
        shutil.copyfile(shell.stdout_path, os.path.join(demo_dir, "shell.stdout"))
    print(f"demo: screenshot: {screenshot}")
    print(f"demo: log:        {log_copy if os.path.exists(log_copy) else '(none written)'}")
    print(f"demo: the shell exited with {code} after the close request")
    return 0 if code == 0 else 1


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--config", default=None, help="dev-config.json (default: build/dev/dev-config.json)")
    args = ap.parse_args(argv)
    if args.config:
        os.environ["NIBWRIGHT_DEV_CONFIG"] = os.path.abspath(args.config)
    try:
        cfg = harness.load_config()
    except RuntimeError as e:
        sys.exit(f"demo: {e}")
    demo_dir = os.path.join(cfg["build_dir"], "demo")
    os.makedirs(demo_dir, exist_ok=True)
    if os.environ.get("DISPLAY"):
        return on_display(cfg, demo_dir)
    return headless(cfg, demo_dir)


if __name__ == "__main__":
    # SIGTERM ends the demo the way Ctrl+C does: the shell quits first.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    sys.exit(main())
