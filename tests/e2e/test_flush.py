"""The quit handshake: nothing the user typed is lost on quit, and nobody waits
longer than the flush timeout."""
import os
import signal
import time
import unittest

from harness import Session, ShellTestCase, wait_for

FLUSHED = "[nibwright_lib::flush][INFO] Quit: the page flushed its drafts"
RELOAD_FLUSHED = "[nibwright_lib::flush][INFO] Reload: the page flushed its drafts"
TIMED_OUT = "[nibwright_lib::flush][WARN] Quit: no flush acknowledgment after 5s, proceeding anyway"
STRAY_ACK = "[nibwright_lib::flush][WARN] ignored a Quit acknowledgment: no Quit is pending"
UNPROVEN = "[nibwright_lib::flush][INFO] ignored a {0} acknowledgment without the secret of the pending {0}"
NOT_WRITTEN = "log lines were not written to standard output"
QUESTION = "Leave app?"
STAYED = "[nibwright_lib::flush][INFO] Quit cancelled: the user chose to stay on the page"
UNANSWERED = ("[nibwright_lib::flush][WARN] Quit: the page's question was not answered within 15s; "
              "going on as the system asked")


def _own_end(fd, flags):
    """A non-blocking description of a pipe end of our own, so the shell's
    end keeps its blocking mode."""
    return os.open(f"/proc/self/fd/{fd}", flags | os.O_NONBLOCK)


def fill_pipe(write_fd):
    own = _own_end(write_fd, os.O_WRONLY)
    try:
        while True:
            os.write(own, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(own)


def drain_pipe(read_fd):
    own = _own_end(read_fd, os.O_RDONLY)
    out = b""
    try:
        while True:
            chunk = os.read(own, 65536)
            if not chunk:
                break
            out += chunk
    except BlockingIOError:
        pass
    finally:
        os.close(own)
    return out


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

    def test_standard_output_that_nobody_reads_holds_nothing_up(self):
        r, w = os.pipe()
        try:
            fill_pipe(w)
            with Session(self) as s:
                shell = s.launch(stdout=w)
                wid = s.wait_window()
                s.wait_ready(after=shell.mark)
                # A line logged on the event loop while standard output takes nothing.
                s.run_command("click", selector="#link-ack-quit")
                wait_for(lambda: STRAY_ACK in s.read_log(), 30, "the stray acknowledgment warning")
                # Once it takes lines again, one warning says what it missed.
                drain_pipe(r)
                s.run_command("click", selector="#link-ack-quit")
                wait_for(lambda: s.read_log().count(STRAY_ACK) == 2, 30, "the second warning")
                self.assertEqual(s.read_log().count(NOT_WRITTEN), 1)
                self.assertIn(NOT_WRITTEN, drain_pipe(r).decode(errors="replace"))
                # Full again: the close request still ends it with the handshake.
                fill_pipe(w)
                s.run_command("click", selector="#link-ack-quit")
                wait_for(lambda: s.read_log().count(STRAY_ACK) == 3, 30, "the third warning")
                s.close(wid)
                self.assertExitsZero(shell)
                self.assertIn(FLUSHED, s.read_log())
        finally:
            os.close(r)
            os.close(w)

    def test_a_frame_that_forges_acknowledgments_ends_no_wait(self):
        """A frame of another origin navigates itself to the acknowledgment
        address again and again while the page saves slowly: the reload and
        the quit still wait for the page's own acknowledgment."""
        with Session(self, behaviour={"save_delay_ms": 2500}) as s:
            shell, wid, ready = self.start(s)
            s.command("navigate", url="/hostile.html?how=forge-acks")
            page = s.wait_ready(after=ready["_seq"], page="hostile")
            s.wait_report("ready", after=ready["_seq"], page="hostile-frame")
            # The forgeries reach the shell before anything is asked of the page.
            wait_for(lambda: STRAY_ACK in s.read_log(), 30, "a forged acknowledgment to reach the shell")

            s.run_command("set_draft", text="Kept across the reload.")
            mark = s.mark()
            s.key("ctrl+r", window=wid)
            saved = s.wait_record("draft-saved", after=mark)
            again = s.wait_ready(after=mark, page="hostile")
            self.assertLess(saved["seq"], again["_seq"], "the page was reloaded before it had saved")
            self.assertNotEqual(again["load_id"], page["load_id"])
            self.assertEqual(again["draft"], "Kept across the reload.")
            # The first forgeries after the event are logged (the rest are counted).
            self.assertIn(UNPROVEN.format("Reload"), s.read_log())

            # The frame's report may come before the page's own: it loads no draft.
            s.wait_report("ready", after=mark, page="hostile-frame")
            s.run_command("set_draft", text="Kept across the quit.")
            mark = s.mark()
            s.close(wid)
            quit = s.wait_report("nibwright:quit", after=mark)
            # Still forging while the page saves.
            s.wait_report("forging", after=quit["_seq"])
            self.assertExitsZero(shell)
            self.assertEqual(s.saved_draft(), "Kept across the quit.")
            self.assertIn(FLUSHED, shell.stdout())
            self.assertNotIn("no flush acknowledgment", shell.stdout())
            self.assertEqual(s.records("ack-reached-server"), [])

    def test_a_page_of_the_old_protocol_waits_for_the_limit_and_loses_nothing(self):
        """A page that acknowledges without the event's secret is not heard:
        it has saved, and the shell goes on after the flush timeout."""
        with Session(self, behaviour={"ack": "old"}) as s:
            shell, wid, _ = self.start(s)
            s.run_command("set_draft", text="Saved by a page of the old protocol.")
            mark = s.mark()
            s.close(wid)
            event = s.wait_report("nibwright:quit", after=mark)
            self.assertEqual((event["interface"], event["bubbles"], event["cancelable"]), ("CustomEvent", False, False))
            self.assertEqual(event["nonce_length"], 32)
            s.wait_report("ack-sent", after=mark, old=True)
            self.assertExitsZero(shell)
            self.assertEqual(s.saved_draft(), "Saved by a page of the old protocol.")
            out = shell.stdout()
            self.assertIn(UNPROVEN.format("Quit"), out)
            self.assertIn(TIMED_OUT, out)
            self.assertNotIn(FLUSHED, out)
            self.assertEqual(s.records("ack-reached-server"), [])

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


class PageGuardTest(ShellTestCase):
    """An editor that asks before it is left (its "beforeunload") gets its
    question on every road out, after the page has saved."""

    def open_editor(self, s, text):
        shell, wid, ready = self.start(s)
        s.command("navigate", url="/guarded.html")
        s.wait_ready(after=ready["_seq"], page="guarded")
        # Typed as a person would: the page has been interacted with.
        s.run_command("focus", selector="#draft")
        s.type_text(text, window=wid)
        wait_for(lambda: s.run_command("report_draft").get("draft") == text, 30, "the typed text in the editor")
        return shell, wid

    def wait_question(self, s):
        return wait_for(lambda: s.windows_titled(QUESTION), 30, f"the question {QUESTION!r}")[0]

    def stay(self, s, question, stayed_before):
        """Return: the question's default, which stays."""
        s.key("Return", window=question)
        wait_for(lambda: s.read_log().count(STAYED) == stayed_before + 1, 30, "the cancelled quit")
        wait_for(lambda: not s.windows_titled(QUESTION), 30, "the question to go away")

    def test_closing_asks_the_page_and_stay_keeps_the_text(self):
        with Session(self) as s:
            shell, wid = self.open_editor(s, "Unsaved in the editor's eyes")
            mark = s.mark()
            s.close(wid)
            question = self.wait_question(s)
            # The page had saved before it was asked.
            self.assertEqual(s.wait_record("draft-saved", after=mark)["text"], "Unsaved in the editor's eyes")
            self.stay(s, question, 0)
            self.assertTrue(shell.running())
            self.assertEqual(s.run_command("report_draft")["draft"], "Unsaved in the editor's eyes")

            # A second close asks again; Leave ends the shell.
            s.close(wid)
            question = self.wait_question(s)
            s.key("alt+l", window=question)
            self.assertExitsZero(shell)
            self.assertEqual(shell.stdout().count(FLUSHED), 2)
            self.assertEqual(s.saved_draft(), "Unsaved in the editor's eyes")

    def test_a_guarded_page_that_stops_answering_holds_no_quit(self):
        with Session(self) as s:
            shell, wid = self.open_editor(s, "Typed before the page hung")
            s.run_command("page_op", name="hang_on_quit")
            s.close(wid)
            # Nobody can save or ask: the flush runs its time, and the page is not waited for.
            self.assertExitsZero(shell)
            self.assertIn(TIMED_OUT, shell.stdout())
            self.assertEqual(s.windows_titled(QUESTION), [])

    def test_ctrl_q_and_sigterm_take_the_same_road(self):
        with Session(self) as s:
            shell, wid = self.open_editor(s, "Asked about on every road")
            s.key("ctrl+q", window=wid)
            self.stay(s, self.wait_question(s), 0)
            self.assertTrue(shell.running())
            self.assertEqual(s.run_command("report_draft")["draft"], "Asked about on every road")

            # The system's quit asks too, and nobody answering does not hold it.
            os.kill(shell.pid, signal.SIGTERM)
            self.wait_question(s)
            self.assertExitsZero(shell)
            self.assertIn(UNANSWERED, shell.stdout())
            self.assertEqual(shell.stdout().count(FLUSHED), 2)
            self.assertEqual(s.saved_draft(), "Asked about on every road")


if __name__ == "__main__":
    unittest.main()
