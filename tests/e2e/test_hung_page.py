"""A page that stops answering: after about ten seconds the window says "The
page is not responding" with Wait and Reload, both reachable from the
keyboard; Wait hides it until the page has been silent another ten seconds,
Reload ends the page's process and loads it again. View > Reload and quit get
through a hung page within the handshake's limit. A page busy for three
seconds shows nothing."""
import unittest

from harness import Session, ShellTestCase, wait_for

MESSAGE = "The page is not responding"
SILENT = "[kiln][WARN] the page has not answered for 10 s"
WAITING = "[kiln][INFO] waiting for the page to answer"
ENDED = "[kiln][WARN] the page's process ended: it was ended on request"
RELOAD_WAITED = "Reload: no flush acknowledgment after 5s, proceeding anyway"
QUIT_WAITED = "Quit: no flush acknowledgment after 5s, proceeding anyway"


class HungPageTest(ShellTestCase):
    def open_stuck(self, s):
        shell, wid, _ = self.start(s)
        mark = s.mark()
        s.command("navigate", url="/stuck.html")
        s.wait_ready(after=mark, page="stuck")
        return shell, wid

    def hang(self, s):
        mark = s.mark()
        s.command("page_op", name="hang")
        s.wait_report("hanging", after=mark)

    def screen_words(self, s, wid):
        return " ".join(s.read_screen(window=wid).split())

    def test_view_reload_and_quit_get_through_a_hung_page(self):
        with Session(self) as s:
            shell, wid = self.open_stuck(s)
            self.hang(s)
            mark = s.mark()
            s.key("ctrl+r", window=wid)
            s.wait_ready(after=mark, page="stuck", timeout=30)
            log = s.read_log()
            self.assertIn(RELOAD_WAITED, log)
            self.assertEqual(log.count(ENDED), 1)

            self.hang(s)
            s.key("ctrl+q", window=wid)
            self.assertExitsZero(shell, timeout=30)
            self.assertIn(QUIT_WAITED, s.read_log())

    def test_a_hung_page_gets_the_bar_and_reload_brings_it_back(self):
        with Session(self) as s:
            shell, wid = self.open_stuck(s)
            self.hang(s)
            wait_for(lambda: SILENT in s.read_log(), 60, "the page to be reported silent")
            wait_for(lambda: all(w in self.screen_words(s, wid) for w in (MESSAGE, "Wait", "Reload")), 60,
                     "the bar on the screen")
            # The keyboard reaches the bar, whatever the hung page does with keys.
            s.key("alt+w", window=wid)
            wait_for(lambda: WAITING in s.read_log(), 30, "Wait to be taken")
            wait_for(lambda: MESSAGE not in self.screen_words(s, wid), 60, "the bar to go")
            wait_for(lambda: s.read_log().count(SILENT) == 2, 60, "the bar to come back")
            mark = s.mark()
            s.key("alt+r", window=wid)
            s.wait_ready(after=mark, page="stuck", timeout=30)
            self.assertEqual(s.read_log().count(ENDED), 1)
            wait_for(lambda: MESSAGE not in self.screen_words(s, wid), 60, "the bar to go with the page")
            # The page answers again, and the shell quits as ever.
            self.quit(s, shell, wid)

    def test_a_page_busy_for_three_seconds_shows_nothing(self):
        with Session(self) as s:
            shell, wid = self.open_stuck(s)
            got = s.run_command("page_op", name="busy", timeout=60)
            self.assertEqual(got["result"], {"busy_ms": 3000})
            self.assertNotIn(MESSAGE, self.screen_words(s, wid))
            self.assertNotIn(SILENT, s.read_log())
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
