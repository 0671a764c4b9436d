"""Download saving: the page starts a download, the user answers the real save
dialog, and the file appears under the chosen name only when it is complete.
A failed or cancelled download leaves the chosen folder as it was."""
import hashlib
import os
import time
import unittest

from harness import Session, ShellTestCase, wait_for

SAVE_TITLE = "Save File"
FAILED_TITLE = "Download failed"
TARGET = "[nibwright_lib::download]"
FAILED_LINE = "[nibwright_lib::download][ERROR] a download failed"
# Long enough for a box or a log line that should not come to have come.
SETTLE = 2.0


def listing(folder):
    """Every entry of the folder with its bytes."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class DownloadSteps(ShellTestCase):
    """What a person does with a download: start it, answer the save dialog."""
    def titled(self, s, title):
        out = s._run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], check=False).stdout
        return [int(w) for w in out.split() if w.isdigit()]

    def dialogs_of(self, s, parent):
        """The shell's visible dialogs that belong to the window `parent`."""
        out = s._run(["xdotool", "search", "--onlyvisible", "--class", f"^{s.product}$"], check=False).stdout
        found = []
        for wid in (int(w) for w in out.split() if w.isdigit()):
            props = s._run(["xprop", "-id", str(wid), "WM_TRANSIENT_FOR", "_NET_WM_WINDOW_TYPE"], check=False).stdout
            if f"window id # {parent:#x}" in props and "_NET_WM_WINDOW_TYPE_DIALOG" in props:
                found.append(wid)
        return found

    def start_download(self, s, selector=None, url=None, box=None):
        """Starts a download from the page and returns its save dialog: a
        scripted click on `selector`, a navigation to `url`, or a person's
        click in the middle of what the page op `box` names."""
        if box is not None:
            where = s.run_command("page_op", name=box)["result"]
            g = s.geometry(s.windows()[0])
            s.click(g.x + int(where["x"] + where["width"] / 2),
                    g.y + g.height - where["view_height"] + int(where["y"] + where["height"] / 2))
        elif selector is not None:
            s.run_command("click", selector=selector)
        else:
            s.run_command("navigate", url=url)
        dialogs = wait_for(lambda: self.titled(s, SAVE_TITLE), 30, f"the {SAVE_TITLE!r} dialog")
        self.assertEqual(len(dialogs), 1, "more than one save dialog")
        return dialogs[0]

    def save_as(self, s, path, replace=False, **start):
        """Answers the save dialog as a person would: types the path into the
        name field and presses Return (and Return again on the question
        whether to replace an existing file)."""
        dialog = self.start_download(s, **start)
        s.focus(dialog)
        s.key("ctrl+a")
        s._run(["xdotool", "type", "--delay", "10", path])

        def answered():
            return dialog not in self.titled(s, SAVE_TITLE) or self.dialogs_of(s, dialog)
        # The name field may be showing its completion list, which takes a
        # Return for itself: press it again, as a person would.
        deadline = time.monotonic() + 30
        while not answered():
            self.assertLess(time.monotonic(), deadline, "the save dialog never took the name")
            try:
                s.key("Return", window=dialog)
                wait_for(answered, 3, "the save dialog to take the name")
            except AssertionError:
                pass
        # A second Return may already have answered the question whether to
        # replace the existing file; otherwise it is answered here.
        confirm = self.dialogs_of(s, dialog)
        if replace and confirm:
            s.key("Return", window=confirm[0])
        wait_for(lambda: not self.titled(s, SAVE_TITLE), 30, "the save dialog to close")

    def cancel(self, s, **start):
        dialog = self.start_download(s, **start)
        s.key("Escape", window=dialog)
        wait_for(lambda: not self.titled(s, SAVE_TITLE), 30, "the save dialog to close")

    def wait_file(self, path, data):
        def landed():
            try:
                with open(path, "rb") as f:
                    return f.read() == data
            except FileNotFoundError:
                return False
        wait_for(landed, 60, f"{path} to hold the download")

    def download_lines(self, s):
        return [line for line in s.read_log().splitlines() if TARGET in line]

    def served_report(self, s):
        """The report's bytes, as the devserver sent them."""
        record = s.wait_record("download", predicate=lambda e: e.get("name") == "report.txt")
        return record["sha256"], record["size"]

    def assert_report(self, s, path):
        sha, size = self.served_report(s)
        wait_for(lambda: os.path.isfile(path) and os.path.getsize(path) == size, 60, f"{path} to be complete")
        with open(path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), sha)

    def folder(self, s, name):
        path = os.path.join(s.tmp, name)
        os.makedirs(path)
        return path



class DownloadTest(DownloadSteps):
    def test_served_file_and_blob_land_under_the_chosen_names(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            out = self.folder(s, "saved")

            self.save_as(s, os.path.join(out, "my report.txt"), selector="#download-file")
            self.assert_report(s, os.path.join(out, "my report.txt"))

            blob = ready["blob_text"].encode("utf-8")
            self.save_as(s, os.path.join(out, "notes copy.txt"), selector="#download-blob")
            self.wait_file(os.path.join(out, "notes copy.txt"), blob)

            time.sleep(SETTLE)
            self.assertEqual(sorted(listing(out)), ["my report.txt", "notes copy.txt"])
            self.assertEqual(self.download_lines(s), [])
            self.assertEqual(self.titled(s, FAILED_TITLE), [])
            self.quit(s, shell, wid)

    def test_existing_file_and_leftover_temporary_file_are_replaced(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            out = self.folder(s, "saved")
            final = os.path.join(out, "report.txt")
            write(final, b"last week's report\n")
            # Larger than the report: a leftover written over in place would
            # show as a tail.
            write(os.path.join(out, ".report.txt.nibwright-download"), b"stale\n" * 100000)

            self.save_as(s, final, replace=True, selector="#download-file")
            self.assert_report(s, final)
            wait_for(lambda: sorted(os.listdir(out)) == ["report.txt"], 30, "only the report in the folder")
            self.assertEqual(self.download_lines(s), [])
            self.assertEqual(self.titled(s, FAILED_TITLE), [])
            self.quit(s, shell, wid)

    def test_a_folder_named_in_bytes_that_are_not_utf8_takes_the_download(self):
        """A folder's name is bytes. With the downloads folder named b"dir\\xff"
        the save dialog opens there and the report replaces the file of that
        name, by its temporary file there and nothing left beside it."""
        with Session(self) as s:
            out = os.path.join(os.fsencode(s.tmp), b"dir\xff")
            os.makedirs(out)
            with open(os.path.join(s.config_home, "user-dirs.dirs"), "wb") as f:
                f.write(b'XDG_DOWNLOAD_DIR="' + out + b'"\n')
            final = os.path.join(out, b"report.txt")
            write(final, b"last week's report\n")
            shell, wid, _ = self.start(s)

            # Only the name is typed: the dialog is in that folder already.
            self.save_as(s, "report.txt", replace=True, selector="#download-file")
            self.assert_report(s, final)
            time.sleep(SETTLE)
            self.assertEqual(os.listdir(out), [b"report.txt"])
            self.assertEqual(self.download_lines(s), [])
            self.assertEqual(self.titled(s, FAILED_TITLE), [])
            # The way in for the web view is gone with the download.
            aliases = os.path.join(s.runtime_dir, s.identifier, "download-folders")
            self.assertEqual(os.listdir(aliases) if os.path.isdir(aliases) else [], [])
            self.quit(s, shell, wid)

    def test_cancelled_dialog_creates_nothing_and_reports_nothing(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            out = self.folder(s, "saved")
            write(os.path.join(out, "keep.txt"), b"kept\n")

            self.cancel(s, selector="#download-file")
            # A later download the user starts goes through (one the page
            # starts by itself right after a cancel would not): by the time it
            # has landed the cancelled one is long over.
            blob = ready["blob_text"].encode("utf-8")
            self.save_as(s, os.path.join(out, "after.txt"), box="blob_box")
            self.wait_file(os.path.join(out, "after.txt"), blob)
            time.sleep(SETTLE)

            self.assertEqual(listing(out), {"after.txt": blob, "keep.txt": b"kept\n"})
            stray = [os.path.join(d, f) for d, _, files in os.walk(s.tmp) for f in files
                     if f == "report.txt" or f.endswith((".nibwright-download", ".wkdownload"))]
            self.assertEqual(stray, [])
            self.assertEqual(self.download_lines(s), [])
            self.assertEqual(self.titled(s, FAILED_TITLE), [])
            self.quit(s, shell, wid)

    def test_broken_download_leaves_the_existing_file_and_reports_once(self):
        # An HTTP/1.1 body cut short fails in the web view; an HTTP/1.0 one
        # is taken for complete there and must be caught by its length.
        variants = [("http/1.1", {"selector": "#download-broken"}),
                    ("http/1.0", {"url": "/download/broken?http=1.0"})]
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            for n, (name, start) in enumerate(variants, 1):
                with self.subTest(name):
                    out = self.folder(s, f"saved-{n}")
                    write(os.path.join(out, "broken.txt"), b"the user's own file\n")
                    write(os.path.join(out, "other.txt"), b"unrelated\n")
                    before = listing(out)

                    self.save_as(s, os.path.join(out, "broken.txt"), replace=True, **start)
                    boxes = wait_for(lambda: self.titled(s, FAILED_TITLE), 60, f"the {FAILED_TITLE!r} box")
                    wait_for(lambda: sum(line.endswith(FAILED_LINE) for line in self.download_lines(s)) >= n, 30,
                             "the failure in the log")
                    time.sleep(SETTLE)

                    self.assertEqual(listing(out), before)
                    self.assertEqual(len(self.titled(s, FAILED_TITLE)), 1)
                    # One failure line per broken download, and nothing else.
                    lines = self.download_lines(s)
                    self.assertEqual(len(lines), n, lines)
                    self.assertTrue(all(line.endswith(FAILED_LINE) for line in lines), lines)
                    # The person reads the box and dismisses it.
                    s.key("Return", window=boxes[0])
                    wait_for(lambda: not self.titled(s, FAILED_TITLE), 30, "the box to close")
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
