"""Website data lasts: a sign-in cookie is still there after a quit and a new
start, and after an installed update restarted the program; a session cookie
ends with the program; the data folder is the user's only; a cookie store
that is no database, that SQLite finds damaged, or that has a journal file
that is not the user's own regular file, is set aside with its journal files
in one warning, and the next sign-in lasts again."""
import os
import sqlite3
import stat
import unittest

import test_update
from harness import Session, ShellTestCase, wait_for

UPDATE_INSTALLING = "[nibwright_lib::update][INFO] installing update "


class WebsiteDataTest(ShellTestCase):
    # The update test's own way of installing a copy and publishing a signed
    # update (its class is reached through its module: a test class among
    # this module's names would run here too).
    setUpClass = classmethod(test_update.UpdateTest.setUpClass.__func__)
    version_of = test_update.UpdateTest.version_of
    install_copy = test_update.UpdateTest.install_copy
    publish = test_update.UpdateTest.publish
    write_manifest = test_update.UpdateTest.write_manifest
    offer_boxes = test_update.UpdateTest.offer_boxes
    wait_offer = test_update.UpdateTest.wait_offer

    def cookies(self, s):
        got = s.run_command("page_op", name="read_cookies")
        self.assertTrue(got["ok"], got)
        return sorted(c.strip() for c in got["result"].split(";") if c.strip())

    def assertPrivate(self, s):
        folder = os.path.join(s.data_home, s.identifier, "webview")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
        stores = [n for n in os.listdir(folder) if n.startswith("cookies.sqlite")]
        self.assertIn("cookies.sqlite", stores)
        for name in stores:
            mode = stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode)
            self.assertEqual(mode & 0o077, 0, f"{name} is open to others: {oct(mode)}")

    def test_sign_in_survives_quit_start_and_update(self):
        with Session(self) as s:
            exe = self.install_copy(s)
            shell = s.launch(binary=exe)
            wid = s.wait_window()
            s.wait_ready(after=shell.mark)
            got = s.run_command("page_op", name="set_cookies")
            self.assertEqual(sorted(got["result"].split("; ")), ["nw_persist=kept", "nw_session=ends"])
            self.quit(s, shell, wid)
            self.assertPrivate(s)

            with self.subTest("a new start"):
                self.publish(s, self.next_program, self.next_version)
                shell = s.launch(binary=exe)
                wid = s.wait_window()
                s.wait_ready(after=shell.mark)
                self.assertEqual(self.cookies(s), ["nw_persist=kept"])
                page = s.records("page", after=shell.mark)[0]
                self.assertEqual(page["cookie"], "nw_persist=kept")

            with self.subTest("an installed update"):
                s.run_command("page_op", name="set_cookies")
                box = self.wait_offer(s)
                s.focus(box)
                s.key("Return")  # "Install and Restart"
                quit_event = s.wait_report("nibwright:quit", after=shell.mark)
                s.wait_ready(after=quit_event["_seq"])
                self.assertIn(UPDATE_INSTALLING + self.next_version, s.read_log())
                self.assertEqual(self.cookies(s), ["nw_persist=kept"])
                self.assertPrivate(s)
            new_wid = s.wait_window()
            self.quit(s, shell, new_wid)

            with self.subTest("a store that is no database"):
                store = os.path.join(s.data_home, s.identifier, "webview", "cookies.sqlite")
                with open(store, "wb") as f:
                    f.write(b"\x00\xffnot a database, cut short" * 50)
                shell = s.launch(binary=exe)
                wid = s.wait_window()
                s.wait_ready(after=shell.mark)
                self.assertIn("[kiln][WARN] the cookie store " + store + " was not a readable database", s.read_log())
                self.assertEqual(self.cookies(s), [])
                s.run_command("page_op", name="set_cookies")
                self.quit(s, shell, wid)
                shell = s.launch(binary=exe)
                wid = s.wait_window()
                s.wait_ready(after=shell.mark)
                self.assertEqual(self.cookies(s), ["nw_persist=kept"])
                self.quit(s, shell, wid)


# The web view's own table, as it writes the store.
COOKIE_TABLE = ("CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, "
                "expiry INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER)")


def overwrite(path, offset, length):
    """Garbage over `length` bytes from `offset`, the size kept."""
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(bytes((0xA5 ^ (i * 7)) & 0xFF for i in range(length)))


class CookieStoreTest(ShellTestCase):
    def quit(self, s, shell, wid, timeout=60):
        super().quit(s, shell, wid, timeout)
        # The store is the network process's: changed only once it has gone.
        wait_for(lambda: not s.processes_named("WebKitNetworkPr"), 30, "the network process to end")

    def store(self, s):
        return os.path.join(s.data_home, s.identifier, "webview", "cookies.sqlite")

    def cookies(self, s):
        got = s.run_command("page_op", name="read_cookies")
        self.assertTrue(got["ok"], got)
        return sorted(c.strip() for c in got["result"].split(";") if c.strip())

    def signed_in(self, s):
        """Starts the shell, signs in and quits: a sound store that holds the sign-in."""
        shell, wid, _ = self.start(s)
        s.run_command("page_op", name="set_cookies")
        self.quit(s, shell, wid)

    def assertSetAsideOnceAndSignInLastsAgain(self, s, aside, why):
        """Starts on the store as it is: one warning says it was set aside
        as `aside`, for `why`, and the page has no cookie; a new sign-in is
        still there at the start after."""
        before = len(s.read_log())
        shell, wid, _ = self.start(s)
        store = self.store(s)
        warnings = [line for line in s.read_log()[before:].splitlines() if "[WARN]" in line]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn(f"[kiln][WARN] the cookie store {store} {why}", warnings[0])
        self.assertIn(f"set aside as {store}{aside}", warnings[0])
        self.assertTrue(os.path.lexists(store + aside), os.listdir(os.path.dirname(store)))
        self.assertEqual(self.cookies(s), [])
        s.run_command("page_op", name="set_cookies")
        self.quit(s, shell, wid)
        shell, wid, _ = self.start(s)
        self.assertEqual(self.cookies(s), ["nw_persist=kept"])
        self.quit(s, shell, wid)

    def test_a_store_sqlite_finds_damaged_is_set_aside(self):
        with Session(self) as s:
            self.signed_in(s)
            store = self.store(s)
            with self.subTest("a sound header, garbage from byte 100"):
                os.unlink(store)
                with sqlite3.connect(store) as db:
                    db.execute(COOKIE_TABLE)
                    db.executemany("INSERT INTO moz_cookies (name, value, host, path, expiry) VALUES (?, ?, ?, '/', ?)",
                                   [(f"c{i}", "v" * (20 + i % 80), "localhost", 4102444800) for i in range(2000)])
                db.close()
                overwrite(store, 100, os.path.getsize(store) - 100)
                self.assertSetAsideOnceAndSignInLastsAgain(s, ".corrupt", "was not a readable database (")
            with self.subTest("a damaged page in the shell's own store"):
                overwrite(store, 4096, 16)  # the cookie table's page
                self.assertSetAsideOnceAndSignInLastsAgain(s, ".corrupt.2", "was not a readable database (")
            with open(store + ".corrupt.2", "rb") as f:
                self.assertIn(b"nw_persist", f.read(), "the damaged store was not kept as it was")

    def test_a_journal_that_is_not_the_users_own_sets_the_store_aside(self):
        with Session(self) as s:
            self.signed_in(s)
            store = self.store(s)
            elsewhere = os.path.join(s.tmp, "someone-elses")
            with open(elsewhere, "wb") as f:
                f.write(b"not to be touched")
            cases = [
                ("-journal", "is a symbolic link", lambda p: os.symlink(elsewhere, p)),
                ("-wal", "is not a regular file", os.mkfifo),
            ]
            # The tests run as root, who can give a file to another user.
            if os.geteuid() == 0:
                def foreign(p):
                    with open(p, "wb") as f:
                        f.write(b"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7" + bytes(504))  # a journal's magic
                    os.chown(p, 65534, 65534)
                cases.append(("-journal", "belongs to another user", foreign))
            for n, (suffix, why, make) in enumerate(cases, start=1):
                with self.subTest(f"{suffix} {why}"):
                    make(store + suffix)
                    aside = ".corrupt" if n == 1 else f".corrupt.{n}"
                    self.assertSetAsideOnceAndSignInLastsAgain(
                        s, aside, f"has a journal file SQLite must not open ({store}{suffix} {why})")
                    self.assertTrue(os.path.lexists(store + aside + suffix))
                    self.assertFalse(os.path.lexists(store + suffix))
            with open(elsewhere, "rb") as f:
                self.assertEqual(f.read(), b"not to be touched")


if __name__ == "__main__":
    unittest.main()
