"""Links from other programs: the one address the command line may name, a
link of the app's own scheme or an https address of the app, opens that page
(in the running instance once the page has saved); anything else is refused
with a warning and opens nothing."""
import unittest

from harness import Session, ShellTestCase, wait_for

FLUSHED = "[nibwright_lib::flush][INFO] Reload: the page flushed its drafts"
REFUSED = '[nibwright_lib][WARN] refused to open "{}" from the command line: '
STARTUP_ID = "e2e-link-3_TIME0"


class OpenAddressTest(ShellTestCase):
    def test_a_link_from_another_program_opens_in_the_running_instance_after_the_page_saved(self):
        with Session(self) as s:
            scheme = s.cfg["link_scheme"]
            first, wid, _ = self.start(s)
            s.run_command("set_draft", text="Saved before the notes opened.")
            mark = s.mark()
            second = s.launch(args=[f"{scheme}://notes"], extra_env={"DESKTOP_STARTUP_ID": STARTUP_ID})
            self.assertEqual(second.wait(), 0, second.stderr()[-3000:])

            notes = s.wait_ready(after=mark, page="notes")
            self.assertEqual(notes["location"], s.cfg["app_origin"] + "/notes")
            saved = s.wait_record("draft-saved", after=mark)
            self.assertEqual(saved["text"], "Saved before the notes opened.")
            self.assertLess(saved["seq"], notes["_seq"], "the notes opened before the page had saved")
            self.assertIn(FLUSHED, s.read_log())
            # In the first instance's one window, which the launch's id brought forward.
            self.assertEqual(s.shell_pids(), [first.pid])
            self.assertEqual(s.windows(), [wid])
            prop = s._run(["xprop", "-id", str(wid), "_NET_STARTUP_ID"]).stdout
            self.assertIn(f'"{STARTUP_ID}"', prop)

            # An https address of the app takes the same road.
            mark = s.mark()
            second = s.launch(args=[s.cfg["app_origin"] + "/notes?from=browser#top"])
            self.assertEqual(second.wait(), 0, second.stderr()[-3000:])
            again = s.wait_ready(after=mark, page="notes")
            self.assertEqual(again["location"], s.cfg["app_origin"] + "/notes?from=browser#top")
            self.quit(s, first, wid)

    def test_anything_else_is_refused_with_a_warning_and_opens_nothing(self):
        with Session(self) as s:
            scheme = s.cfg["link_scheme"]
            s.install_handlers(("https", "http", "file"))
            first, wid, ready = self.start(s)
            mark = s.mark()
            # Each as the warning shows it: never a user name or password.
            refused = {f"{scheme}://x/../../etc": f"{scheme}://x/../../etc", "file:///etc/passwd": "file:///etc/passwd",
                       "https://example.org/notes": "https://example.org/notes", "--help": "--help", "-h": "-h",
                       f"{scheme}://writer:secret@notes": f"{scheme}://***@notes", "/etc/passwd": "/etc/passwd"}
            for argument, shown in refused.items():
                with self.subTest(argument):
                    second = s.launch(args=[argument])
                    self.assertEqual(second.wait(), 0, second.stderr()[-3000:])
                    wait_for(lambda: REFUSED.format(shown) in s.read_log(), 30, f"the warning about {argument}")
            self.assertNotIn("secret", s.read_log())
            # The page heard of none of them: the same load, no flush, no page asked for.
            where = s.run_command("report_location")
            self.assertEqual((where["location"], where["load_id"]), (s.cfg["app_url"], ready["load_id"]))
            self.assertEqual(s.records("page", after=mark), [])
            self.assertEqual(s.reports("ready", after=mark), [])
            self.assertNotIn("[nibwright_lib::flush]", s.read_log())
            self.assertEqual(s.opened(), [])
            self.assertEqual(s.shell_pids(), [first.pid])
            self.quit(s, first, wid)

    def test_a_first_start_with_a_link_opens_it_in_place_of_the_root(self):
        with Session(self) as s:
            scheme = s.cfg["link_scheme"]
            shell = s.launch(args=[f"{scheme}://notes?tab=recent#top"])
            wid = s.wait_window()
            ready = s.wait_ready(after=shell.mark)
            self.assertEqual((ready["page"], ready["location"]),
                             ("notes", s.cfg["app_origin"] + "/notes?tab=recent#top"))
            self.quit(s, shell, wid)

            shell = s.launch(args=["--help"])
            wid = s.wait_window()
            ready = s.wait_ready(after=shell.mark)
            self.assertEqual(ready["location"], s.cfg["app_url"])
            self.assertIn(REFUSED.format("--help"), s.read_log())
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
