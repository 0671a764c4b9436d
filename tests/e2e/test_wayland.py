"""A Wayland session: the shell is a native client of the compositor, keeps
its window state without positions, hands a second launch's token to the
first, and takes the capture shortcut from the desktop portal. Also the X11
launcher's startup id, which a second launch passes on the same way."""
import hashlib
import json
import os
import signal
import time
import unittest

from harness import Session, ShellTestCase, wait_for
from test_menu import MENUS, QUIT_FLUSHED

SHORTCUT_ID = "Control+Alt+Shift+O"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
WARNING = "[nibwright_lib::capture][WARN] could not register the capture shortcut CmdOrCtrl+Alt+Shift+O: "
NO_PORTAL = WARNING + "this desktop offers programs no system-wide shortcuts (no org.freedesktop.portal.GlobalShortcuts)"
# GTK draws its own title bar on weston, above the window's inner size.
TITLE_BAR = 37


def captures(s, after):
    """Capture events the page received after `after`, once the page has
    answered a later command (so none still on its way is missed)."""
    s.run_command("report_location")
    time.sleep(1)  # room for a stray second event to show up; nothing is timed
    return s.reports("nibwright:capture", after=after)


def quit_by_key(s, shell, window):
    """Ctrl+Q: the quit handshake without aiming the pointer (the close
    button has a test of its own)."""
    s.key("ctrl+q", window=window)
    assert shell.wait(60) == 0, shell.stderr()[-3000:]
    assert QUIT_FLUSHED in shell.stdout(), shell.stdout()[-3000:]


def warning_line(shell):
    lines = [line for line in shell.stdout().splitlines() if "[nibwright_lib::capture]" in line]
    return lines[0] if lines else None


class WaylandTest(ShellTestCase):
    def write_state(self, s, **entry):
        os.makedirs(os.path.dirname(s.window_state_path), exist_ok=True)
        with open(s.window_state_path, "w") as f:
            json.dump({"main": entry}, f)

    def read_state(self, s):
        with open(s.window_state_path) as f:
            return json.load(f)["main"]

    def test_window_second_launch_state_and_close_button_on_nested_weston(self):
        with Session(self, wayland="input") as s:
            # Saved in an X11 session: the size comes back, the position stays in the file.
            self.write_state(s, x=200, y=150, width=1000, height=700, maximized=False, fullscreen=False,
                             decorations=True, visible=True)
            s.start_portal()
            shell, window, ready = self.start(s)
            self.assertEqual((window.title, window.app_id, window.pid), ("Nibwright", s.identifier, shell.pid))
            self.assertEqual(window.frame[2:], (1000, 700 + TITLE_BAR))
            self.assertEqual(ready["location"], s.cfg["app_url"])
            s.wait_painted(window)

            second = s.launch(extra_env={"XDG_ACTIVATION_TOKEN": "e2e-token-1", "DESKTOP_STARTUP_ID": "e2e-id-1"})
            self.assertEqual(second.wait(), 0, second.stderr()[-3000:])
            self.assertEqual(s.windows(), [window])
            self.assertEqual(s.shell_pids(), [shell.pid])

            # Maximised from the Window menu, then closed with the title bar's close button.
            s.focus(window)
            s.open_popup(shell.pid, "F10")
            for _ in list(MENUS)[:list(MENUS).index("Window")]:
                s.open_popup(shell.pid, "Right")
            s.key("Down", "Down", "Return")  # Minimize, Maximize
            window = wait_for(lambda: [w for w in s.windows() if w.frame[2] == 1920], 30, "the window to maximise")[0]
            s.wait_no_popups(shell.pid)
            self.quit(s, shell, window)
            self.assertEqual(len(s.reports("nibwright:quit", after=shell.mark)), 1)
            self.assertIn(QUIT_FLUSHED, shell.stdout())
            self.assertEqual(s.windows(), [])
            state = self.read_state(s)
            self.assertEqual({k: state.get(k) for k in ("x", "y", "width", "height", "maximized")},
                             {"x": 200, "y": 150, "width": 1000, "height": 700, "maximized": True}, state)

    def test_portal_binds_the_shortcut_and_a_press_opens_capture_once(self):
        with Session(self, wayland=True) as s:
            # The user settles on another key in the desktop's dialog: fine.
            s.start_portal(trigger="Super+C")
            shell = s.launch()
            window = s.wait_window()
            s.wait_ready(after=shell.mark)
            binding = s.wait_portal_record("BindShortcuts")
            self.assertNotIn("error", binding)
            self.assertEqual([(i, p["preferred_trigger"]) for i, p in binding["shortcuts"]],
                             [(SHORTCUT_ID, "CTRL+ALT+SHIFT+o")])
            # The application id is registered on that connection before anything else;
            # the settings portal's reads share the connection.
            own = [r for r in s.portal_records() if r.get("sender") == binding["sender"]]
            self.assertEqual(own[0]["event"], "Register")
            own = [r for r in own if r["event"] not in ("Read", "ReadOne", "ReadAll")]
            self.assertEqual([r["event"] for r in own[:3]], ["Register", "CreateSession", "BindShortcuts"])
            self.assertEqual((own[0]["app_id"], own[0].get("error")), (s.identifier, None))
            wait_for(lambda: f"system-wide shortcut {SHORTCUT_ID}: the desktop triggers it with Super+C"
                     in shell.stdout(), 30, "the trigger the desktop chose in the log")

            mark = s.mark()
            self.assertEqual(s.portal_activate(SHORTCUT_ID, activation_token="e2e-press-1"), 1)
            s.wait_report("capture-shown", after=mark)
            self.assertEqual(s.portal_deactivate(SHORTCUT_ID), 1)
            self.assertEqual(len(captures(s, mark)), 1)
            # A release alone does nothing, nor does the press signal sent by
            # another program on the bus; the portal's next press is a new capture.
            mark = s.mark()
            self.assertEqual(s.portal_deactivate(SHORTCUT_ID), 1)
            session = s.portal_records("CreateSession")[0]["session_handle"]
            s._run(["gdbus", "emit", "--session", "--dest", binding["sender"], "--object-path", PORTAL_PATH,
                    "--signal", "org.freedesktop.portal.GlobalShortcuts.Activated", f"objectpath '{session}'",
                    f"'{SHORTCUT_ID}'", "uint64 0", "@a{sv} {}"])
            self.assertEqual(captures(s, mark), [])
            self.assertEqual(s.portal_activate(SHORTCUT_ID), 1)
            s.wait_report("capture-shown", after=mark)
            self.assertEqual(len(captures(s, mark)), 1)

            self.assertIsNone(warning_line(shell))
            self.assertEqual(s.windows(), [window])
            shell.kill(signal.SIGTERM)
            self.assertExitsZero(shell)

    def test_without_the_portal_a_warning_and_the_menu_item_still_captures(self):
        with Session(self, wayland="input") as s:
            shell, window, _ = self.start(s)
            line = wait_for(lambda: warning_line(shell), 60, "the capture warning")
            self.assertIn(NO_PORTAL + ": ", line)
            self.assertIn(line, s.read_log())

            mark = s.mark()
            s.focus(window)
            s.open_popup(shell.pid, "F10")
            s.key("Down", "Return")
            s.wait_report("capture-shown", after=mark)
            self.assertEqual(len(captures(s, mark)), 1)
            s.wait_no_popups(shell.pid)
            quit_by_key(s, shell, window)

    def test_download_through_the_save_dialog_on_nested_weston(self):
        with Session(self, wayland="input") as s:
            shell, window, _ = self.start(s)
            out = os.path.join(s.tmp, "saved")
            os.makedirs(out)
            target = os.path.join(out, "report from wayland.txt")
            s.run_command("click", selector="#download-file")
            dialog = wait_for(lambda: s.toplevels(title="Save File"), 30, "the save dialog")[0]
            s.focus(dialog)
            s.key("ctrl+a")
            s.type_text(target)
            s.key("Return")
            record = s.wait_record("download", predicate=lambda e: e.get("name") == "report.txt")
            wait_for(lambda: os.path.isfile(target) and os.path.getsize(target) == record["size"], 60,
                     "the saved file")
            with open(target, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), record["sha256"])
            self.assertEqual(os.listdir(out), ["report from wayland.txt"])
            self.assertEqual(s.toplevels(title="Save File"), [])
            quit_by_key(s, shell, window)

    def test_a_portal_that_refuses_leaves_its_reason_in_the_warning(self):
        cases = [
            # (portal options, the warning's end; None: the bus's own text follows)
            ({"shortcuts": None}, None),
            ({"shortcuts": "error", "reason": "Not now"},
             WARNING + f"the desktop portal refused {SHORTCUT_ID}: Not now"),
            ({"shortcuts": "cancel"}, WARNING + f"the user declined {SHORTCUT_ID} in the desktop's shortcut dialog"),
            ({"shortcuts": "refuse", "registry": False}, WARNING + f"the desktop portal refused {SHORTCUT_ID}"),
        ]
        with Session(self, wayland=True) as s:
            for options, expected in cases:
                with self.subTest(**options):
                    s.start_portal(**options)
                    shell = s.launch()
                    line = wait_for(lambda: warning_line(shell), 60, "the capture warning")
                    if expected is None:
                        self.assertIn(NO_PORTAL + ": ", line)
                    else:
                        self.assertTrue(line.endswith(expected), line)
                    s.wait_ready(after=shell.mark)
                    shell.kill(signal.SIGTERM)
                    self.assertExitsZero(shell)


class StartupIdTest(ShellTestCase):
    def test_second_launch_hands_the_launchers_startup_id_to_the_first(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            watcher = s.launch(binary=s.xctl, args=["startup-watch"], name="watcher")
            wait_for(lambda: "watching" in watcher.stdout(), 30, "the startup watcher")

            second = s.launch(extra_env={"DESKTOP_STARTUP_ID": "e2e-launcher-7_TIME0"})
            self.assertEqual(second.wait(), 0, second.stderr()[-3000:])
            # The launcher's busy cursor ends, and the window carries the launch's id.
            wait_for(lambda: 'remove: ID="e2e-launcher-7_TIME0"' in watcher.stdout()
                     or "remove: ID=e2e-launcher-7_TIME0" in watcher.stdout(), 30, "the end of the launch")
            prop = s._run(["xprop", "-id", str(wid), "_NET_STARTUP_ID"]).stdout
            self.assertIn('"e2e-launcher-7_TIME0"', prop)
            self.assertEqual(s.windows(), [wid])
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
