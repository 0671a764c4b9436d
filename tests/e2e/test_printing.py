"""Printing: File > Print… (Ctrl+P) and the page's own window.print() after a
click or key open the print dialog; printing to a PDF file gives the page as
the app lays it out for print, and a frame's own window.print() the frame
alone; a cancelled dialog prints nothing."""
import os
import subprocess
import time
import unittest

from harness import Session, wait_for
from test_menu import MenuTestCase

DRAFT = "The lantern road forks at the mill. Ysolde keeps the only map."
UNASKED = "[kiln][INFO] ignored the page's print request: no click or key press came before it"
FRAME_TEXT = "The frame's own document"
FLOODS_TEXT = "Main document of the page"
SILENT = "the page has not answered"


class PrintingTest(MenuTestCase):
    def print_to_folder(self, s):
        """Makes the test's own folder the documents folder, where the
        dialog's "Print to File" puts output.pdf."""
        folder = os.path.join(s.tmp, "printed")
        os.makedirs(folder)
        with open(os.path.join(s.config_home, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOCUMENTS_DIR="{folder}"\n')
        return folder

    def answer_dialog(self, s, *keys):
        [dialog] = self.wait_dialogs(s, "Print")
        s.focus(dialog)
        s.key(*keys)
        wait_for(lambda: not self.dialogs(s, "Print"), 30, "the print dialog to close")

    def click_box(self, s, wid, box):
        """A real click in the middle of a box the page gave (CSS pixels in the view)."""
        g = s.geometry(wid)
        s.click(g.x + int(box["x"] + box["width"] / 2),
                g.y + g.height - box["view_height"] + int(box["y"] + box["height"] / 2))

    def printed_text(self, path, expect=DRAFT):
        """The PDF's text, once the whole file is there."""
        def read():
            if not os.path.exists(path):
                return None
            out = subprocess.run(["pdftotext", path, "-"], capture_output=True, text=True, timeout=60)
            return out.stdout if out.returncode == 0 and expect in out.stdout else None
        return wait_for(read, 60, f"{expect!r} printed to {path}")

    def test_print_to_a_pdf_from_the_menu_and_from_the_page(self):
        with Session(self) as s:
            folder = self.print_to_folder(s)
            pdf = os.path.join(folder, "output.pdf")
            shell, wid, _ = self.start(s)
            s.run_command("set_draft", text=DRAFT)

            with self.subTest("Ctrl+P, then Cancel"):
                s.key("ctrl+p", window=wid)
                self.answer_dialog(s, "Escape")
                s.run_command("report_location")
                time.sleep(1)  # room for a stray job to show up; nothing is timed
                self.assertEqual(os.listdir(folder), [])

            with self.subTest("File > Print\u2026 to a file"):
                self.choose(s, wid, "File", "Print\u2026")
                # The only printer here is "Print to File"; its PDF goes to the documents folder.
                self.answer_dialog(s, "Down", "Return")
                text = self.printed_text(pdf)
                # Laid out for print: the draft, without the app around it.
                self.assertIn("Today\u2019s draft", text)
                for screen_only in ("Links and downloads", "LINKS AND DOWNLOADS", "Save", "words"):
                    self.assertNotIn(screen_only, text)
                os.remove(pdf)

            with self.subTest("window.print() without a click or key is ignored"):
                got = s.run_command("page_op", name="print")
                self.assertTrue(got.get("ok"), got)
                # Logged where the dialog would have been shown.
                wait_for(lambda: UNASKED in s.read_log(), 30, "the ignored request in the log")
                self.assertEqual(self.dialogs(s, "Print"), [])

            with self.subTest("window.print() from the page's Print button"):
                self.click_box(s, wid, s.run_command("page_op", name="print_box")["result"])
                # The dialog offers the last choice again.
                self.answer_dialog(s, "Return")
                self.printed_text(pdf)

            self.assertEqual(os.listdir(folder), ["output.pdf"])
            self.assertNotIn("could not print", s.read_log())
            self.quit(s, shell, wid)

    def test_a_click_in_a_frame_of_another_origin_lets_its_print_through(self):
        with Session(self) as s:
            folder = self.print_to_folder(s)
            pdf = os.path.join(folder, "output.pdf")
            shell, wid, _ = self.start(s)
            mark = s.mark()
            s.command("navigate", url="/floods.html")
            s.wait_ready(after=mark, page="floods")
            box = s.run_command("page_op", name="print_frame")["result"]
            s.wait_report("ready", page="flood-frame", after=mark)
            self.click_box(s, wid, box)
            self.answer_dialog(s, "Down", "Return")
            # The frame's print() returns once its dialog is answered, as in a browser.
            s.wait_report("printed", by="frame-button", after=mark)
            # The frame alone, not the page around it.
            text = self.printed_text(pdf, FRAME_TEXT)
            self.assertNotIn(FLOODS_TEXT, text)
            os.remove(pdf)
            # The menu's Print prints the page, the frame's choice offered again.
            s.key("ctrl+p", window=wid)
            self.answer_dialog(s, "Return")
            self.printed_text(pdf, FLOODS_TEXT)
            self.assertNotIn("could not print", s.read_log())
            self.quit(s, shell, wid)

    def test_a_frame_waits_in_print_while_its_dialog_is_open_and_is_not_taken_for_hung(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            mark = s.mark()
            s.command("navigate", url="/floods.html")
            s.wait_ready(after=mark, page="floods")
            box = s.run_command("page_op", name="print_frame")["result"]
            s.wait_report("ready", page="flood-frame", after=mark)
            self.click_box(s, wid, box)
            [dialog] = self.wait_dialogs(s, "Print")
            # Longer than the page watch gives a silent page (10 s), after
            # WebKit's own report that the view does not answer its input (about
            # 3 s): room for a wrong bar to show up; nothing is timed.
            time.sleep(15)
            self.assertNotIn(SILENT, s.read_log())
            self.assertEqual(s.reports("printed", after=mark, by="frame-button"), [])
            s.focus(dialog)
            s.key("Escape")
            s.wait_report("printed", by="frame-button", after=mark)
            self.assertEqual(self.dialogs(s, "Print"), [])
            self.quit(s, shell, wid)

    def test_a_print_that_fails_shows_a_box_and_logs_the_error(self):
        with Session(self) as s:
            # The documents folder under a plain file: no PDF can be made there.
            blocker = os.path.join(s.tmp, "not-a-folder")
            open(blocker, "w").close()
            with open(os.path.join(s.config_home, "user-dirs.dirs"), "w") as f:
                f.write(f'XDG_DOCUMENTS_DIR="{blocker}/printed"\n')
            shell, wid, _ = self.start(s)
            s.run_command("set_draft", text=DRAFT)
            s.key("ctrl+p", window=wid)
            self.answer_dialog(s, "Down", "Return")
            [box] = self.wait_dialogs(s, "Could not print")
            line = wait_for(lambda: [l for l in s.read_log().splitlines() if "could not print" in l], 30,
                            "the error line")
            self.assertEqual(len(line), 1, line)
            self.assertRegex(line[0], r"\]\[kiln\]\[ERROR\] could not print: \S")
            self.keep(s, "print-failed.png")
            s.focus(box)
            s.key("Return")
            wait_for(lambda: not self.dialogs(s, "Could not print"), 30, "the box to close")
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
