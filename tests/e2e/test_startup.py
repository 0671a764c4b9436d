"""Start-up: the first window, its remembered geometry, one instance per user,
the log, and bad files left by earlier runs."""
import datetime
import json
import os
import re
import signal
import unittest

from harness import SCREEN, Session, ShellTestCase, wait_for

DEFAULT_SIZE = (1280, 832)
DEFAULT_POS = ((SCREEN[0] - DEFAULT_SIZE[0]) // 2, (SCREEN[1] - DEFAULT_SIZE[1]) // 2)
MIN_SIZE = (640, 480)

LOG_LINE = re.compile(r"^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[([^\]\s]+)\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] \S.*$")


class GeometryTestCase(ShellTestCase):
    def assertGeometry(self, s, wid, x, y, width, height, slack=1):
        """Waits for the window to settle, then compares (x/y within slack)."""
        def settled():
            g = s.geometry(wid)
            ok = abs(g.x - x) <= slack and abs(g.y - y) <= slack and (g.width, g.height) == (width, height)
            return g if ok else None
        try:
            wait_for(settled, 10, "the window geometry")
        except AssertionError:
            pass
        g = s.geometry(wid)
        self.assertEqual((g.width, g.height), (width, height), f"size of {g}")
        self.assertLessEqual(abs(g.x - x), slack, f"x of {g}, expected {x}")
        self.assertLessEqual(abs(g.y - y), slack, f"y of {g}, expected {y}")
        return g

    def assertDefaultGeometry(self, s, wid):
        return self.assertGeometry(s, wid, *DEFAULT_POS, *DEFAULT_SIZE)


class StartupTest(GeometryTestCase):
    def test_first_start_opens_one_centred_window_with_the_app(self):
        with Session(self) as s:
            self.assertFalse(os.path.exists(s.window_state_path))
            shell, wid, ready = self.start(s)
            self.assertEqual(s.window_name(wid), "Nibwright")
            self.assertEqual(s.windows(), [wid])
            g = self.assertDefaultGeometry(s, wid)
            self.assertTrue(g.viewable, g)
            self.assertEqual(s.min_size(wid), MIN_SIZE)
            self.assertEqual(ready["location"], s.cfg["app_url"])
            self.assertEqual(ready["draft"], "")
            self.assertTrue(shell.running())
            self.quit(s, shell, wid)

    def test_moved_and_resized_window_comes_back_the_same(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            s.move(wid, 200, 150)
            s.resize(wid, 1000, 700)
            self.assertGeometry(s, wid, 200, 150, 1000, 700, slack=0)
            self.quit(s, shell, wid)
            self.assertTrue(os.path.isfile(s.window_state_path), "no window state written on quit")

            shell, wid, _ = self.start(s)
            self.assertGeometry(s, wid, 200, 150, 1000, 700, slack=0)
            self.quit(s, shell, wid)

    def test_second_launch_brings_the_first_window_forward(self):
        with Session(self) as s:
            first, wid, _ = self.start(s)
            s.focus_root()
            wait_for(lambda: s.focused_window() != wid, 10, "the focus to leave the window")

            second = s.launch()
            self.assertEqual(second.wait(), 0, second.stderr()[-3000:])
            wait_for(lambda: s.focused_window() == wid, 30, "the first window to take the focus")
            self.assertTrue(first.running())
            self.assertEqual(s.windows(), [wid])
            self.assertEqual(s.shell_pids(), [first.pid])
            self.assertTrue(s.geometry(wid).viewable)
            self.assertEqual(s.reports("ready", after=second.mark), [], "the page was loaded again")
            self.quit(s, first, wid)

    def test_new_launch_after_the_first_was_killed(self):
        with Session(self) as s:
            first, _, _ = self.start(s)
            first.kill(signal.SIGKILL)
            self.assertEqual(first.wait(), -signal.SIGKILL)
            wait_for(lambda: not s.windows(), 30, "the killed shell's window to go")

            second, wid, _ = self.start(s)
            self.assertTrue(second.running(), second.stderr()[-3000:])
            self.assertEqual(s.shell_pids(), [second.pid])
            self.quit(s, second, wid)

    def test_log_lines_on_stdout_and_in_the_file(self):
        with Session(self) as s:
            # Far from UTC, so local time in the log would show.
            shell, wid, _ = self.start(s, extra_env={"TZ": "NWT-14"})
            self.quit(s, shell, wid)
            now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)

            file_lines = s.read_log().splitlines()
            self.assertTrue(file_lines, "the log file is empty")
            for line in file_lines:
                self.assertRegex(line, LOG_LINE)
                m = LOG_LINE.match(line)
                stamp = datetime.datetime.strptime(f"{m.group(1)} {m.group(2)}", "%Y-%m-%d %H:%M:%S")
                self.assertLess(abs((stamp - now).total_seconds()), 3600, f"not UTC: {line}")
            stdout_lines = [line for line in shell.stdout().splitlines() if LOG_LINE.match(line)]
            self.assertEqual(stdout_lines, file_lines)

    def test_unwritable_log_folder_leaves_the_shell_running(self):
        with Session(self) as s:
            # A regular file where the folder should be stops root as well.
            logs = os.path.dirname(s.log_path)
            os.makedirs(os.path.dirname(logs))
            with open(logs, "w") as f:
                f.write("not a folder\n")

            shell, wid, _ = self.start(s)
            self.assertTrue(shell.running())
            self.assertTrue(os.path.isfile(logs), "the shell replaced the file in its way")
            self.quit(s, shell, wid)
            self.assertTrue([line for line in shell.stdout().splitlines() if LOG_LINE.match(line)],
                            "no log lines on stdout")


def _baseline_state(test, s):
    """Runs the shell once with a non-default geometry and returns the window
    state file it wrote, so bad variants of a real file can be made."""
    shell, wid, _ = test.start(s)
    s.move(wid, 150, 100)
    s.resize(wid, 900, 640)
    test.assertGeometry(s, wid, 150, 100, 900, 640, slack=0)
    test.quit(s, shell, wid)
    with open(s.window_state_path, "rb") as f:
        raw = f.read()
    state = json.loads(raw)
    test.assertIsInstance(state, dict)
    test.assertTrue(state, "the window state file has no window")
    return raw, state


def _with_every_entry(state, **fields):
    return json.dumps({label: dict(entry, **fields) for label, entry in state.items()}).encode()


class ZoomTest(ShellTestCase):
    def test_zoom_shortcuts_zoom_the_page(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)

            def width():
                return s.run_command("report_location")["inner_width"]
            normal = width()
            s.key("ctrl+equal", window=wid)
            wait_for(lambda: width() < normal, 30, "the page to zoom in")
            s.key("ctrl+0", window=wid)
            wait_for(lambda: width() == normal, 30, "the page to return to its normal zoom")
            s.key("ctrl+minus", window=wid)
            wait_for(lambda: width() > normal, 30, "the page to zoom out")
            self.quit(s, shell, wid)


class WindowStateFileTest(GeometryTestCase):
    def run_cases(self, s, cases):
        for name, content in cases:
            with self.subTest(name):
                with open(s.window_state_path, "wb") as f:
                    f.write(content)
                shell, wid, _ = self.start(s)
                self.assertDefaultGeometry(s, wid)
                self.quit(s, shell, wid)

    def test_corrupt_file_gives_the_default_window(self):
        with Session(self) as s:
            raw, _ = _baseline_state(self, s)
            self.run_cases(s, [
                ("garbage", b"\x00\xff\xfe\x89PNG\r\n\x1a\n not json at all \xc3\x28"),
                ("empty", b""),
                ("truncated", raw[: len(raw) // 2]),
                ("not an object", b"[1, 2, 3]"),
                ("deep nesting", b"[" * 100000 + b"]" * 100000),
            ])

    def test_hostile_values_give_the_default_window(self):
        with Session(self) as s:
            _, state = _baseline_state(self, s)
            self.run_cases(s, [
                ("huge integers", _with_every_entry(state, x=2**63, y=-2**63, width=10**30, height=10**30)),
                ("huge floats", _with_every_entry(state, x=1e308, y=-1e308, width=1e308, height=1e308)),
                ("wrong types", _with_every_entry(state, x="150", y=None, width=[900], height={"h": 640})),
                ("negative and zero sizes", _with_every_entry(state, width=-900, height=0)),
            ])


class MinimisedTest(GeometryTestCase):
    def test_second_launch_restores_a_minimised_window(self):
        with Session(self, wm=True) as s:
            first, wid, _ = self.start(s)
            s.minimize(wid)
            s.wait_geometry(wid, lambda g: not g.viewable, "the window to be minimised")

            second = s.launch()
            self.assertEqual(second.wait(), 0, second.stderr()[-3000:])
            s.wait_geometry(wid, lambda g: g.viewable, "the window to be restored")
            wait_for(lambda: s.active_window() == wid, 30, "the window to be the active one")
            self.assertEqual(s.shell_pids(), [first.pid])
            self.quit(s, first, wid)


if __name__ == "__main__":
    unittest.main()
