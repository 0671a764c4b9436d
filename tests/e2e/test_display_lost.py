"""The display going away under a running shell (the X server killed, the
Wayland compositor gone): one line in the log and on standard error that
names the display, the window state written from the window's last known
normal geometry, and the program ends with exit code 1, its page processes
with it."""
import json
import os
import subprocess
import unittest

from harness import SCREEN, WAYLAND_SOCKET, Session, wait_for
from test_startup import GeometryTestCase

PLACE = (200, 150, 1000, 700)
EXIT_CODE = 1
# GTK draws its own title bar on weston, above the window's inner size.
TITLE_BAR = 37


class DisplayLostTest(GeometryTestCase):
    def saved(self, s):
        with open(s.window_state_path, "rb") as f:
            return json.loads(f.read())["main"]

    def place(self, s, wid):
        s.move(wid, *PLACE[:2])
        s.resize(wid, *PLACE[2:])
        self.assertGeometry(s, wid, *PLACE, slack=0)

    def settled(self, s, wid):
        """Returns once the shell has handled every event the X server sent
        it so far: a key typed after them reaches the page only after them."""
        s.run_command("focus", selector="#draft")
        s.type_text("x", window=wid)
        wait_for(lambda: (s.run_command("report_draft").get("draft") or "").endswith("x"), 30,
                 "the typed key to reach the page")

    def assertDisplayLost(self, s, shell, display):
        self.assertEqual(shell.wait(60), EXIT_CODE, shell.stderr()[-3000:])
        line = f"lost the connection to the display {display}: "
        errors = [x for x in s.read_log().splitlines() if "[ERROR]" in x]
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("[kiln][ERROR] " + line, errors[0])
        self.assertIn(f"the program ends (exit code {EXIT_CODE})", errors[0])
        self.assertIn(line, shell.stderr())
        wait_for(lambda: not s.web_process_pids(), 30, "the page processes to end with the shell")

    def test_x_server_gone_saves_where_the_window_was(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            self.place(s, wid)
            self.settled(s, wid)
            s.kill_display()
            self.assertDisplayLost(s, shell, s.display)
            saved = self.saved(s)
            self.assertEqual(tuple(saved[k] for k in ("x", "y", "width", "height")), PLACE, saved)
            self.assertFalse(saved["fullscreen"] or saved["maximized"], saved)

    def test_x_server_gone_in_full_screen_keeps_the_normal_geometry(self):
        with Session(self, wm=True) as s:
            shell, wid, _ = self.start(s)
            s.resize(wid, *PLACE[2:])
            s.wait_geometry(wid, lambda g: (g.width, g.height) == PLACE[2:], "the new size")
            s.key("F11", window=wid)
            s.wait_geometry(wid, lambda g: (g.width, g.height) == SCREEN, "the window to fill the screen")
            wait_for(lambda: "_NET_WM_STATE_FULLSCREEN" in subprocess.run(
                ["xprop", "-id", str(wid), "_NET_WM_STATE"], env=s.env, capture_output=True, text=True).stdout,
                30, "the window manager to mark the window full screen")
            self.settled(s, wid)
            s.kill_display()
            self.assertDisplayLost(s, shell, s.display)
            saved = self.saved(s)
            self.assertTrue(saved["fullscreen"], saved)
            self.assertEqual((saved["width"], saved["height"]), PLACE[2:], saved)

    def test_wayland_compositor_gone_saves_the_window_size(self):
        with Session(self, wayland=True) as s:
            # Saved in an X11 session: the size comes back, the position stays in the file.
            os.makedirs(os.path.dirname(s.window_state_path), exist_ok=True)
            with open(s.window_state_path, "w") as f:
                json.dump({"main": {"x": 30, "y": 40, "width": 900, "height": 640}}, f)
            shell, window, _ = self.start(s)
            self.assertEqual(window.frame[2:], (900, 640 + TITLE_BAR))
            # The page has answered since: the window's size had reached the shell.
            self.assertTrue(s.run_command("report_location")["ok"])
            s.kill_display()
            self.assertDisplayLost(s, shell, WAYLAND_SOCKET)
            saved = self.saved(s)
            self.assertEqual(tuple(saved.get(k) for k in ("x", "y", "width", "height")), (30, 40, 900, 640), saved)


if __name__ == "__main__":
    unittest.main()
