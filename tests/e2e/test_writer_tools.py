"""The tools a writer reaches for every day: Edit > Find… (Ctrl+F) and its
find bar, the page's own keys before the window's, an image pasted from the
clipboard and files dropped from a file manager reaching the page as files,
and the notification permission the app is granted, asked for on load."""
import hashlib
import os
import re
import shutil
import unittest

from harness import Session, ShellTestCase, wait_for
from test_menu import MenuTestCase

FIND_TEXT = "The lantern road forks at the mill. A lantern hangs there; the LANTERN is out."


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class WriterToolsTestCase(MenuTestCase):
    def screen_words(self, s, wid):
        return " ".join(s.read_screen(window=wid).split())

    def on_screen(self, s, wid, words):
        # The reading runs short words together and takes "of" for "0f"
        # between figures ("20f3").
        def squeezed(text):
            return re.sub(r"(\d)0f(\d)", r"\1of\2", text.replace(" ", ""))
        return squeezed(words) in squeezed(self.screen_words(s, wid))

    def wait_words(self, s, wid, words, what=None):
        return wait_for(lambda: self.on_screen(s, wid, words), 60, what or f"{words!r} on the screen")

    def wait_find_bar(self, s, wid):
        # The bar's label is small grey text that the reading sometimes
        # takes without its colon; no other "Find" shows on this page once
        # the menu (whose item says "Find…") is gone.
        wait_for(lambda: not self.popups(s), 30, "the menu to close")
        return self.wait_words(s, wid, "Find", "the find bar")

    def view_point(self, s, wid, box):
        """The screen point in the middle of a box the page gave (CSS pixels in the view)."""
        g = s.geometry(wid)
        return (g.x + int(box["x"] + box["width"] / 2),
                g.y + g.height - box["view_height"] + int(box["y"] + box["height"] / 2))

    def page_box(self, s, name):
        got = s.run_command("page_op", name=name)
        self.assertTrue(got.get("ok"), got)
        return got["result"]

    def draft(self, s):
        return s.run_command("report_draft")["draft"]


class FindTest(WriterToolsTestCase):
    def test_ctrl_f_counts_the_matches_steps_and_wraps_and_escape_gives_the_editor_back(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            s.wait_painted(wid)
            s.run_command("set_draft", text=FIND_TEXT)
            s.key("ctrl+f", window=wid)
            self.wait_find_bar(s, wid)
            s.type_text("lantern")
            # Case-insensitive: all three.
            self.wait_words(s, wid, "1 of 3")
            self.keep(s, "find-bar.png")
            steps = [("Return", 2), ("F3", 3), ("ctrl+g", 1),           # forward, wrapping
                     ("shift+Return", 3), ("shift+F3", 2), ("ctrl+shift+g", 1)]
            for key, n in steps:
                with self.subTest(key):
                    s.key(key)
                    self.wait_words(s, wid, f"{n} of 3", f"{n} of 3 after {key}")
            s.key("Escape")
            wait_for(lambda: not self.on_screen(s, wid, "of 3"), 60, "the find bar to close")
            # The keyboard is the editor's again (where the match was, as in a browser).
            s.type_text("Lit")
            wait_for(lambda: "Lit" in self.draft(s), 30, "the typed text in the editor")

            with self.subTest("Edit > Find\u2026, a word that is not there"):
                self.choose(s, wid, "Edit", "Find\u2026")
                self.wait_find_bar(s, wid)
                s.type_text("quill")
                self.wait_words(s, wid, "No matches")
                s.key("Escape")
                wait_for(lambda: not self.on_screen(s, wid, "No matches"), 60, "the find bar to close")
            self.quit(s, shell, wid)

    def test_an_editor_that_binds_ctrl_f_and_ctrl_p_keeps_them(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            s.command("navigate", url="/keys.html")
            got = s.wait_ready(after=ready["_seq"], page="keys")
            self.assertTrue(got["focused"], got)
            mark = s.mark()
            s.key("ctrl+f", window=wid)
            s.wait_report("own-key", after=mark, what="search")
            s.key("ctrl+p", window=wid)
            s.wait_report("own-key", after=mark, what="print")
            # Neither a find bar nor a print dialog took the keyboard.
            s.type_text("still mine")
            wait_for(lambda: s.run_command("page_op", name="editor_text")["result"]["text"] == "still mine", 30,
                     "the typed text in the editor")
            self.assertEqual(self.dialogs(s, "Print"), [])
            self.assertFalse(self.on_screen(s, wid, "Find:"))
            # The window's keys the editor leaves still work: Ctrl+R reloads.
            mark = s.mark()
            s.key("ctrl+r", window=wid)
            s.wait_report("nibwright:reload", after=mark)
            s.wait_ready(after=mark, page="keys")
            self.quit(s, shell, wid)


class PasteTest(WriterToolsTestCase):
    def put_on_clipboard(self, s, path, mime):
        """Owns the clipboard with the file's bytes as `mime`, as a screenshot tool does."""
        xclip = shutil.which("xclip")
        self.assertIsNotNone(xclip, "xclip is not installed")
        s.launch(binary=xclip, args=["-quiet", "-selection", "clipboard", "-t", mime, "-i", path], name="xclip")
        wait_for(lambda: mime in s._run([xclip, "-o", "-selection", "clipboard", "-t", "TARGETS"],
                                        check=False).stdout.split(), 30, f"{mime} on the clipboard")

    def test_a_pasted_screenshot_reaches_the_page_as_a_png_file(self):
        with Session(self) as s:
            png = os.path.join(s.tmp, "screenshot.png")
            s._run(["convert", "-size", "96x64", "gradient:#b9822f-#2e2634", png])
            with open(png, "rb") as f:
                data = f.read()
            shell, wid, _ = self.start(s)
            s.run_command("set_draft", text="Before the picture.")
            self.put_on_clipboard(s, png, "image/png")

            for how in ("ctrl+v", "Edit > Paste"):
                with self.subTest(how):
                    mark = s.mark()
                    if how == "ctrl+v":
                        s.key("ctrl+v", window=wid)
                    else:
                        self.choose(s, wid, "Edit", "Paste")
                    got = s.wait_report("attached", after=mark)
                    self.assertEqual((got["how"], got["name"], got["type"], got["size"], got["sha256"]),
                                     ("paste", "image.png", "image/png", len(data), sha256(data)))
                    self.assertEqual(len(s.reports("attached", after=mark)), 1)
                    # The page took it: nothing went into the text.
                    self.assertEqual(self.draft(s), "Before the picture.")

            with self.subTest("text is pasted as ever"):
                text = os.path.join(s.tmp, "words.txt")
                with open(text, "w") as f:
                    f.write(" And after.")
                self.put_on_clipboard(s, text, "UTF8_STRING")
                mark = s.mark()
                s.key("ctrl+v", window=wid)
                wait_for(lambda: self.draft(s) == "Before the picture. And after.", 30, "the pasted text")
                self.assertEqual(s.reports("attached", after=mark), [])
            self.quit(s, shell, wid)


class DropTest(WriterToolsTestCase):
    SOURCE = (80, 60)  # the middle of the drag source's window

    def start_source(self, s, *args):
        source = s.launch(binary=s.drag_source, args=list(args), name="drag-source")
        wait_for(lambda: "ready" in source.stdout().split("\n"), 30, "the drag source")
        return source

    def lines(self, source):
        return [l for l in source.stdout().split("\n") if l]

    def wait_line(self, source, line, after=0):
        return wait_for(lambda: line in self.lines(source)[after:], 30, f"{line!r} from the drag source")

    def status(self, source):
        """The drop target's latest answer in the source's latest drag."""
        lines = self.lines(source)
        begun = len(lines) - lines[::-1].index("begin") if "begin" in lines else 0
        got = [l for l in lines[begun:] if l.startswith("status ")]
        return got[-1] if got else None

    def begin_drag(self, s, source):
        """Takes the source's item, as a hand does, and moves until the drag begins."""
        seen = len(self.lines(source))
        s.move_pointer(*self.SOURCE)
        s.button(True)
        for dx in (8, 16, 24):
            s.move_pointer(self.SOURCE[0] + dx, self.SOURCE[1] + dx)
        self.wait_line(source, "begin", seen)

    def move_in_steps(self, s, start, end, steps=6):
        for i in range(1, steps + 1):
            s.move_pointer(start[0] + (end[0] - start[0]) * i // steps, start[1] + (end[1] - start[1]) * i // steps)

    def test_a_dropped_file_reaches_the_page_and_a_drop_beside_it_does_nothing(self):
        with Session(self) as s:
            notes = os.path.join(s.tmp, "chapter notes.txt")
            data = ("Ysolde keeps the only map.\n" * 400).encode()
            with open(notes, "wb") as f:
                f.write(data)
            uri = "file://" + notes.replace(" ", "%20")
            shell, wid, ready = self.start(s)
            s.wait_painted(wid)
            sheet = self.view_point(s, wid, self.page_box(s, "sheet_box"))
            side = self.view_point(s, wid, self.page_box(s, "side_box"))
            source = self.start_source(s, "uris", uri)

            with self.subTest("on the draft"):
                mark = s.mark()
                self.begin_drag(s, source)
                self.move_in_steps(s, self.SOURCE, sheet)
                # The page saw a drag of files, and took it.
                entered = s.wait_report("drop-target", after=mark, on=True)
                self.assertEqual(entered["types"], ["Files"])
                wait_for(lambda: self.status(source) == "status copy", 30, "the page to take the drag")
                ended = self.lines(source).count("end")
                s.button(False)
                got = s.wait_report("attached", after=mark)
                self.assertEqual((got["how"], got["name"], got["type"], got["size"], got["sha256"]),
                                 ("drop", "chapter notes.txt", "text/plain", len(data), sha256(data)))
                wait_for(lambda: self.lines(source).count("end") > ended, 30, "the drag to end")

            with self.subTest("beside it, where the page takes nothing"):
                mark = s.mark()
                self.begin_drag(s, source)
                self.move_in_steps(s, self.SOURCE, sheet)
                s.wait_report("drop-target", after=mark, on=True)
                self.move_in_steps(s, sheet, side)
                wait_for(lambda: self.status(source) == "status none", 30, "the page to refuse the drag there")
                ended = self.lines(source).count("end")
                s.button(False)
                wait_for(lambda: self.lines(source).count("end") > ended, 30, "the drag to end")
                where = s.run_command("report_location")
                self.assertEqual((where["location"], where["load_id"]), (ready["location"], ready["load_id"]))
                self.assertEqual(s.reports("attached", after=mark), [])
            self.assertEqual([r for r in s.records("page") if "file:" in r.get("path", "")], [])
            self.quit(s, shell, wid)

    def drop(self, s, source, at):
        self.begin_drag(s, source)
        self.move_in_steps(s, self.SOURCE, at)
        wait_for(lambda: self.status(source) in ("status copy", "status link", "status move"), 30,
                 "the page to take the drag")
        ended = self.lines(source).count("end")
        s.button(False)
        wait_for(lambda: self.lines(source).count("end") > ended, 30, "the drag to end")

    def test_dragged_text_and_links_behave_as_in_a_browser(self):
        with Session(self) as s:
            s.install_handlers(("https",))
            shell, wid, ready = self.start(s)
            s.wait_painted(wid)
            s.run_command("set_draft", text="")
            editor = self.view_point(s, wid, self.page_box(s, "sheet_box"))
            side = self.view_point(s, wid, self.page_box(s, "side_box"))
            mark = s.mark()
            with self.subTest("text into the editor"):
                self.drop(s, self.start_source(s, "text", "A line from elsewhere."), editor)
                wait_for(lambda: self.draft(s) == "A line from elsewhere.", 30, "the dropped text in the editor")
            with self.subTest("a link of another site, on the page: the browser opens it"):
                self.drop(s, self.start_source(s, "uris", "https://example.org/dropped"), side)
                self.assertEqual(s.wait_opened(1), [["https://example.org/dropped"]])
                where = s.run_command("report_location")
                self.assertEqual((where["location"], where["load_id"]), (ready["location"], ready["load_id"]))
            self.assertEqual(s.reports("attached", after=mark), [])
            self.assertEqual(s.reports("drop-target", after=mark), [])
            self.quit(s, shell, wid)


class NotificationPermissionTest(ShellTestCase):
    def test_the_app_asking_on_load_is_granted(self):
        with Session(self) as s:
            s.start_notification_service()
            shell, wid, ready = self.start(s)
            s.command("navigate", url="/permissions.html")
            got = s.wait_ready(after=ready["_seq"], page="permissions")
            self.assertEqual(got["permission_on_load"], "granted")
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
