"""Spelling checked as you type: a misspelled word in the editor is underlined
and its context menu offers WebKit's suggestions, in the language of the
user's locale, or in English when no dictionary for it is installed."""
import os
import time
import unittest

from harness import Session, wait_for
from test_menu import MenuTestCase

ENGLISH = "[kiln][INFO] checking spelling in en_US"
NO_DICTIONARY = "[kiln][INFO] no spelling dictionary for xx_YY: checking spelling in English (en_US)"


class SpellingTest(MenuTestCase):
    def red_pixels(self, s, wid):
        """Pixels of the window close to pure red: the misspelling underline."""
        shot = s.screenshot(os.path.join(s.tmp, "spelling.png"), window=wid)
        out = s._run(["convert", shot, "-fuzz", "30%", "-fill", "black", "+opaque", "red", "-fill", "white",
                      "-opaque", "red", "-format", "%[fx:round(mean*w*h)]", "info:"]).stdout.strip()
        return int(out)

    def menu_text(self, s, popup):
        """The context menu's words, read off its picture."""
        picture = s.screenshot(os.path.join(s.tmp, "context-menu.png"), window=popup)
        big = os.path.join(s.tmp, "context-menu-big.png")
        s._run(["convert", picture, "-resize", "300%", "-colorspace", "Gray", big])
        return s._run(["tesseract", big, "-"], timeout=60).stdout

    def test_misspelled_word_is_underlined_and_its_menu_suggests_the_word(self):
        for lang, line in (("C.UTF-8", ENGLISH), ("xx_YY.UTF-8", NO_DICTIONARY)):
            with self.subTest(lang=lang), Session(self) as s:
                shell, wid, _ = self.start(s, extra_env={"LANG": lang, "LC_ALL": "", "LANGUAGE": ""})
                # The checker starts once the page has loaded.
                said = wait_for(lambda: [l for l in s.read_log().splitlines() if "spelling" in l], 30,
                                "the spelling languages in the log")
                self.assertEqual(len(said), 1, said)
                self.assertTrue(said[0].endswith(line), said)
                s.wait_painted(wid)
                s.run_command("set_draft", text="")
                s.type_text("Lanterns glow. ", window=wid)
                self.assertEqual(self.red_pixels(s, wid), 0, "a correct sentence is underlined")
                s.type_text("The quikc fox", window=wid)
                wait_for(lambda: self.red_pixels(s, wid) > 0, 30, "the misspelling to be underlined")

                # The caret into the word, and the keyboard's context menu.
                s.key(*["Left"] * 6)
                s.key("shift+F10")
                [popup] = self.wait_popup(s)
                text = wait_for(lambda: (lambda t: t if "quick" in t else None)(self.menu_text(s, popup)), 30,
                                "the suggestion in the context menu")
                self.assertIn("Ignore Spelling", text)
                self.assertIn("Learn Spelling", text)
                s.key("Escape")
                wait_for(lambda: not self.popups(s), 30, "the context menu to close")
                self.quit(s, shell, wid)

    def test_no_dictionary_until_the_writer_is_in_an_editable_field(self):
        """The dictionaries cost memory and hold the event loop while they
        load: a page without a field to write in goes without them."""
        with Session(self, devserver=False) as s:
            s.start_devserver("--index", "page2.html")
            shell = s.launch()
            wid = s.wait_window()
            s.wait_ready(after=shell.mark, page="page2")
            time.sleep(3)
            self.assertNotIn("spelling", s.read_log())
            # On the writing page, whose draft takes the focus.
            mark = s.mark()
            s.run_command("navigate", url="/index.html")
            s.wait_ready(after=mark, page="index")
            wait_for(lambda: ENGLISH in s.read_log(), 30, "the spelling languages in the log")
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
