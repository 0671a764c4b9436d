"""The page's badge (navigator.setAppBadge / clearAppBadge) on the desktop's
launcher: the app's top page only, values as the Badging API reads them,
and nothing left shown once the program has ended."""
import unittest

from harness import Session, ShellTestCase, wait_for


class BadgeTest(ShellTestCase):
    def open_page(self, s):
        s.start_launcher_recorder()
        shell = s.launch()
        wid = s.wait_window()
        ready = s.wait_ready(after=shell.mark)
        s.command("navigate", url="/permissions.html")
        s.wait_ready(after=ready["_seq"], page="permissions")
        s.wait_ready(after=ready["_seq"], page="frame", origin=s.cfg["alt_origin"])
        s.wait_ready(after=ready["_seq"], page="frame", origin=s.cfg["app_origin"])
        return shell, wid

    def op(self, s, name):
        got = s.run_command("page_op", name=name)
        self.assertTrue(got.get("ok"), got)
        return got["result"]

    @staticmethod
    def counts(s):
        """What each update told the launcher: the count, or None for none."""
        out = []
        for u in s.launcher_updates():
            p = u["properties"]
            self_named = u["app_uri"] == f"application://{s.identifier}.desktop"
            out.append((p["count"] if p.get("count-visible") else None) if self_named else ("other", u["app_uri"]))
        return out

    def wait_count(self, s, seen, count):
        """Waits for the next update; it must show `count` (None: none)."""
        got = wait_for(lambda: self.counts(s)[seen:], 30, f"the launcher to show {count}")
        self.assertEqual(got[0], count, self.counts(s))
        return seen + 1

    def test_the_pages_badge_shows_on_the_launcher_until_cleared_or_the_program_ends(self):
        with Session(self) as s:
            shell, wid = self.open_page(s)
            self.assertEqual(self.op(s, "badge_3"), {"ok": True})
            seen = self.wait_count(s, 0, 3)
            self.assertEqual(self.op(s, "badge_clear"), {"ok": True})
            seen = self.wait_count(s, seen, None)

            # Bad values reject as the Badging API says and change nothing;
            # a fraction is cut, no argument is a mark, and 0 clears.
            bad = self.op(s, "badge_bad")
            self.assertEqual(bad, {name: {"ok": False, "error": "TypeError"}
                                   for name in ("negative", "NaN", "infinite", "huge", "word", "symbol")})
            self.assertEqual(self.op(s, "badge_7_9"), {"ok": True})
            seen = self.wait_count(s, seen, 7)
            self.assertEqual(self.op(s, "badge_flag"), {"ok": True})
            seen = self.wait_count(s, seen, 1)
            self.assertEqual(self.op(s, "badge_zero"), {"ok": True})
            seen = self.wait_count(s, seen, None)

            self.assertEqual(self.op(s, "badge_3"), {"ok": True})
            seen = self.wait_count(s, seen, 3)
            # Kept across the app's own pages, and taken away when the program ends.
            mark = s.mark()
            s.command("navigate", url="/index.html")
            s.wait_ready(after=mark, page="index")
            self.quit(s, shell, wid)
            self.assertEqual(self.counts(s)[seen:], [None])

    def test_frames_get_no_badge(self):
        with Session(self) as s:
            shell, wid = self.open_page(s)
            for op, origin in (("frame_badge", s.cfg["alt_origin"]), ("same_frame_badge", s.cfg["app_origin"])):
                with self.subTest(origin):
                    mark = s.mark()
                    self.op(s, op)
                    got = s.wait_report("frame-result", after=mark, what="badge", origin=origin)["result"]
                    self.assertEqual(got, {"api": False, "error": "TypeError"})
            # A call of the page's own afterwards: by the time its update
            # arrives, one of the frames' would have arrived too.
            self.assertEqual(self.op(s, "badge_3"), {"ok": True})
            wait_for(lambda: self.counts(s), 30, "the launcher update")
            self.assertEqual(self.counts(s), [3])
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
