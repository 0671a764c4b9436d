"""Under a locale that writes a decimal comma (German, Turkish), the numbers
the shell writes for a machine keep their decimal point: the window's
background colour reaches GTK's style as written, without a theme parsing
error. The locales are the dev build's own (LOCPATH)."""
import os
import re
import unittest

from harness import Session, ShellTestCase

BACKGROUND = (230, 230, 224)   # the window's background colour (src/shell.cpp)
PARSING_ERROR = "Theme parsing error"
NO_LOCALE = "Locale not supported by C library"


class LocaleTest(ShellTestCase):
    def pixel(self, s, wid, name, x, y):
        os.makedirs(s.artifacts_dir, exist_ok=True)
        path = s.screenshot(os.path.join(s.artifacts_dir, name), window=wid)
        out = s._run(["convert", path, "-crop", f"1x1+{x}+{y}", "+repage", "-depth", "8", "txt:-"]).stdout
        found = re.search(r"#([0-9A-Fa-f]{6})", out)
        self.assertIsNotNone(found, out)
        return tuple(bytes.fromhex(found.group(1)))

    def test_a_decimal_comma_locale_keeps_the_window_background(self):
        with Session(self) as s:
            for locale in ("de_DE.UTF-8", "tr_TR.UTF-8"):
                with self.subTest(locale=locale):
                    shell, wid, _ = self.start(s, extra_env={"LC_ALL": locale, "LOCPATH": s.cfg["locale_dir"]})
                    s.wait_painted(wid)
                    # The menu bar's empty right end: the window's own
                    # background, which the page does not cover.
                    width = s.geometry(wid).width
                    self.assertEqual(self.pixel(s, wid, f"{locale}.png", width - 10, 8), BACKGROUND)
                    self.quit(s, shell, wid)
                    self.assertNotIn(NO_LOCALE, shell.stderr(), "the shell did not run under the locale")
                    self.assertNotIn(PARSING_ERROR, shell.stderr())


if __name__ == "__main__":
    unittest.main()
