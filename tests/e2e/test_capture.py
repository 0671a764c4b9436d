"""The capture shortcut: Ctrl+Alt+Shift+O anywhere on the desktop brings the
window forward and opens the page's capture view, once per press."""
import json
import os
import time
import unittest

from harness import Session, wait_for
from test_menu import MenuTestCase

COMBINATION = "ctrl+alt+shift+o"
TAKEN = ("[nibwright_lib::capture][WARN] could not register the capture shortcut CmdOrCtrl+Alt+Shift+O: "
         "Control+Alt+Shift+O is already taken by another program")


class CaptureTest(MenuTestCase):
    def start(self, s, wait_visible=True):
        shell = s.launch()
        wid = s.wait_window() if wait_visible else None
        s.wait_ready(after=shell.mark)
        return shell, wid

    def captures(self, s, after):
        """Capture events the page received after `after`, once the page has
        answered a later command (so none still on its way is missed)."""
        s.run_command("report_location")
        time.sleep(1)  # room for a stray repeat to show up; nothing is timed
        return s.reports("nibwright:capture", after=after)

    def test_minimised_window_is_restored_and_the_page_opens_capture_once(self):
        with Session(self, wm=True) as s:
            shell, wid = self.start(s)
            s.minimize(wid)
            s.wait_geometry(wid, lambda g: not g.viewable, "the window to be minimised")
            mark = s.mark()
            s.key(COMBINATION)
            s.wait_geometry(wid, lambda g: g.viewable, "the window to be restored")
            wait_for(lambda: s.active_window() == wid, 30, "the window to be the active one")
            shown = s.wait_report("capture-shown", after=mark)
            self.assertTrue(shown["focused"], shown)
            self.assertEqual(len(self.captures(s, mark)), 1)
            self.assertNotIn("nibwright_lib::capture", shell.stdout())
            self.quit(s, shell, wid)

    def test_held_down_combination_opens_capture_once(self):
        with Session(self, wm=True) as s:
            shell, wid = self.start(s)
            s.focus_root()
            mark = s.mark()
            s._run(["xdotool", "keydown", COMBINATION])
            try:
                s.wait_report("capture-shown", after=mark)
                time.sleep(2)  # the server repeats the held key meanwhile
            finally:
                s._run(["xdotool", "keyup", COMBINATION])
            self.assertEqual(len(self.captures(s, mark)), 1)
            # Released and pressed again: a new press, a new event.
            mark = s.mark()
            s.key(COMBINATION)
            s.wait_report("capture-shown", after=mark)
            self.assertEqual(len(self.captures(s, mark)), 1)
            self.quit(s, shell, wid)

    def test_hidden_window_is_shown(self):
        with Session(self) as s:
            os.makedirs(os.path.dirname(s.window_state_path), exist_ok=True)
            with open(s.window_state_path, "w") as f:
                json.dump({"main": {"x": 200, "y": 150, "width": 1000, "height": 700, "maximized": False,
                                    "fullscreen": False, "decorated": True, "visible": False}}, f)
            shell, _ = self.start(s, wait_visible=False)
            self.assertEqual(s.windows(), [], "the window was shown at start")
            mark = s.mark()
            s.key(COMBINATION)
            wid = s.wait_window()
            wait_for(lambda: s.focused_window() == wid, 30, "the window to take the focus")
            s.wait_report("capture-shown", after=mark)
            self.assertEqual(len(self.captures(s, mark)), 1)
            self.quit(s, shell, wid)

    def test_combination_held_by_another_program_leaves_a_warning_and_a_working_menu(self):
        with Session(self) as s:
            grabber = s.launch(binary=s.xctl, args=["grab", COMBINATION], name="grabber")
            wait_for(lambda: "grabbed" in grabber.stdout(), 30, "the other program's grab")
            shell, wid = self.start(s)
            wait_for(lambda: TAKEN in shell.stdout(), 30, "the capture warning")
            self.assertIn(TAKEN, s.read_log())
            self.assertEqual(shell.stdout().count("nibwright_lib::capture"), 1)
            # The combination goes to the other program ...
            mark = s.mark()
            s.key(COMBINATION, window=wid)
            # ... and File > Capture a Thought still works.
            self.choose(s, wid, "File", "Capture a Thought")
            s.wait_report("capture-shown", after=mark)
            self.assertEqual(len(self.captures(s, mark)), 1)
            self.assertTrue(grabber.running())
            s.key("ctrl+q", window=wid)
            self.assertEqual(shell.wait(), 0, shell.stderr()[-3000:])


if __name__ == "__main__":
    unittest.main()
