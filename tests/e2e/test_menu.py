"""The application menu: the menu bar, its accelerators, the shell's five
commands and the framework's standard items, driven from the keyboard as a
person would (F10 opens the first menu, arrows move, Return chooses)."""
import json
import os
import time
import unittest

from harness import Session, ShellTestCase, wait_for

# The menu bar as the keyboard walks it (separators are skipped).
MENUS = {
    "File": ["Capture a Thought", "Print\u2026", "Quit Nibwright"],
    "Edit": ["Undo", "Redo", "Cut", "Copy", "Paste", "Select All", "Find\u2026"],
    "View": ["Reload", "Zoom In", "Zoom Out", "Actual Size", "Full Screen"],
    "Window": ["Minimize", "Maximize", "Close"],
    "Help": ["Nibwright Website", "Check for Updates\u2026", "About"],
}

QUIT_FLUSHED = "[nibwright_lib::flush][INFO] Quit: the page flushed its drafts"
RELOAD_FLUSHED = "[nibwright_lib::flush][INFO] Reload: the page flushed its drafts"
RELOAD_REFUSED = "[nibwright_lib::flush][INFO] Reload ignored: a flush is already pending"
UPDATE_FAILED = "[nibwright_lib::update][ERROR] update check failed: "
# Long enough for a box that was going to come to have come.
SETTLE = 3


def shell_windows(s):
    """Every visible window of the shell, whatever its title."""
    found = []
    for pid in s.shell_pids():
        out = s._run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False).stdout
        found += [int(w) for w in out.split() if w.isdigit()]
    return found


def popups(s, of=None):
    """The shell's visible popup menus; with `of`, those of the program
    that shows window `of` (a version started after an update, say)."""
    found = []
    if of is None:
        windows = shell_windows(s)
    else:
        pid = s._run(["xdotool", "getwindowpid", str(of)], check=False).stdout.strip()
        out = s._run(["xdotool", "search", "--onlyvisible", "--pid", pid], check=False).stdout if pid else ""
        windows = [int(w) for w in out.split() if w.isdigit()]
    for wid in windows:
        kind = s._run(["xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE"], check=False).stdout
        if "POPUP_MENU" in kind or "DROPDOWN_MENU" in kind:
            found.append(wid)
    return found


def choose_from_menu(s, wid, menu, item):
    """Opens `menu` with F10 and the arrows, and chooses `item`. Each arrow
    waits for the menu before it to be shown: F10 reaches the page first and
    comes back, and a key pressed before the menu bar has taken over would
    overtake it."""
    s.key("F10", window=wid)
    shown = wait_for(lambda: popups(s, of=wid), 30, "a menu to open")
    for _ in range(list(MENUS).index(menu)):
        before = set(shown)
        s.key("Right")
        shown = wait_for(lambda: (lambda now: now if now and set(now) != before else None)(popups(s, of=wid)), 30,
                         "the next menu to open")
    s.key(*(["Down"] * (MENUS[menu].index(item) + 1)), "Return")


class MenuTestCase(ShellTestCase):
    def choose(self, s, wid, menu, item):
        choose_from_menu(s, wid, menu, item)

    def popups(self, s):
        return popups(s)

    def wait_popup(self, s):
        return wait_for(lambda: popups(s), 30, "a menu to open")

    def shell_windows(self, s):
        return shell_windows(s)

    def dialogs(self, s, title):
        out = s._run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], check=False).stdout
        return [int(w) for w in out.split() if w.isdigit()]

    def wait_dialogs(self, s, title, count=1, timeout=60):
        return wait_for(lambda: (lambda d: d if len(d) >= count else None)(self.dialogs(s, title)), timeout,
                        f"{count} window(s) titled {title!r}")

    def keep(self, s, name, window=None):
        """A screenshot kept with the test's artifacts, also when it passes."""
        os.makedirs(s.artifacts_dir, exist_ok=True)
        return s.screenshot(os.path.join(s.artifacts_dir, name), window=window)

    def assertQuits(self, s, shell, text=None):
        self.assertEqual(shell.wait(), 0, shell.stderr()[-3000:])
        self.assertEqual(len(s.reports("nibwright:quit", after=shell.mark)), 1)
        self.assertIn(QUIT_FLUSHED, shell.stdout())
        if text is not None:
            self.assertEqual(s.saved_draft(), text)


class MenuTest(MenuTestCase):
    def test_file_menu_shows_its_items_and_quit_runs_the_handshake(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            s.wait_painted(wid)
            s.run_command("set_draft", text="Chosen from the File menu.")
            s.key("F10", window=wid)
            self.wait_popup(s)
            s.key("Down")  # the first item lit, as a person would see it
            time.sleep(0.5)  # let the highlight paint before the picture
            path = self.keep(s, "file-menu.png")
            self.assertGreater(os.path.getsize(path), 0)
            s.key(*["Down"] * MENUS["File"].index("Quit Nibwright"), "Return")
            self.assertQuits(s, shell, "Chosen from the File menu.")

    def test_ctrl_q_runs_the_quit_handshake(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            s.run_command("set_draft", text="Saved by Ctrl+Q.")
            s.key("ctrl+q", window=wid)
            self.assertQuits(s, shell, "Saved by Ctrl+Q.")

    def test_ctrl_r_and_view_reload_reload_after_the_page_saved(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            load_id = ready["load_id"]
            for how, text in (("ctrl+r", "Kept across Ctrl+R."), ("menu", "Kept across View > Reload.")):
                with self.subTest(how):
                    s.run_command("set_draft", text=text)
                    mark = s.mark()
                    if how == "menu":
                        self.choose(s, wid, "View", "Reload")
                    else:
                        s.key("ctrl+r", window=wid)
                    event = s.wait_report("nibwright:reload", after=mark)
                    self.assertEqual(event["load_id"], load_id)
                    flushed = s.wait_report("flushed", after=mark)
                    self.assertTrue(flushed["saved"], flushed)
                    again = s.wait_ready(after=flushed["_seq"])
                    self.assertNotEqual(again["load_id"], load_id, "the page did not reload")
                    self.assertEqual(again["draft"], text)
                    self.assertEqual(s.saved_draft(), text)
                    load_id = again["load_id"]
            self.assertEqual(shell.stdout().count(RELOAD_FLUSHED), 2)
            self.assertTrue(shell.running())
            s.close(wid)
            self.assertQuits(s, shell)

    def test_second_reload_while_one_is_pending_is_refused(self):
        # A slow save keeps the first reload pending.
        with Session(self, behaviour={"save_delay_ms": 2500}) as s:
            shell, wid, ready = self.start(s)
            mark = s.mark()
            s.key("ctrl+r", window=wid)
            s.wait_report("nibwright:reload", after=mark)
            self.choose(s, wid, "View", "Reload")
            wait_for(lambda: RELOAD_REFUSED in shell.stdout(), 30, "the refusal of the second reload")
            s.wait_ready(after=mark)
            self.assertEqual(len(s.reports("nibwright:reload", after=mark)), 1)
            self.assertEqual(shell.stdout().count(RELOAD_FLUSHED), 1)
            s.close(wid)
            self.assertQuits(s, shell)

    def test_window_close_behaves_like_the_close_button(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            s.run_command("set_draft", text="Closed from the Window menu.")
            self.choose(s, wid, "Window", "Close")
            self.assertQuits(s, shell, "Closed from the Window menu.")

    def test_edit_items_act_on_the_page(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            # The editor has the focus since the page loaded.
            s.run_command("set_draft", text="Mossy stones")

            def saved_after_button(expected):
                s.run_command("click", selector="#save")
                wait_for(lambda: s.saved_draft() == expected, 30, f"the draft {expected!r} to be saved")

            self.choose(s, wid, "Edit", "Select All")
            self.choose(s, wid, "Edit", "Cut")
            saved_after_button("")
            self.choose(s, wid, "Edit", "Paste")
            self.choose(s, wid, "Edit", "Paste")
            saved_after_button("Mossy stonesMossy stones")
            self.choose(s, wid, "Edit", "Undo")
            saved_after_button("Mossy stones")
            self.choose(s, wid, "Edit", "Redo")
            saved_after_button("Mossy stonesMossy stones")
            s.close(wid)
            self.assertQuits(s, shell)

    def test_website_item_reaches_the_opener(self):
        with Session(self) as s:
            s.install_handlers()
            shell, wid, _ = self.start(s)
            self.choose(s, wid, "Help", "Nibwright Website")
            self.assertEqual(s.wait_opened(), [[s.cfg["website"]]])
            self.assertNotIn("[ERROR]", shell.stdout())
            self.assertTrue(shell.running())
            s.close(wid)
            self.assertQuits(s, shell)

    def test_website_without_a_browser_logs_one_error_and_shows_nothing(self):
        with Session(self) as s:
            # The system's shared data without its desktop files: no program
            # handles https links.
            share = os.path.join(s.tmp, "share-without-applications")
            os.makedirs(share)
            for name in os.listdir("/usr/share"):
                if name != "applications":
                    os.symlink(os.path.join("/usr/share", name), os.path.join(share, name))
            shell, wid, _ = self.start(s, extra_env={"XDG_DATA_DIRS": share})
            self.choose(s, wid, "Help", "Nibwright Website")
            line = wait_for(lambda: [l for l in shell.stdout().splitlines() if "[nibwright_lib::menu]" in l], 30,
                            "the menu's error line")
            self.assertEqual(len(line), 1, line)
            self.assertRegex(line[0], r"\]\[nibwright_lib::menu\]\[ERROR\] could not open the website: \S")
            self.assertEqual(self.shell_windows(s), [wid], "another window was shown")
            self.assertTrue(shell.running())
            s.close(wid)
            self.assertQuits(s, shell)

    def test_about_box_names_the_app_and_belongs_to_the_window(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            self.choose(s, wid, "Help", "About")
            [about] = self.wait_dialogs(s, "About Nibwright")
            transient = s._run(["xprop", "-id", str(about), "WM_TRANSIENT_FOR"]).stdout
            self.assertIn(hex(wid), transient)
            time.sleep(0.5)  # let the text paint before the picture
            self.keep(s, "about.png")
            s.key("Return", window=about)
            wait_for(lambda: not self.dialogs(s, "About Nibwright"), 30, "the About box to close")
            s.close(wid)
            self.assertQuits(s, shell)


class CheckForUpdatesTest(MenuTestCase):
    def manifest_requests(self, s, after=0):
        return s.records("update-manifest", after=after)

    def test_no_update_says_the_running_version_is_the_latest(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            # The silent check at start-up shows nothing.
            wait_for(lambda: self.manifest_requests(s), 30, "the silent check")
            mark = s.mark()
            self.choose(s, wid, "Help", "Check for Updates\u2026")
            [box] = self.wait_dialogs(s, "You have the latest version")
            self.assertEqual(len(self.manifest_requests(s, after=mark)), 1)
            time.sleep(0.5)
            self.keep(s, "up-to-date.png")
            self.assertNotIn("[ERROR]", shell.stdout())
            s.key("Return", window=box)
            wait_for(lambda: not self.dialogs(s, "You have the latest version"), 30, "the box to close")
            s.close(wid)
            self.assertQuits(s, shell)

    def test_unreachable_endpoint_shows_the_warning_box_and_logs_the_error(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            wait_for(lambda: self.manifest_requests(s), 30, "the silent check")
            s.stop_devserver()
            self.choose(s, wid, "Help", "Check for Updates\u2026")
            self.wait_dialogs(s, "Could not check for updates")
            wait_for(lambda: UPDATE_FAILED in shell.stdout(), 30, "the update error line")
            time.sleep(0.5)
            self.keep(s, "check-failed.png")
            self.assertEqual(shell.stdout().count(UPDATE_FAILED), 1)
            # The page cannot report to a stopped server; the shell still quits.
            s.close(wid)
            self.assertEqual(shell.wait(), 0, shell.stderr()[-3000:])

    def test_checks_asked_for_together_make_one_request_and_one_box(self):
        """One check at a time: a check asked for while one runs joins it."""
        with Session(self) as s:
            hold = os.path.join(s.updates_dir, "hold")
            manifest = os.path.join(s.updates_dir, "latest.json")
            with open(manifest, "w") as f:
                json.dump({"version": "99.0.0", "url": f"{s.cfg['app_origin']}/desktop/packages/none",
                           "signature": "c2ln"}, f)
            open(hold, "w").close()  # the devserver holds its answers back
            try:
                # The start-up check and the menu's, together: one request, one Offer.
                shell, wid, _ = self.start(s)
                wait_for(lambda: self.manifest_requests(s), 30, "the silent check")
                self.choose(s, wid, "Help", "Check for Updates\u2026")
                wait_for(lambda: not self.popups(s), 30, "the menu to close")
                os.unlink(hold)
                [offer] = self.wait_dialogs(s, "Update available")
                time.sleep(SETTLE)
                self.assertEqual(self.dialogs(s, "Update available"), [offer])
                self.assertEqual(len(self.manifest_requests(s)), 1)
                s.key("Escape", window=offer)  # as "Later"
                wait_for(lambda: not self.dialogs(s, "Update available"), 30, "the Offer to close")

                # Chosen twice while the first runs: one request, one answer.
                os.unlink(manifest)
                open(hold, "w").close()
                mark = s.mark()
                for _ in range(2):
                    self.choose(s, wid, "Help", "Check for Updates\u2026")
                    wait_for(lambda: not self.popups(s), 30, "the menu to close")
                wait_for(lambda: self.manifest_requests(s, after=mark), 30, "the check")
                os.unlink(hold)
                [box] = self.wait_dialogs(s, "You have the latest version")
                time.sleep(SETTLE)
                self.assertEqual(self.dialogs(s, "You have the latest version"), [box])
                self.assertEqual(len(self.manifest_requests(s, after=mark)), 1)
                self.assertNotIn("[ERROR]", shell.stdout())
                s.key("Return", window=box)
            finally:
                if os.path.exists(hold):
                    os.unlink(hold)
            s.close(wid)
            self.assertQuits(s, shell)


if __name__ == "__main__":
    unittest.main()
