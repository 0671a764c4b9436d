"""The navigation policy in the real web view: the view stays on the
application host, every other link goes to the desktop's default handler."""
import signal
import unittest

from harness import Session, ShellTestCase, wait_for

OPENING = "[nibwright_lib][INFO] opening a {} link externally"
STOPPED = "[kiln][INFO] stopped a main-frame request to another origin before it was sent"
REFUSED_PAGE = "[nibwright_lib][WARN] refused to show a {}: page in place of the app: it is not one of the app's own"
QUESTION = "Leave app?"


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
            # The handlers start with the signals a program expects: none
            # blocked of those the shell holds, SIGPIPE not ignored.
            started = s.opened_signals()
            self.assertEqual(len(started), len(s.opened()))
            for state in started:
                self.assertFalse(state["blocked"] & {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}, state)
                self.assertNotIn(signal.SIGPIPE, state["ignored"], state)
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
            # The frames' own loads first: a main-frame load stopped while
            # theirs still connect can take them down with it.
            wait_for(lambda: len(s.records("elsewhere")) >= 2, 30, "the frames' requests")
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
            # The page asks before it is left, on the way out too.
            s.close(wid)
            question = wait_for(lambda: s.windows_titled(QUESTION), 30, "the page's question")[0]
            s.key("alt+l", window=question)
            self.assertExitsZero(shell)

    def test_an_acknowledgment_without_the_secret_completes_nothing(self):
        """The acknowledgment address alone, or with a made-up secret, is
        cancelled and ignored: the pending quit runs its full wait."""
        with Session(self, behaviour={"ack": "silent"}) as s:
            shell, wid, ready = self.start(s)
            s.close(wid)
            s.wait_report("ack-withheld", after=shell.mark)
            for query in ("event=quit", "event=quit&nonce=" + "0" * 32):
                s.command("navigate", url="/__shell/flushed?" + query)
            wait_for(lambda: s.read_log().count("ignored a Quit acknowledgment without the secret") == 2, 30,
                     "both acknowledgments to be ignored")
            self.assertEqual(shell.wait(), 0)
            out = shell.stdout()
            self.assertIn("Quit: no flush acknowledgment after 5s, proceeding anyway", out)
            self.assertNotIn("Quit: the page flushed its drafts", out)
            self.assertEqual(s.records("ack-reached-server"), [])

    def click_into_frame(self, s, wid, n=0):
        """A real click in the page's frame, about its middle: the n-th case
        a little to the right (xdotool's synced move to where the pointer
        already is waits for a motion that never comes)."""
        box = s.run_command("page_op", name="frame_box")["result"]
        g = s.geometry(wid)
        s.click(g.x + int(box["x"] + box["width"] / 2) + 9 * n,
                g.y + g.height - box["view_height"] + int(box["y"] + box["height"] / 2))

    def try_take_overs(self, s, shell, wid, cases):
        """On a click in it, a frame of another origin tries to put a page of
        its own (a fake sign-in) in place of the app. Each case: (name, query
        of hostile.html, the scheme refused, whether the app's document stays
        the same one)."""
        origin = s.cfg["app_origin"]
        for n, (name, query, scheme, same_document) in enumerate(cases):
            with self.subTest(name):
                how = query.split("&")[0].split("=")[1]
                mark = s.mark()
                refusals = s.read_log().count(REFUSED_PAGE.format(scheme))
                s.command("navigate", url=f"/hostile.html?{query}")
                page, frame = self.wait_hostile(s, mark, how)
                self.assertFalse(frame["top"])
                self.assertEqual(frame["origin"], "null" if "sandbox=1" in query else s.cfg["alt_origin"])
                self.click_into_frame(s, wid, n)
                wait_for(lambda: s.read_log().count(REFUSED_PAGE.format(scheme)) > refusals, 30,
                         f"the refusal of the {scheme}: page")
                if same_document:
                    where = s.run_command("report_location")
                    self.assertEqual(where["load_id"], page["load_id"], "the app's page was replaced")
                else:
                    # Its document was already gone; the app's page came back in its place.
                    again, _ = self.wait_hostile(s, page["_seq"], how)
                    where = s.run_command("report_location")
                    self.assertEqual(where["load_id"], again["load_id"])
                self.assertEqual(where["location"], f"{origin}/hostile.html?{query}")
                self.assertEqual(s.reports("takeover-shown"), [])
                self.assertEqual(s.reports("wrote-into-top"), [])
                self.assertEqual(s.opened(), [])
                self.assertEqual(s.windows(), [wid])
                if "guard=1" in query:
                    continue  # it would ask before the reload too
                # Reload shows the app.
                mark = s.mark()
                s.key("ctrl+r", window=wid)
                again, _ = self.wait_hostile(s, mark, how)
                self.assertEqual(again["location"], f"{origin}/hostile.html?{query}")

    def wait_hostile(self, s, after, how):
        """The hostile page's and its frame's ready reports after `after`:
        the frame's too, so none of it comes late into the next case."""
        page = s.wait_ready(after=after, page="hostile", how=how)
        frame = s.wait_report("ready", after=after, page="hostile-frame", how=how)
        return page, frame

    def test_a_frame_of_another_origin_cannot_put_its_page_in_the_apps_place(self):
        """Every road a browser gives a frame to the top, to a blob: page of
        its own: the app stays, nothing reaches the desktop, Reload shows the
        app."""
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            self.try_take_overs(s, shell, wid, [
                ("a target=_top link", "how=top-link", "blob", True),
                ("top.location", "how=top-location", "blob", True),
                ("window.open", "how=window-open", "blob", True),
                ("a sandboxed frame's target=_top link", "how=top-link&sandbox=1", "blob", True),
            ])
            self.quit(s, shell, wid)

    def test_a_frame_of_another_origin_cannot_blank_the_app(self):
        """about:blank is shown without a request, so it cannot be stopped
        once it goes ahead: a page that guards itself keeps its document (the
        shell answers its question with stay), any other gets the app back at
        once."""
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            self.try_take_overs(s, shell, wid, [
                ("top.location = about:blank", "how=top-about", "about", False),
                ("top.location = about:blank, guarded page", "how=top-about&guard=1", "about", True),
            ])
            # The guarded page asks on the way out; Leave ends the shell.
            s.close(wid)
            question = wait_for(lambda: s.windows_titled(QUESTION), 30, "the page's question")[0]
            s.key("alt+l", window=question)
            self.assertExitsZero(shell)



if __name__ == "__main__":
    unittest.main()
