"""Page permissions: the app page reaches exactly the native operations the
configuration grants it; other origins and everything else stay refused."""
import html
import unittest

from harness import Session, ShellTestCase, wait_for

FLUSHED = "[nibwright_lib::flush][INFO] Quit: the page flushed its drafts"
# Notifications that may wait for the desktop's answer at one time.
MAX_WAITING = 8
# What the desktop sends with a click, for the window to take the focus.
TOKEN = "notify-click-1"
# What permissions.js puts in its notify_markup notification.
MARKUP_TITLE = "<b>Read</b> & <i>see</i>"
MARKUP_BODY = '<a href="file:///etc/passwd">x</a><img src="file:///usr/share/pixmaps/debian-logo.png"> \'&"'
STOPPED = "[kiln][INFO] stopped a main-frame request to another origin before it was sent"


class PermissionsTest(ShellTestCase):
    def open_page(self, s, never_answer=False, actions=False, body_markup=False):
        s.start_notification_service(never_answer=never_answer, actions=actions, body_markup=body_markup)
        s.install_handlers(("https", "http", "mailto"))
        shell = s.launch()
        wid = s.wait_window()
        ready = s.wait_ready(after=shell.mark)
        s.command("navigate", url="/permissions.html")
        s.wait_ready(after=ready["_seq"], page="permissions")
        s.wait_ready(after=ready["_seq"], page="frame")
        return shell, wid

    def op(self, s, name):
        got = s.run_command("page_op", name=name)
        self.assertTrue(got.get("ok"), got)
        return got["result"]

    def test_granted_operations_reach_the_desktop(self):
        with Session(self) as s:
            shell, wid = self.open_page(s)
            with self.subTest("notification"):
                mark = s.mark()
                s.activate("#notify", wid)
                result = s.wait_report("notify-result", after=mark)["result"]
                self.assertEqual(result, {"permission": "granted", "shown": True, "state": "granted"})
                shown = wait_for(lambda: s.notifications(), 30, "the desktop notification")
                self.assertEqual(shown[0]["summary"], "A thought is waiting")
                self.assertEqual(shown[0]["body"], "Capture it before it goes.")
                self.assertEqual(shown[0]["app"], "Nibwright")
                # A desktop that shows no actions is asked for none.
                self.assertEqual(shown[0]["actions"], [])
            with self.subTest("notification, after a frame of the app's origin asked"):
                mark = s.mark()
                s.activate("#frame-ask", wid)
                asked = s.wait_report("frame-result", after=mark, what="ask", origin=s.cfg["app_origin"])
                self.assertEqual(asked["result"]["state"], "granted", asked)
                s.activate("#notify", wid)
                result = s.wait_report("notify-result", after=mark)["result"]
                self.assertEqual(result, {"permission": "granted", "shown": True, "state": "granted"})
                shown = wait_for(lambda: s.notifications()[1:], 30, "the second desktop notification")
                self.assertEqual(shown[0]["summary"], "A thought is waiting")
            with self.subTest("open URL externally, in scope"):
                self.assertEqual(self.op(s, "open_https"), {"ok": True, "value": None})
                self.assertEqual(s.wait_opened(1)[0], ["https://example.org/from-the-page"])
                self.assertEqual(self.op(s, "open_mailto"), {"ok": True, "value": None})
                self.assertEqual(s.wait_opened(2)[1], ["mailto:editor@example.org"])
            with self.subTest("open URL externally, out of scope"):
                for name in ("open_file", "open_http"):
                    result = self.op(s, name)
                    self.assertFalse(result["ok"], result)
                    self.assertIn("scope", result["error"])
                self.assertEqual(len(s.opened()), 2)
            with self.subTest("camera"):
                self.assertFalse(self.op(s, "camera")["granted"])
            self.quit(s, shell, wid)

    def test_clicking_the_pages_notification_brings_the_window_forward_and_tells_the_page(self):
        with Session(self, wm=True) as s:
            shell, wid = self.open_page(s, actions=True)
            mark = s.mark()
            s.activate("#notify", wid)
            self.assertTrue(s.wait_report("notify-result", after=mark)["result"]["shown"])
            [shown] = wait_for(lambda: s.notifications(), 30, "the desktop notification")
            self.assertEqual(shown["actions"], ["default", "Open"])

            s.minimize(wid)
            s.wait_geometry(wid, lambda g: not g.viewable, "the window to be minimised")
            s.notification_invoke(shown["id"], activation_token=TOKEN)
            s.wait_geometry(wid, lambda g: g.viewable, "the window to be restored")
            wait_for(lambda: s.active_window() == wid, 30, "the window to be the active one")
            # The desktop's token went with the request to come forward.
            startup = s._run(["xprop", "-id", str(wid), "_NET_STARTUP_ID"]).stdout
            self.assertIn(f'"{TOKEN}"', startup)
            clicked = s.wait_report("notification-click", after=mark)
            self.assertEqual(clicked["title"], "A thought is waiting")
            self.assertEqual(len(s.reports("notification-click", after=mark)), 1)

            # Dismissed on the desktop: the page hears of it, once.
            s.notification_close(shown["id"])
            s.wait_report("notification-close", after=mark)
            # Another action, or the same notification again, reaches nothing.
            s.notification_invoke(shown["id"], action="default")
            s.run_command("report_location")
            self.assertEqual(len(s.reports("notification-click", after=mark)), 1)
            self.quit(s, shell, wid)

    def test_a_frame_of_another_origin_is_refused(self):
        with Session(self) as s:
            shell, wid = self.open_page(s)
            mark = s.mark()
            self.op(s, "frame_notify")
            result = s.wait_report("frame-result", after=mark, what="notify")["result"]
            self.assertNotEqual(result["permission"], "granted", result)
            self.op(s, "frame_invoke")
            self.assertEqual(s.wait_report("frame-result", after=mark, what="invoke")["result"], {"api": False})
            self.op(s, "frame_spoof")
            s.wait_report("frame-result", after=mark, what="spoof")
            # A legitimate call afterwards: by the time it arrives, a spoofed
            # one would have arrived too.
            self.assertEqual(self.op(s, "open_mailto")["ok"], True)
            opened = s.wait_opened(1)
            self.assertEqual(opened, [["mailto:editor@example.org"]])
            self.assertEqual(s.notifications(), [])
            self.quit(s, shell, wid)

    def test_a_page_of_another_origin_never_takes_the_view(self):
        """The app's host on another port is another site: its page goes to
        the desktop's browser and never stands in the view, not even its
        request leaves the view, so it gets no page API and borrows nothing
        of the app's standing; the app's page stays and is heard as before."""
        with Session(self) as s:
            shell, wid = self.open_page(s)
            before = s.run_command("report_location")
            alt = s.cfg["alt_origin"]
            s.command("navigate", url=f"{alt}/visitor.html")
            self.assertEqual(s.wait_opened(1), [[f"{alt}/visitor.html"]])
            wait_for(lambda: STOPPED in s.read_log(), 30, "the main-frame request to be stopped")
            where = s.run_command("report_location")
            self.assertEqual((where["location"], where["load_id"]),
                             (s.cfg["app_origin"] + "/permissions.html", before["load_id"]))
            self.assertEqual([r for r in s.records("page") if r["path"] == "/visitor.html"], [])
            self.assertEqual(s.reports(page="visitor"), [])

            # The app's own page is heard: the only notification.
            mark = s.mark()
            s.activate("#notify", wid)
            self.assertEqual(s.wait_report("notify-result", after=mark)["result"]["shown"], True)
            shown = wait_for(lambda: s.notifications(), 30, "the app's notification")
            self.assertEqual([n["summary"] for n in shown], ["A thought is waiting"])
            self.quit(s, shell, wid)

    def test_markup_in_a_pages_notification_reaches_the_desktop_as_text(self):
        """A desktop that reads markup in bodies gets the page's body escaped:
        no link to a local file, no image from one. The summary is never
        markup: it is sent as written. A desktop that reads no markup gets
        the body as written."""
        for markup in (True, False):
            with self.subTest(body_markup=markup), Session(self) as s:
                shell, wid = self.open_page(s, body_markup=markup)
                result = self.op(s, "notify_markup")
                self.assertEqual(result["shown"], True, result)
                [shown] = wait_for(lambda: s.notifications(), 30, "the desktop notification")
                if markup:
                    # Nothing a markup reader takes for a tag, an attribute
                    # or an entity of the page's own; read back, the text.
                    self.assertNotRegex(shown["body"], "[<>\"']|&(?!(amp|lt|gt|quot|apos|#39);)")
                    self.assertEqual(html.unescape(shown["body"]), MARKUP_BODY)
                else:
                    self.assertEqual(shown["body"], MARKUP_BODY)
                self.assertEqual(shown["summary"], MARKUP_TITLE)
                self.quit(s, shell, wid)

    def test_a_burst_of_notifications_to_a_hung_service_is_bounded(self):
        with Session(self) as s:
            shell, wid = self.open_page(s, never_answer=True)
            got = s.run_command("page_op", timeout=120, name="notify_burst")
            self.assertTrue(got.get("ok"), got)
            result = got["result"]
            self.assertGreaterEqual(result["accepted"], 1, result)
            self.assertLessEqual(result["accepted"], MAX_WAITING, result)
            self.assertEqual(result["errors"], {"too many notifications are waiting for the desktop":
                                                3000 - result["accepted"]})
            # The service got exactly the ones the shell took, and answers none.
            wait_for(lambda: len(s.notifications()) >= result["accepted"], 30, "the notifications taken")
            self.assertEqual(len(s.notifications()), result["accepted"])
            log = s.read_log()
            self.assertEqual(log.count("[kiln][WARN] refusing notifications"), 1, log[-3000:])
            self.assertNotIn("refused a page call to notification.show", log)
            # Still answering: the close request runs the handshake.
            self.quit(s, shell, wid)
            self.assertIn(FLUSHED, shell.stdout())


if __name__ == "__main__":
    unittest.main()
