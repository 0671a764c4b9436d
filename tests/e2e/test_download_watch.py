"""Downloads a person can watch: the list along the bottom of the window shows
each download's progress without a click, cancels it, and offers the saved
file; a download that ends while the window is behind others is announced;
the launcher shows the progress; and what arrives without a length never
replaces a file the user already has. The list is read off the window's
picture (OCR), and its buttons are clicked where the picture shows them."""
import hashlib
import os
import re
import shutil
import time
import unittest
import urllib.parse

from harness import Session, wait_for
from test_download import FAILED_LINE, FAILED_TITLE, SETTLE, DownloadSteps, listing, write

CANCELLED_LINE = "[nibwright_lib::download][INFO] a download was cancelled"
# The bottom strip of the window where the list shows, in pixels.
STRIP = 110
SCALE = 3


def stream_url(name, size, rate=0, chunked=False, cut=""):
    query = {"name": name, "size": size, "rate": rate}
    if chunked:
        query["chunked"] = 1
    if cut:
        query["cut"] = cut
    return "/download/stream?" + urllib.parse.urlencode(query)


def size_kb(text):
    """'123 kB' or '1.2 MB' or '900 bytes' -> bytes (approximately)."""
    m = re.fullmatch(r"([\d.]+)\s*(bytes|kB|MB|GB)", text, re.I)
    if not m:
        return None
    return float(m.group(1)) * {"bytes": 1, "kb": 1e3, "mb": 1e6, "gb": 1e9}[m.group(2).lower()]


class DownloadWatchTest(DownloadSteps):
    # ------------------------------------------------------------ helpers
    def strip(self, s, wid, keep=None):
        """The bottom of the window, enlarged and black on white for OCR:
        (path, top). The list's grey would hide its lighter rows."""
        shot = os.path.join(s.tmp, "window.png")
        s.screenshot(shot, window=wid)
        g = s.geometry(wid)
        top = max(0, g.height - STRIP)
        big = os.path.join(s.tmp, "strip.png")
        s._run(["convert", shot, "-crop", f"{g.width}x{g.height - top}+0+{top}", "+repage",
                "-resize", f"{SCALE * 100}%", "-colorspace", "Gray", "-threshold", "60%", big])
        if keep:
            os.makedirs(os.path.dirname(keep), exist_ok=True)
            s._run(["convert", shot, "-crop", f"{g.width}x{g.height - top}+0+{top}", "+repage", keep])
        return big, top

    def words(self, s, wid):
        """Each word tesseract reads in the list, with its centre on the screen."""
        big, top = self.strip(s, wid)
        out = s._run(["tesseract", big, "-", "tsv"], timeout=60).stdout
        g = s.geometry(wid)
        words = []
        for line in out.splitlines()[1:]:
            cols = line.split("\t")
            if len(cols) < 12 or not cols[11].strip():
                continue
            left, top_, width, height = (int(c) for c in cols[6:10])
            words.append((cols[11].strip(), int(cols[2]), int(cols[3]), int(cols[4]),
                          g.x + (left + width // 2) // SCALE, g.y + top + (top_ + height // 2) // SCALE))
        return words

    def text(self, s, wid):
        """The list's lines as read."""
        lines = {}
        for word, block, par, line, _, _ in self.words(s, wid):
            lines.setdefault((block, par, line), []).append(word)
        return [" ".join(ws) for ws in lines.values()]

    def click_word(self, s, wid, *phrase):
        """Clicks the first word of the phrase where it shows in the list."""
        def where():
            words = self.words(s, wid)
            for i in range(len(words) - len(phrase) + 1):
                if all(words[i + k][0] == phrase[k] for k in range(len(phrase))):
                    return words[i][4:6]
            return None
        x, y = wait_for(where, 30, f"{' '.join(phrase)!r} in the downloads list")
        s.click(x, y)

    def row_of(self, s, wid, stem):
        """The words on the list's row whose name begins with stem, once the
        saved file has been looked at: its size shows, and with it Open, if
        it is offered."""
        def row():
            words = self.words(s, wid)
            names = [w for w in words if w[0].startswith(stem)]
            if not names:
                return None
            y = names[-1][5]
            same = [w[0] for w in words if abs(w[5] - y) <= 12]
            return same if "Folder" in same and "kB" in same else None
        return wait_for(row, 30, f"the row of {stem}")

    def received(self, s, wid, total_text):
        """The bytes the list says have arrived of total_text, or None."""
        for line in self.text(s, wid):
            m = re.search(r"([\d.]+\s*(?:bytes|kB|MB))\s*of\s*" + re.escape(total_text), line, re.I)
            if m:
                return size_kb(m.group(1))
        return None

    def leftovers(self, folder):
        return [n for n in os.listdir(folder) if n.endswith((".nibwright-download", ".wkdownload"))]

    def artifact(self, s, name):
        return os.path.join(s.artifacts_dir, name)

    # ------------------------------------------------------------ cases
    def test_running_download_shows_its_progress_and_cancel_keeps_the_users_file(self):
        with Session(self) as s:
            s.start_launcher_recorder()
            shell, wid, _ = self.start(s)
            out = self.folder(s, "saved")
            mine = b"the user's own copy\n" * 50
            write(os.path.join(out, "slow.bin"), mine)
            before = listing(out)

            # 1.5 MB at 30 kB/s: fifty seconds, time enough to watch.
            self.save_as(s, os.path.join(out, "slow.bin"), replace=True,
                         url=stream_url("slow.bin", 1500000, rate=30000))
            first = wait_for(lambda: self.received(s, wid, "1.5 MB"), 30, "the list to show the progress")
            grown = wait_for(lambda: (lambda n: n if n and n > first else None)(self.received(s, wid, "1.5 MB")),
                             30, "the progress to grow")
            self.assertGreater(grown, first)
            lines = self.text(s, wid)
            self.assertTrue(any("slow.bin" in line for line in lines), lines)
            self.assertTrue(any(re.search(r"[\d.]+\s*kB/s", line) for line in lines), lines)
            self.assertTrue(any("left" in line for line in lines), lines)
            # Kept, pass or fail: what the list looks like while it runs.
            self.strip(s, wid, keep=self.artifact(s, "download-bar.png"))

            self.click_word(s, wid, "Cancel")
            wait_for(lambda: CANCELLED_LINE in s.read_log(), 30, "the cancel in the log")
            wait_for(lambda: any("Cancelled" in line for line in self.text(s, wid)), 30, "the list to say so")
            time.sleep(SETTLE)
            self.assertEqual(listing(out), before)
            self.assertEqual(self.titled(s, FAILED_TITLE), [])
            self.assertNotIn(FAILED_LINE, s.read_log())

            # The launcher followed the download, and was told when it ended.
            updates = s.launcher_updates()
            self.assertTrue(updates, "no launcher updates")
            self.assertTrue(all(u["app_uri"] == f"application://{s.identifier}.desktop" for u in updates), updates)
            shown = [u["properties"]["progress"] for u in updates if u["properties"].get("progress-visible")]
            self.assertGreaterEqual(len(shown), 2, updates)
            self.assertEqual(shown, sorted(shown), "the progress went back")
            self.assertGreater(shown[-1], shown[0])
            self.assertTrue(all(0 <= p <= 1 for p in shown), shown)
            self.assertIs(updates[-1]["properties"].get("progress-visible"), False, updates[-1])
            self.quit(s, shell, wid)

    def test_finished_download_is_announced_from_behind_and_shown_in_its_folder(self):
        with Session(self) as s:
            s.start_file_manager()
            s.start_notification_service()
            shell, wid, _ = self.start(s)
            out = self.folder(s, "saved")
            final = os.path.join(out, "chapter.txt")

            # Another program's window, where the person turns while it arrives.
            s.launch(binary="/usr/bin/xmessage", args=["-geometry", "+0+0", "another program"], name="other")
            other = wait_for(lambda: [int(w) for w in s._run(
                ["xdotool", "search", "--onlyvisible", "--class", "^Xmessage$"], check=False).stdout.split()],
                30, "the other window")[0]

            self.save_as(s, final, url=stream_url("chapter.txt", 300000, rate=30000))
            s._run(["xdotool", "mousemove", "--sync", "20", "20"])
            s.focus(other)
            note = wait_for(lambda: s.notifications(), 60, "a notification")[0]
            self.assertEqual(note["summary"], "Download complete")
            self.assertIn("chapter.txt", note["body"])
            self.assertIn(out, note["body"])
            record = s.wait_record("download", predicate=lambda e: e.get("name") == "chapter.txt")
            with open(final, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), record["sha256"])

            s.focus(wid)
            self.click_word(s, wid, "Show", "in", "Folder")
            calls = wait_for(lambda: s.file_manager_calls("ShowItems"), 30, "the file manager to be asked")
            self.assertEqual(calls[0]["uris"], ["file://" + urllib.parse.quote(final)])
            # Open hands the file to the default application.
            s.install_handlers(schemes=("file",))
            self.click_word(s, wid, "Open")
            self.assertIn(s.wait_opened()[0], ([final], ["file://" + urllib.parse.quote(final)]))
            self.assertEqual(self.leftovers(out), [])
            self.quit(s, shell, wid)

    def test_long_names_and_bodies_without_a_length_save_whole(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            out = self.folder(s, "saved")
            # A script is offered in its folder, never to be opened (run).
            # With no file manager on the bus, the folder opens with its
            # default application.
            s.install_handlers(schemes=("file",))
            self.save_as(s, os.path.join(out, "install.sh"), url=stream_url("install.sh", 2000))
            wait_for(lambda: any("Show in Folder" in line for line in self.text(s, wid)), 30, "the saved script")
            self.assertFalse(any("Open" in line.split() for line in self.text(s, wid)), self.text(s, wid))
            self.click_word(s, wid, "Show", "in", "Folder")
            # GIO hands a local folder over as a path or as a URI.
            self.assertIn(s.wait_opened()[0], ([out], ["file://" + urllib.parse.quote(out)]))
            os.remove(os.path.join(out, "install.sh"))

            # Open only for documents and media: never for a page or an SVG
            # picture (a browser would run their scripts), still for a picture.
            for name, opens in (("cover.svg", False), ("page.html", False), ("figure.png", True)):
                self.save_as(s, os.path.join(out, name), url=stream_url(name, 2000))
                row = self.row_of(s, wid, name.split(".")[0])
                self.assertEqual("Open" in row, opens, (name, row))
                os.remove(os.path.join(out, name))

            # 250 bytes: the temporary file's usual name would not fit.
            long_name = "chapter-" + "n" * 238 + ".txt"
            self.assertEqual(len(long_name.encode()), 250)
            self.save_as(s, os.path.join(out, long_name), selector="#download-file")
            self.assert_report(s, os.path.join(out, long_name))

            # Sent in chunks with no length, to a name not yet taken.
            self.save_as(s, os.path.join(out, "export.bin"), url=stream_url("export.bin", 300000, chunked=True))
            record = s.wait_record("download", predicate=lambda e: e.get("name") == "export.bin")
            path = os.path.join(out, "export.bin")
            wait_for(lambda: os.path.isfile(path) and os.path.getsize(path) == record["size"], 60, "the export")
            with open(path, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), record["sha256"])
            time.sleep(SETTLE)
            self.assertEqual(sorted(os.listdir(out)), sorted([long_name, "export.bin"]))
            self.assertEqual(self.download_lines(s), [])
            self.assertEqual(self.titled(s, FAILED_TITLE), [])
            self.quit(s, shell, wid)

    def test_body_without_a_length_cut_short_never_replaces_the_users_file(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            out = self.folder(s, "saved")
            mine = b"the manuscript as the user last saved it\n" * 100
            final = os.path.join(out, "book.bin")
            write(final, mine)

            # Cut between two chunks: the end cannot be told from a whole
            # body's, so the user's file stays and the new one goes beside it.
            self.save_as(s, final, replace=True, url=stream_url("book.bin", 300000, chunked=True, cut="between"))
            beside = os.path.join(out, "book (1).bin")
            wait_for(lambda: os.path.isfile(beside), 60, "the download beside the user's file")
            with open(final, "rb") as f:
                self.assertEqual(f.read(), mine)
            wait_for(lambda: any("book (1).bin" in line and "[WARN]" in line for line in self.download_lines(s)),
                     30, "the warning in the log")
            wait_for(lambda: any("incomplete" in line for line in self.text(s, wid)), 30, "the list to say so")

            # Cut inside a chunk: a plain failure, reported as ever.
            self.save_as(s, final, replace=True, url=stream_url("book.bin", 300000, chunked=True, cut="inside"))
            box = wait_for(lambda: self.titled(s, FAILED_TITLE), 60, f"the {FAILED_TITLE!r} box")
            wait_for(lambda: FAILED_LINE in s.read_log(), 30, "the failure in the log")
            time.sleep(SETTLE)
            with open(final, "rb") as f:
                self.assertEqual(f.read(), mine)
            self.assertEqual(sorted(os.listdir(out)), ["book (1).bin", "book.bin"])
            s.key("Return", window=box[0])
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
