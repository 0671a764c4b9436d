"""The quit handshake: nothing the user typed is lost on quit, and nobody waits
longer than the flush timeout."""
import os
import signal
import time
import unittest

from harness import Session, ShellTestCase, wait_for

FLUSHED = "[nibwright_lib::flush][INFO] Quit: the page flushed its drafts"
TIMED_OUT = "[nibwright_lib::flush][WARN] Quit: no flush acknowledgment after 5s, proceeding anyway"
STRAY_ACK = "[nibwright_lib::flush][WARN] ignored a Quit acknowledgment: no Quit is pending"


class FlushTest(ShellTestCase):
    def quit_events(self, s, after):
        return s.reports("nibwright:quit", after=after)

    def test_close_request_saves_the_typed_draft_then_exits(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            s.type_text("A dragon sleeps under the lighthouse.", window=wid)
            wait_for(lambda: "lighthouse" in (s.run_command("report_draft").get("draft") or ""), 30,
                     "the typed text to reach the editor")
            self.assertEqual(s.saved_draft(), "", "the draft was saved before the quit")
            s.close(wid)
            self.assertExitsZero(shell)
            self.assertEqual(s.saved_draft(), "A dragon sleeps under the lighthouse.")
            self.assertEqual(len(self.quit_events(s, shell.mark)), 1)
            self.assertIn(FLUSHED, shell.stdout())
            self.assertIn(FLUSHED, s.read_log())
            self.assertNotIn("no flush acknowledgment", shell.stdout())
            self.assertEqual(s.records("ack-reached-server"), [])

    def test_silent_page_exits_after_the_flush_timeout(self):
        with Session(self, behaviour={"ack": "silent"}) as s:
            shell, wid, _ = self.start(s)
            s.close(wid)
            # The window stays while the shell waits for the page.
            s.wait_report("ack-withheld", after=shell.mark)
            self.assertTrue(shell.running())
            self.assertExitsZero(shell)
            self.assertIn(TIMED_OUT, shell.stdout())
            self.assertNotIn(FLUSHED, shell.stdout())

    def test_quit_signals_run_the_same_handshake(self):
        for sig, group in ((signal.SIGTERM, False), (signal.SIGHUP, False), (signal.SIGINT, True)):
            with self.subTest(signal=sig.name, whole_group=group), Session(self) as s:
                shell, wid, _ = self.start(s)
                s.run_command("set_draft", text=f"saved on {sig.name}")
                if group:
                    # A terminal's Ctrl+C reaches every process of the group,
                    # WebKit's helpers included.
                    os.killpg(shell.pid, sig)
                else:
                    os.kill(shell.pid, sig)
                self.assertExitsZero(shell)
                self.assertIn(FLUSHED, shell.stdout())
                self.assertEqual(s.saved_draft(), f"saved on {sig.name}")

    def test_second_close_request_while_quitting_changes_nothing(self):
        # A slow save keeps the quit pending while the user presses close again.
        with Session(self, behaviour={"save_delay_ms": 2500}) as s:
            shell, wid, _ = self.start(s)
            s.close(wid)
            s.wait_report("nibwright:quit", after=shell.mark)
            s.close(wid)
            os.kill(shell.pid, signal.SIGTERM)
            self.assertExitsZero(shell)
            self.assertEqual(len(self.quit_events(s, shell.mark)), 1)
            lines = [l for l in shell.stdout().splitlines() if "[nibwright_lib" in l]
            self.assertEqual(lines, [lines[0]] if lines else [], lines)
            self.assertIn(FLUSHED, lines[0])

    def test_acknowledgment_while_nothing_is_pending_is_ignored(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            mark = s.mark()
            s.run_command("click", selector="#link-ack-quit")
            wait_for(lambda: STRAY_ACK in s.read_log(), 30, "the stray acknowledgment warning")
            # The page stayed where it was: no new page load, same document.
            where = s.run_command("report_location")
            self.assertEqual(where["location"], ready["location"])
            self.assertEqual(where["load_id"], ready["load_id"])
            self.assertEqual(s.reports("ready", after=mark), [])
            self.assertEqual(s.records("ack-reached-server"), [])
            self.assertTrue(shell.running())
            s.close(wid)
            self.assertExitsZero(shell)

    def test_repeated_quits_never_lose_a_draft(self):
        with Session(self) as s:
            for run in range(20):
                shell, wid, _ = self.start(s)
                text = f"draft number {run} {time.monotonic_ns()}"
                s.run_command("set_draft", text=text)
                s.close(wid)
                self.assertExitsZero(shell)
                self.assertEqual(s.saved_draft(), text, f"run {run}")
                self.assertIn(FLUSHED, shell.stdout(), f"run {run}")


if __name__ == "__main__":
    unittest.main()
