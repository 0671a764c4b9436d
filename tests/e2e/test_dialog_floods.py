"""A page that floods the window with dialogs cannot trap it: a print loop (of
the page's own, or of a frame of another origin) gets one print dialog after
the user's input and no other right after a cancel; a burst of downloads that
nobody started asks once; and while any of those dialogs is open, the close
button and Ctrl+Q still run the quit handshake, so the draft is saved."""
import unittest

from harness import Session, ShellTestCase, wait_for

QUIT_FLUSHED = "[nibwright_lib::flush][INFO] Quit: the page flushed its drafts"
UNASKED = "ignored the page's print request: no click or key press came before it"
TOO_SOON = "ignored the page's print request: it asked again too soon after a cancelled one"
REFUSED = "[kiln][INFO] refused a download the page started: it already asked where to save one"
SAVE_TITLE = "Save File"
SUMMARY = "[kiln][INFO] {} similar lines suppressed"


class DialogFloodTest(ShellTestCase):
    def titled(self, s, title):
        out = s._run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], check=False).stdout
        return [int(w) for w in out.split() if w.isdigit()]

    def wait_titled(self, s, title):
        return wait_for(lambda: self.titled(s, title), 60, f"a window titled {title!r}")

    def open_floods(self, s, text):
        shell, wid, _ = self.start(s)
        mark = s.mark()
        s.command("navigate", url="/floods.html")
        s.wait_ready(after=mark, page="floods")
        s.run_command("set_draft", text=text)
        return shell, wid

    def wait_prints(self, s, by, after, count=1):
        """Waits until the loop has reported `count` more batches of ten calls."""
        return wait_for(lambda: len(s.reports("printed", after=after, by=by)) >= count, 60,
                        f"{count} more reports of print() calls by the {by}")

    def leave(self, s, shell, wid, how, dialog, text):
        """Quits the way `how` says while `dialog` is open: the dialog goes as
        cancelled, the page saves, the shell ends."""
        if how == "close button":
            s.close(wid)
        else:
            s.key("ctrl+q", window=dialog if dialog is not None else wid)
        # The handshake's limit is 5 s.
        self.assertExitsZero(shell, timeout=30)
        self.assertEqual(s.saved_draft(), text)
        self.assertIn(QUIT_FLUSHED, s.read_log())
        self.assertEqual(len(s.reports("nibwright:quit", after=shell.mark)), 1)

    def print_loop(self, s, by, op, how, cancel_first=False):
        text = f"Kept through a print loop of the {by}, left by {how}."
        shell, wid = self.open_floods(s, text)
        mark = s.mark()
        s.run_command("page_op", name=op)
        # Nobody touched the page: no dialog, however often it asks.
        self.wait_prints(s, by, mark)
        self.assertIn(UNASKED, s.read_log())
        self.assertEqual(self.titled(s, "Print"), [])
        # A key in the page lets one request through.
        s.key("Right", window=wid)
        dialog = self.wait_titled(s, "Print")[0]
        if cancel_first:
            # Cancelled, and a key again: the loop that asks at once is held off.
            s.key("Escape", window=dialog)
            wait_for(lambda: not self.titled(s, "Print"), 30, "the print dialog to close")
            s.key("Right", window=wid)
            mark = s.mark()
            self.wait_prints(s, by, mark, count=2)
            self.assertEqual(self.titled(s, "Print"), [])
            self.assertIn(TOO_SOON, s.read_log())
            dialog = None
        self.leave(s, shell, wid, how, dialog, text)
        self.assertEqual(self.titled(s, "Print"), [])

    def test_a_print_loop_of_the_page_gets_one_dialog_after_input_and_leaves_the_window_closable(self):
        with Session(self) as s:
            for how, cancel_first in (("close button", False), ("ctrl+q", False), ("close button", True)):
                with self.subTest(how=how, cancel_first=cancel_first):
                    self.print_loop(s, "page", "print_loop", how, cancel_first)

    def test_a_print_loop_of_a_frame_of_another_origin_leaves_the_window_closable(self):
        # The frame's dialog is WebKit's own, which holds the frame in print().
        with Session(self) as s:
            for how, cancel_first in (("close button", False), ("ctrl+q", False), ("close button", True)):
                with self.subTest(how=how, cancel_first=cancel_first):
                    self.print_loop(s, "frame", "frame_print_loop", how, cancel_first)

    def test_a_burst_of_refused_print_requests_is_summed_up_when_it_ends_and_at_quit(self):
        with Session(self) as s:
            text = "Kept through two bursts of print requests."
            shell, wid = self.open_floods(s, text)
            self.assertEqual(s.run_command("page_op", name="print_burst")["result"], {"calls": 40})
            # Ten lines of the kind; the count of the thirty held back is
            # written when the kind would be let through again (a minute
            # on), though no later line of it comes to carry it.
            wait_for(lambda: SUMMARY.format(30) in s.read_log(), 120, "the burst's count in the log")
            log = s.read_log()
            self.assertEqual(log.count(UNASKED), 10, log[-3000:])
            self.assertLess(log.rindex(UNASKED), log.index(SUMMARY.format(30)))
            # Another burst, and a quit at once: its count is written before
            # the log closes.
            self.assertEqual(s.run_command("page_op", name="print_burst")["result"], {"calls": 40})
            self.leave(s, shell, wid, "close button", None, text)
            log = s.read_log()
            after = log[log.index(SUMMARY.format(30)):]
            passed = after.count(UNASKED)
            self.assertGreaterEqual(passed, 1, after)
            self.assertEqual(after.count("similar lines suppressed"), 2, after)
            self.assertIn(SUMMARY.format(40 - passed), after)
            self.assertLess(after.rindex(UNASKED), after.index(SUMMARY.format(40 - passed)))

    def test_a_burst_of_downloads_nobody_started_asks_once_and_leaves_the_window_closable(self):
        with Session(self) as s:
            for how in ("close button", "ctrl+q"):
                with self.subTest(how=how):
                    text = f"Kept through a burst of downloads, left by {how}."
                    shell, wid = self.open_floods(s, text)
                    s.run_command("page_op", name="download_burst")
                    dialog = self.wait_titled(s, SAVE_TITLE)[0]
                    # The other eleven are refused, not waiting behind it.
                    wait_for(lambda: s.read_log().count("refused a download the page started") >= 10, 60,
                             "the refusals in the log")
                    self.assertIn(REFUSED, s.read_log())
                    self.assertEqual(self.titled(s, SAVE_TITLE), [dialog])
                    # Their connections are free: the page's own save goes through.
                    mark = s.mark()
                    got = s.run_command("page_op", name="save")
                    self.assertTrue(got["result"]["saved"], got)
                    s.wait_record("draft-saved", after=mark)
                    self.leave(s, shell, wid, how, dialog, text)
                    self.assertEqual(self.titled(s, SAVE_TITLE), [])


if __name__ == "__main__":
    unittest.main()
