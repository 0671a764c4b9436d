"""The navigation policy in the real web view: the view stays on the
application host, every other link goes to the desktop's default handler."""
import unittest

from harness import Session, ShellTestCase, wait_for

OPENING = "[nibwright_lib][INFO] opening a {} link externally"
STOPPED = "[kiln][INFO] stopped a main-frame request to another origin before it was sent"


class NavigationTest(ShellTestCase):
    def start(self, s, **launch):
        s.install_handlers(("https", "http", "mailto"))
        return super().start(s, **launch)

    def assertStayed(self, s, ready):
        """The main view still shows the page it showed, on the app host."""
        where = s.run_command("report_location")
        self.assertEqual(where["load_id"], ready["load_id"], "the page was replaced")
        self.assertEqual(where["location"], ready["location"])
        self.assertTrue(where["location"].startswith(s.cfg["app_origin"] + "/"), where)

    def test_foreign_links_open_outside_and_the_page_stays(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            origin = s.cfg["app_origin"]
            host, port = s.cfg["app_host"], s.cfg["app_port"]
            cases = [
                ("#link-foreign", "https", "https://example.org/foreign"),
                ("#link-mailto", "mailto", "mailto:writer@example.org"),
                ("#link-http-app", "http", f"http://{host}:{port}/"),
                ("#link-subdomain", "https", f"https://sub.{host}:{port}/"),
                ("#link-blank", "https", "https://example.org/blank"),
            ]
            for n, (selector, scheme, expected) in enumerate(cases, start=1):
                with self.subTest(link=selector):
                    s.activate(selector, wid)
                    opened = s.wait_opened(n)
                    self.assertEqual(opened[n - 1], [expected])
                    self.assertIn(OPENING.format(scheme), s.read_log())
                    self.assertStayed(s, ready)
            with self.subTest(how="window.open"):
                s.activate("#open-foreign", wid)
                self.assertEqual(s.wait_opened(len(cases) + 1)[-1], ["https://example.org/popup"])
                self.assertStayed(s, ready)
            with self.subTest(how="server redirect to another host"):
                s.run_command("navigate", url=f"{origin}/redirect?to=https://example.org/redirected")
                self.assertEqual(s.wait_opened(len(cases) + 2)[-1], ["https://example.org/redirected"])
                self.assertStayed(s, ready)
            with self.subTest(how="a foreign link that redirects back into the app"):
                # The redirect is followed to learn the frame; the page it
                # leads to is never shown.
                away = f"http://{host}:{port}/redirect?to={origin}/page2.html"
                s.run_command("navigate", url=away)
                self.assertEqual(s.wait_opened(len(cases) + 3)[-1], [away])
                self.assertStayed(s, ready)
            self.assertEqual(len(s.windows()), 1, "a second window appeared")
            self.quit(s, shell, wid)

    def test_a_foreign_page_goes_out_without_asking_its_server(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            host, port = s.cfg["app_host"], s.cfg["app_port"]
            slow = f"http://{host}:{port}/redirect?to=https://example.org/late&hold=1"
            s.run_command("navigate", url=slow)
            self.assertEqual(s.wait_opened(1), [[slow]])
            # The server behind it never heard of it.
            self.assertEqual(s.records("redirect"), [])
            self.assertStayed(s, ready)
            self.assertEqual(len(s.opened()), 1)
            self.quit(s, shell, wid)

    def test_requests_for_another_site_never_leave_the_view(self):
        """A link, a form (get and post) and the app host's redirect to
        another site reach the desktop's browser, and the site hears nothing
        of them from the view; frames still show that site inside them."""
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            origin = s.cfg["app_origin"]
            s.command("navigate", url="/away.html")
            page = s.wait_ready(after=ready["_seq"], page="away")
            other, other_tls = page["other"], page["other_tls"]
            cases = [
                ("link", "#away-link", f"{other}/elsewhere/link?token=one-time-link"),
                ("form get", "#away-get-send", f"{other}/elsewhere/form-get?token=one-time-form"),
                # The form's data stays in the page: the browser gets where it led.
                ("form post", "#away-post-send", f"{other}/elsewhere/form-post"),
                ("app host redirect", f"{origin}/redirect?to={other}/elsewhere/redirected",
                 f"{other}/elsewhere/redirected"),
            ]
            for n, (how, what, expected) in enumerate(cases, start=1):
                with self.subTest(how=how):
                    if what.startswith("#"):
                        s.activate(what, wid)
                    else:
                        s.command("navigate", url=what)
                    self.assertEqual(s.wait_opened(n)[n - 1], [expected])
                    self.assertIn(OPENING.format("http"), s.read_log())
                    self.assertStayed(s, page)
            # The app's host answered the redirect; its target was never asked.
            self.assertIn(f"{other}/elsewhere/redirected", [r["to"] for r in s.records("redirect")])

            with self.subTest(how="https, where the view marks its requests"):
                # The page's fetches made while its main frame starts a load
                # that goes nowhere never settle (WebKit): each step waits for
                # the stop before the page is asked anything.
                stops = s.read_log().count(STOPPED)
                s.activate("#away-link-tls", wid)
                wait_for(lambda: s.read_log().count(STOPPED) > stops, 30, "the https link to be stopped")
                s.command("navigate", url=f"{origin}/redirect?to={other_tls}/elsewhere/redirected-tls")
                wait_for(lambda: s.read_log().count(STOPPED) > stops + 1, 30, "the https redirect to be stopped")
                self.assertStayed(s, page)

            wait_for(lambda: len(s.records("elsewhere")) >= 2, 30, "the frames' requests")
            self.assertEqual(len(s.windows()), 1, "a second window appeared")
            self.quit(s, shell, wid)
            # With the view gone nothing of it can still be on its way: the
            # site heard from the frames only.
            self.assertEqual(sorted((r["path"], r["dest"]) for r in s.records("elsewhere")),
                             [("/elsewhere/framed", "iframe"), ("/elsewhere/framed-redirect", "iframe")])

    def test_own_pages_load_in_the_view(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            # window.open of an own page loads it in the one view, no second window.
            s.activate("#open-own", wid)
            popped = s.wait_ready(after=ready["_seq"])
            self.assertEqual(popped["location"], s.cfg["app_origin"] + "/index.html?via=open")
            s.activate("#link-internal", wid)
            page2 = s.wait_ready(after=popped["_seq"])
            self.assertEqual(page2["location"], s.cfg["app_origin"] + "/page2.html")
            self.assertEqual(len(s.windows()), 1)
            self.assertEqual(s.opened(), [])
            self.quit(s, shell, wid)

    def test_refused_and_unhandled_schemes(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            for url in ("file:///etc/passwd", "data:text/html,<h1>x</h1>"):
                with self.subTest(url=url):
                    # WebKit itself may stop these before the policy sees them;
                    # either way nothing loads and nothing is handed out.
                    s.run_command("navigate", url=url)
                    self.assertStayed(s, ready)
            with self.subTest(url="tel: without a handler"):
                s.run_command("navigate", url="tel:+15550100")
                wait_for(lambda: "could not open a link in the system browser: " in s.read_log(), 30,
                         "the opener's error line")
                self.assertIn(OPENING.format("tel"), s.read_log())
                self.assertStayed(s, ready)
            self.assertEqual(s.opened(), [])
            self.quit(s, shell, wid)

    def test_frames_keep_to_themselves(self):
        """Frames show their content in place; nothing a frame does reaches the
        desktop; of the page's own links only web, mail and phone ones do."""
        with Session(self) as s:
            s.install_handlers(("https", "http", "mailto", "tel", "smb", "sftp", "x-nibwright-made-up"))
            shell = s.launch()
            wid = s.wait_window()
            ready = s.wait_ready(after=shell.mark)
            s.command("navigate", url="/frames.html")
            page = s.wait_ready(after=ready["_seq"], page="frames")
            alt = s.cfg["alt_origin"]
            framed = s.wait_ready(after=ready["_seq"], page="frame", location=f"{alt}/frame.html")
            self.assertFalse(framed["top"])
            self.assertEqual(s.wait_report("data-frame", after=ready["_seq"])["origin"], "null")
            for target in page["targets"].values():
                with self.subTest(frame_goes_to=target):
                    s.wait_report("frame-navigating", after=ready["_seq"], to=target)
                    stayed = s.wait_report("frame-stayed", after=ready["_seq"], to=target)
                    self.assertTrue(stayed["location"].startswith(f"{alt}/frame.html?go="), stayed)

            s.activate("#link-sftp", wid)
            wait_for(lambda: "[nibwright_lib][WARN] refused to open a sftp link: " in s.read_log(), 30,
                     "the refusal of the sftp link")
            s.activate("#link-tel", wid)
            # The one call of the handler: none came from the frames or the sftp link.
            self.assertEqual(s.wait_opened(1), [["tel:+15550100"]])
            self.assertIn(OPENING.format("tel"), s.read_log())
            self.assertStayed(s, page)
            self.quit(s, shell, wid)

    def test_acknowledgment_navigation_completes_a_pending_quit(self):
        with Session(self, behaviour={"ack": "silent"}) as s:
            shell, wid, ready = self.start(s)
            s.close(wid)
            s.wait_report("ack-withheld", after=shell.mark)
            s.command("navigate", url="/__shell/flushed?event=quit")
            self.assertEqual(shell.wait(), 0)
            out = shell.stdout()
            self.assertIn("Quit: the page flushed its drafts", out)
            self.assertNotIn("no flush acknowledgment", out)
            self.assertEqual(s.records("ack-reached-server"), [])


if __name__ == "__main__":
    unittest.main()
