"""Updates: the silent check at start-up against the devserver, the offer, the
install of a signed package and the restart into it. No bad manifest or
package changes a byte of the installed program. The restart starts the new
version on trial: one that cannot start here (it exits, aborts or never shows
a window) is ended and the kept previous version comes back by itself.

Each test runs a copy of the dev program from a folder of its own, so the
build tree is never replaced; the update is the nibwright-next program that
the build makes with a higher version (or one of its failing variants,
nibwright-next-exit, -abort and -hang, test builds only), signed here with
the dev build's throwaway key."""
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import time
import unittest
import urllib.parse

from harness import Session, ShellTestCase, load_config, wait_for
from test_menu import choose_from_menu

UPDATE = "[nibwright_lib::update]"
REDIRECTED = "[kiln::updater][INFO] the update package request was redirected from "
FAILED = "[nibwright_lib::update][ERROR] update check failed: "
OFFER_TITLE = "Update available"
ROLLED_BACK_TITLE = "The update could not start"
NOT_OFFERED_TITLE = "No update to install"
TRIAL = "[kiln::updater]"
WATCHER = "kiln-trial"
KEPT = ".nibwright.previous"
# Long enough for a box or a log line that was going to come to have come.
SETTLE = 3
QUESTION = "Leave app?"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class UpdateTest(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        cls.cfg = load_config()
        cls.next_program = os.path.join(cls.cfg["build_dir"], "nibwright-next")
        if not os.access(cls.next_program, os.X_OK):
            raise AssertionError(f"no {cls.next_program}: build the nibwright-next target")
        cls.next_version = cls.version_of(cls.next_program)
        cls.running_version = cls.cfg["version"]

    @staticmethod
    def version_of(program):
        out = subprocess.run(["readelf", "-p", ".kiln.version", program], capture_output=True, text=True,
                             check=True).stdout
        return next(line.split("]", 1)[1].strip() for line in out.splitlines() if "]" in line)

    # ---------------------------------------------------------- set-up
    def install_copy(self, s):
        """The dev program, copied into a folder of its own."""
        folder = os.path.join(s.tmp, "programs")
        os.makedirs(folder, exist_ok=True)
        exe = os.path.join(folder, "nibwright")
        shutil.copy2(self.cfg["binary"], exe)
        return exe

    def publish(self, s, package, version, notes=None, tamper=False, redirect_to=None):
        """Puts a signed package and a manifest offering it on the devserver;
        redirect_to(package path) gives where a redirect in front of it leads."""
        name = f"nibwright-{version}"
        path = os.path.join(s.updates_dir, name)
        shutil.copyfile(package, path)
        sig = path + ".minisig"
        subprocess.run(["minisign", "-S", "-s", self.cfg["updater_secret_key"], "-m", path, "-x", sig],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if tamper:
            with open(path, "r+b") as f:
                f.seek(os.path.getsize(path) // 2)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0x01]))
        with open(sig, "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        url = f"{self.cfg['app_origin']}/desktop/packages/{name}"
        if redirect_to is not None:
            target = urllib.parse.quote(redirect_to(f"/desktop/packages/{name}"), safe="")
            url = f"{self.cfg['app_origin']}/desktop/redirect?to={target}"
        manifest = {"version": version, "pub_date": "2026-12-01T09:00:00Z", "url": url, "signature": signature}
        if notes is not None:
            manifest["notes"] = notes
        self.write_manifest(s, json.dumps(manifest))

    def write_manifest(self, s, text):
        with open(os.path.join(s.updates_dir, "latest.json"), "w", encoding="utf-8") as f:
            f.write(text)

    def start(self, s, exe):
        lines_before = len(s.read_log().splitlines())
        shell = s.launch(binary=exe)
        wid = s.wait_window()
        return shell, wid, lines_before

    def update_lines(self, s, since):
        return [line for line in s.read_log().splitlines()[since:] if UPDATE in line]

    def wait_update_line(self, s, since, text):
        return wait_for(lambda: next((l for l in self.update_lines(s, since) if text in l), None), 60,
                        f"the log line {text!r}")

    def shown_windows(self, s):
        """Every visible window with a title: the program's and any box."""
        out = s._run(["xdotool", "search", "--onlyvisible", "--name", "."], check=False).stdout
        return sorted(int(w) for w in out.split() if w.isdigit())

    def offer_boxes(self, s):
        out = s._run(["xdotool", "search", "--onlyvisible", "--name", f"^{OFFER_TITLE}$"], check=False).stdout
        return [int(w) for w in out.split() if w.isdigit()]

    def wait_offer(self, s):
        return wait_for(lambda: (self.offer_boxes(s) or [None])[0], 60, f"a box titled {OFFER_TITLE!r}")

    def offer_text(self, s, box):
        """What the box says, read off its picture."""
        picture = os.path.join(s.tmp, "offer.png")
        s.screenshot(picture, window=box)
        big = os.path.join(s.tmp, "offer-big.png")
        s._run(["convert", picture, "-resize", "300%", "-colorspace", "Gray", big])
        text = s._run(["tesseract", big, "-"], timeout=60).stdout
        return [line.strip() for line in text.splitlines() if line.strip()]

    def click_button(self, s, box, which):
        """Clicks the first or second of the box's two buttons, side by side
        along its bottom edge."""
        g = s.geometry(box)
        x = g.x + (g.width // 4 if which == 0 else 3 * g.width // 4)
        y = g.y + g.height - 12
        s._run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"])

    def end(self, s, shell):
        """After a subtest, pass or fail: the next launch must be a first one."""
        if shell.running():
            for w in s.windows():
                s.close(w)
            try:
                shell.wait(30)
            except AssertionError:
                shell.kill()
                shell.wait(30)

    def assertUntouched(self, exe, digest):
        self.assertEqual(sha256(exe), digest, "the installed program changed")
        self.assertEqual(os.listdir(os.path.dirname(exe)), ["nibwright"], "files were left beside the program")

    def update_state(self, s):
        try:
            with open(os.path.join(s.config_home, self.cfg["identifier"], ".update-state.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def wait_log_line(self, s, text, timeout=60):
        return wait_for(lambda: next((l for l in s.read_log().splitlines() if text in l), None), timeout,
                        f"the log line {text!r}")

    def accept_offer(self, s):
        """Install and Restart, as the user chooses it; gives when."""
        box = self.wait_offer(s)
        s.focus(box)
        s.key("Return")  # the default button
        return time.monotonic()

    def children(self, pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def check_manually(self, s, wid):
        """Help > Check for Updates..., by keys."""
        choose_from_menu(s, wid, "Help", "Check for Updates\u2026")

    def text_of(self, s, title):
        box = wait_for(lambda: (s.windows_titled(title) or [None])[0], 60, f"a box titled {title!r}")
        s.wait_geometry(box, lambda g: g.viewable, "the box to be shown")
        time.sleep(0.5)
        return box, " ".join(self.offer_text(s, box))

    # ---------------------------------------------------------- tests
    def test_no_update_shows_nothing_and_logs_nothing(self):
        with Session(self) as s:
            exe = self.install_copy(s)
            shell, wid, since = self.start(s, exe)
            s.wait_ready(after=shell.mark)
            manifest = s.wait_record("update-manifest", after=shell.mark)
            self.assertEqual(manifest["status"], 204)
            self.assertEqual(manifest["accept"], "application/json")
            self.assertEqual(manifest["user_agent"], f"nibwright/{self.running_version}")
            time.sleep(SETTLE)
            self.assertEqual(self.offer_boxes(s), [])
            self.assertEqual(self.shown_windows(s), [wid], "a box was shown")
            self.assertEqual(self.update_lines(s, since), [])
            # The download ran in a helper process: the shell itself never
            # loaded the network library, and no helper is left behind.
            with open(f"/proc/{shell.pid}/maps") as f:
                self.assertNotIn("libcurl", f.read())
            self.assertEqual(s.processes_named("kiln-fetch"), [])
            self.quit(s, shell, wid)

    def test_unreachable_endpoint_logs_the_error_only(self):
        with Session(self, devserver=False) as s:
            exe = self.install_copy(s)
            shell, wid, since = self.start(s, exe)
            line = self.wait_update_line(s, since, FAILED)
            self.assertIn(FAILED + "could not download the update manifest: ", line)
            time.sleep(SETTLE)
            self.assertEqual(self.update_lines(s, since), [line])
            self.assertEqual(self.shown_windows(s), [wid], "a box was shown")
            self.assertTrue(shell.running())
            self.quit(s, shell, wid)

    def test_bad_manifests_log_the_error_only(self):
        package = f"{self.cfg['app_host']}:{self.cfg['app_port']}/desktop/packages/nibwright-9.0.0"
        cases = [
            ("server error", None, "500", "the update manifest request failed with HTTP 500"),
            ("not JSON", "<html>maintenance</html>", None, "the update manifest is not valid JSON"),
            ("plain http package", json.dumps({"version": "9.0.0", "url": "http://localhost/p", "signature": "c2ln"}),
             None, "the update manifest has a \"url\" that is not an https address"),
            ("too large", " " * (1 << 20) + "{}", None, "the update manifest is larger than 1 MiB"),
            # Both refused as the manifest is read: nothing is downloaded.
            ("empty signature", json.dumps({"version": "9.0.0", "url": f"https://{package}", "signature": ""}),
             None, "the update manifest has an empty \"signature\""),
            ("credentials in the package address",
             json.dumps({"version": "9.0.0", "url": f"https://user:secret@{package}", "signature": "c2ln"}), None,
             f"the update manifest has a \"url\" with a user name or password in it: https://***@{package}"),
        ]
        with Session(self) as s:
            exe = self.install_copy(s)
            digest = sha256(exe)
            for name, manifest, status, error in cases:
                with self.subTest(name):
                    if manifest is not None:
                        self.write_manifest(s, manifest)
                    status_path = os.path.join(s.updates_dir, "status")
                    if status is not None:
                        with open(status_path, "w") as f:
                            f.write(status)
                    elif os.path.exists(status_path):
                        os.unlink(status_path)
                    shell, wid, since = self.start(s, exe)
                    try:
                        line = self.wait_update_line(s, since, FAILED)
                        self.assertIn(FAILED + error, line)
                        time.sleep(SETTLE)
                        self.assertEqual(self.shown_windows(s), [wid], "a box was shown")
                        self.assertEqual(self.update_lines(s, since), [line])
                        self.assertEqual(s.records("update-package", after=shell.mark), [])
                        self.assertNotIn("secret", s.read_log())
                        self.quit(s, shell, wid)
                        self.assertUntouched(exe, digest)
                    finally:
                        self.end(s, shell)

    def test_huge_notes_give_a_box_that_fits_the_screen(self):
        with Session(self) as s:
            exe = self.install_copy(s)
            digest = sha256(exe)
            # 0.9 MiB of notes, within the manifest's 1 MiB: paragraphs, and a
            # word far wider than any box.
            paragraph = "Drafts save faster and the editor starts sooner, caf\u00e9 included. " * 12 + "\n\n"
            notes = "Faster drafts.\n\n" + paragraph * (int(0.9 * (1 << 20)) // len(paragraph.encode()))
            notes += "x" * 20000
            self.publish(s, self.next_program, self.next_version, notes=notes)
            self.assertLess(os.path.getsize(os.path.join(s.updates_dir, "latest.json")), 1 << 20)
            shell, wid, since = self.start(s, exe)
            box = self.wait_offer(s)
            screen_width, screen_height = map(int, s._run(["xdotool", "getdisplaygeometry"]).stdout.split())
            g = s.wait_geometry(box, lambda g: g.viewable, "the box to be shown")
            self.assertLess(g.height, screen_height, g)
            self.assertTrue(0 <= g.y and g.y + g.height <= screen_height, g)
            self.assertTrue(0 <= g.x and g.x + g.width <= screen_width, g)
            self.assertEqual(self.offer_text(s, box)[:2],
                             [f"Nibwright {self.next_version} is available.", "Faster drafts."])
            # Its buttons are on the screen and answer.
            self.click_button(s, box, 1)  # "Later"
            wait_for(lambda: not self.offer_boxes(s), 30, "the box to close")
            self.assertEqual(s.records("update-package", after=shell.mark), [])
            self.assertUntouched(exe, digest)
            self.quit(s, shell, wid)

    def test_start_removes_only_stale_update_files_beside_the_program(self):
        with Session(self) as s:
            exe = self.install_copy(s)
            folder = os.path.dirname(exe)
            hour_ago = time.time() - 3600

            def put(name, aged=True):
                path = os.path.join(folder, name)
                with open(path, "wb") as f:
                    f.write(b"part of a program")
                if aged:
                    os.utime(path, (hour_ago, hour_ago))
                return path

            stale = [put(".nibwright.update-0123456789ab"), put(".nibwright.update-fedcba987654")]
            put(".nibwright.update-aaaaaaaaaaaa", aged=False)  # an install may still be writing it
            put(".nibwright.update-0123456789AB")  # not a name the updater makes
            put(".nibwright.update-old")
            put("notes.txt")
            target = os.path.join(s.tmp, "elsewhere")
            with open(target, "wb") as f:
                f.write(b"not the program's")
            os.utime(target, (hour_ago, hour_ago))
            link = os.path.join(folder, ".nibwright.update-bbbbbbbbbbbb")
            os.symlink(target, link)
            os.utime(link, (hour_ago, hour_ago), follow_symlinks=False)
            kept = sorted(set(os.listdir(folder)) - {os.path.basename(p) for p in stale})

            shell, wid, since = self.start(s, exe)
            wait_for(lambda: not any(os.path.lexists(p) for p in stale), 60, "the stale update files to go")
            self.assertEqual(sorted(os.listdir(folder)), kept)
            self.assertTrue(os.path.islink(link))
            self.assertTrue(os.path.isfile(target))
            removed = [l for l in s.read_log().splitlines() if "[kiln::updater][INFO] removed " in l]
            self.assertEqual(len(removed), 2, removed)
            self.quit(s, shell, wid)

    def test_later_installs_nothing_and_logs_nothing(self):
        with Session(self) as s:
            exe = self.install_copy(s)
            digest = sha256(exe)
            # Unicode white space around the notes: a no-break space, an
            # ideographic space, blank lines.
            self.publish(s, self.next_program, self.next_version,
                         notes="\n\n\u00a0 Faster drafts.\n\nFewer surprises.\u3000\n\n")
            shell, wid, since = self.start(s, exe)
            s.wait_ready(after=shell.mark)
            box = self.wait_offer(s)
            self.assertEqual(self.shown_windows(s), sorted([wid, box]))
            self.assertEqual(self.offer_text(s, box)[:3],
                             [f"Nibwright {self.next_version} is available.", "Faster drafts.", "Fewer surprises."])
            self.click_button(s, box, 1)  # "Later"
            wait_for(lambda: not self.offer_boxes(s), 30, "the box to close")
            time.sleep(SETTLE)
            self.assertEqual(self.update_lines(s, since), [])
            self.assertEqual(s.records("update-package", after=shell.mark), [])
            self.assertUntouched(exe, digest)
            self.assertTrue(shell.running())
            self.quit(s, shell, wid)

    def test_install_and_restart_runs_the_new_version(self):
        with Session(self) as s:
            exe = self.install_copy(s)
            folder = os.path.dirname(exe)
            old_digest = sha256(exe)
            # Behind a redirect, as release hosts often are.
            self.publish(s, self.next_program, self.next_version, notes="Faster drafts.",
                         redirect_to=lambda path: path)
            shell, wid, since = self.start(s, exe)
            s.wait_ready(after=shell.mark)
            self.accept_offer(s)

            self.wait_update_line(s, since, f"[nibwright_lib::update][INFO] installing update {self.next_version}")
            quit_event = s.wait_report("nibwright:quit", after=shell.mark)
            # The new program's page loads again and its own start-up check
            # introduces itself with the new version.
            s.wait_ready(after=quit_event["_seq"])
            s.wait_record("update-manifest", after=quit_event["_seq"],
                          predicate=lambda e: e["user_agent"] == f"nibwright/{self.next_version}")
            # The launched process watches the new version's trial start, as
            # its parent; the new program runs from the installed file.
            self.assertTrue(shell.running())
            with open(f"/proc/{shell.pid}/comm") as f:
                self.assertEqual(f.read().strip(), WATCHER)
            [child] = self.children(shell.pid)
            running = os.stat(f"/proc/{child}/exe")
            installed = os.stat(exe)
            self.assertEqual((running.st_dev, running.st_ino), (installed.st_dev, installed.st_ino))
            self.assertEqual(sha256(exe), sha256(self.next_program))
            self.assertTrue(os.access(exe, os.X_OK))
            # The previous version is kept beside it, for its owner alone, and
            # its hash is recorded with the trial.
            kept = os.path.join(folder, KEPT)
            self.assertEqual(sorted(os.listdir(folder)), [KEPT, "nibwright"], "other files beside the program")
            self.assertEqual(sha256(kept), old_digest)
            self.assertEqual(os.stat(kept).st_mode & 0o777, 0o700)
            self.assertEqual(os.stat(kept).st_uid, os.stat(exe).st_uid)
            trial = self.update_state(s)["trial"]
            self.assertEqual((trial["from"], trial["to"], trial["program"], trial["kept"], trial["kept_sha256"]),
                             (self.running_version, self.next_version, exe, kept, old_digest))
            self.wait_log_line(s, f"{TRIAL}[INFO] kept {self.running_version} as {kept} (SHA-256 {old_digest})")
            self.assertEqual(len(s.records("update-redirect", after=shell.mark)), 1)
            package = s.records("update-package", after=shell.mark)
            self.assertEqual([(p["status"], p["accept"], p["authorization"]) for p in package],
                             [(200, "application/octet-stream", False)])
            # The hop is in the log, to follow a failed update by.
            origin = self.cfg["app_origin"]
            redirects = [l for l in s.read_log().splitlines() if REDIRECTED in l]
            self.assertEqual(len(redirects), 1, redirects)
            self.assertTrue(redirects[0].endswith(
                f"{REDIRECTED}{origin}/desktop/redirect?\u2026 to {origin}/desktop/packages/nibwright-{self.next_version}"),
                redirects[0])
            self.assertEqual([l for l in self.update_lines(s, since) if "[ERROR]" in l], [])

            # Healthy after its time: committed, and the floor moves up to it.
            self.wait_log_line(s, f"{TRIAL}[INFO] {self.next_version} is healthy: the update is committed")
            state = self.update_state(s)
            self.assertEqual((state.get("floor"), state.get("failed"), "trial" in state),
                             (self.next_version, [], False))
            self.assertNotIn("could not start", s.read_log())
            # The watcher stays the parent and ends as the program does.
            self.assertEqual(self.children(shell.pid), [child])
            new_wid = wait_for(lambda: (s.windows() or [None])[0], 60, "the new program's window")
            self.quit(s, shell, new_wid)

    def test_a_quit_of_the_new_version_once_it_is_up_commits_it(self):
        """The user or the session ends it in its first seconds: it started
        here, so it stays. A quit signal sent to the launched process (the
        watcher) reaches the new version, whose quit handshake runs."""
        with Session(self) as s:
            exe = self.install_copy(s)
            self.publish(s, self.next_program, self.next_version)
            shell, wid, since = self.start(s, exe)
            s.wait_ready(after=shell.mark)
            self.accept_offer(s)
            quit_event = s.wait_report("nibwright:quit", after=shell.mark)
            s.wait_ready(after=quit_event["_seq"])
            self.wait_log_line(s, f"{TRIAL}[INFO] the window and its content are up")
            s.run_command("set_draft", text="Written in the new version.")
            os.kill(shell.pid, signal.SIGTERM)
            self.assertExitsZero(shell)
            self.assertEqual(s.saved_draft(), "Written in the new version.")
            self.assertEqual(len(s.reports("nibwright:quit", after=quit_event["_seq"])), 1)
            log = s.read_log()
            self.assertIn(f"{TRIAL}[INFO] {self.next_version} is healthy: the update is committed", log)
            self.assertNotIn("could not start", log)
            state = self.update_state(s)
            self.assertEqual((state.get("floor"), "trial" in state), (self.next_version, False))
            self.assertEqual(sha256(exe), sha256(self.next_program))

    def test_a_restart_the_page_holds_back_puts_the_running_version_back(self):
        """The page asks before it is left and the user stays: the restart
        does not happen, and the version installed for it must never start
        later without its trial. When the program ends, the running version
        goes back in place, and the next start offers the update again."""
        text = "Kept through a restart that did not happen"
        with Session(self) as s:
            exe = self.install_copy(s)
            folder = os.path.dirname(exe)
            old_digest = sha256(exe)
            self.publish(s, self.next_program, self.next_version)
            shell, wid, _ = self.start(s, exe)
            ready = s.wait_ready(after=shell.mark)
            self.wait_offer(s)
            s.command("navigate", url="/guarded.html")
            s.wait_ready(after=ready["_seq"], page="guarded")
            s.run_command("focus", selector="#draft")
            s.type_text(text, window=wid)
            wait_for(lambda: s.run_command("report_draft").get("draft") == text, 30, "the typed text in the editor")
            self.accept_offer(s)
            question = wait_for(lambda: s.windows_titled(QUESTION), 60, f"the question {QUESTION!r}")[0]
            self.assertEqual(sha256(exe), sha256(self.next_program), "the update was not installed")
            s.key("Return", window=question)  # Stay, the default
            self.wait_log_line(s, "[nibwright_lib::flush][INFO] Restart cancelled: the user chose to stay on the page")
            wait_for(lambda: not s.windows_titled(QUESTION), 30, "the question to go away")
            self.assertTrue(shell.running())

            s.close(wid)
            question = wait_for(lambda: s.windows_titled(QUESTION), 60, f"the question {QUESTION!r}")[0]
            s.key("alt+l", window=question)  # Leave
            self.assertExitsZero(shell)
            self.assertEqual(s.saved_draft(), text)
            self.assertEqual(sha256(exe), old_digest, "the installed version stayed without its trial")
            self.assertEqual(os.listdir(folder), ["nibwright"], "files were left beside the program")
            self.assertNotIn("trial", self.update_state(s))
            self.assertIn(f"{TRIAL}[INFO] {self.next_version} was installed but not started: "
                          f"{self.running_version} is back in place, and the update is offered again", s.read_log())
            self.assertNotIn(WATCHER, s.read_log())

            shell, wid, _ = self.start(s, exe)
            self.wait_offer(s)
            self.end(s, shell)

    def roll_back(self, kind, reason):
        """Installs the failing variant `kind`; it is rolled back by itself."""
        failing = os.path.join(self.cfg["build_dir"], f"nibwright-next-{kind}")
        next_version, running_version = self.next_version, self.running_version
        with Session(self) as s:
            exe = self.install_copy(s)
            folder = os.path.dirname(exe)
            digest = sha256(exe)
            self.publish(s, failing, next_version)
            shell, wid, since = self.start(s, exe)
            s.wait_ready(after=shell.mark)
            draft = f"Written before the update that would {kind}."
            s.run_command("set_draft", text=draft)
            pressed = self.accept_offer(s)
            quit_event = s.wait_report("nibwright:quit", after=shell.mark)
            # Only the restored version gets its page up.
            ready = s.wait_ready(after=quit_event["_seq"], timeout=150)
            elapsed = time.monotonic() - pressed
            print(f"\nrollback of the '{kind}' version: {elapsed:.1f} s from Install and Restart to the "
                  f"restored version's page", flush=True)

            # Nothing the page saved is lost.
            self.assertEqual(ready["draft"], draft)
            self.assertEqual(s.saved_draft(), draft)
            log = s.read_log()
            self.assertIn(f"{TRIAL}[WARN] {next_version} could not start on this computer: {reason}; "
                          f"restoring {running_version}", log)
            self.assertIn(f"{TRIAL}[INFO] restored {running_version} over {exe} (SHA-256 {digest} as recorded)", log)
            # The same process, the previous program back in its place.
            self.assertTrue(shell.running())
            running = os.stat(f"/proc/{shell.pid}/exe")
            installed = os.stat(exe)
            self.assertEqual((running.st_dev, running.st_ino), (installed.st_dev, installed.st_ino))
            self.assertEqual(sha256(exe), digest)
            self.assertEqual(os.listdir(folder), ["nibwright"])
            self.assertTrue(os.access(exe, os.X_OK))

            # One box says what happened.
            box, text = self.text_of(s, ROLLED_BACK_TITLE)
            self.assertIn(f"Nibwright {next_version} could not start on this computer, so Nibwright "
                          f"{running_version} was restored.", text)
            self.assertEqual(len(s.windows_titled(ROLLED_BACK_TITLE)), 1)
            state = wait_for(lambda: (lambda st: st if "note" not in st else None)(self.update_state(s)), 30,
                             "the note to be taken")
            # Never offered again; the floor stays where it was.
            self.assertEqual((state.get("floor"), state.get("failed"), "trial" in state),
                             (running_version, [next_version], False))
            s.wait_record("update-manifest", after=quit_event["_seq"],
                          predicate=lambda e: e["user_agent"] == f"nibwright/{running_version}")
            time.sleep(SETTLE)
            self.assertEqual(self.offer_boxes(s), [])
            s.key("Return", window=box)
            wait_for(lambda: not s.windows_titled(ROLLED_BACK_TITLE), 30, "the box to close")

            wid = s.wait_window()
            self.check_manually(s, wid)
            box, text = self.text_of(s, NOT_OFFERED_TITLE)
            self.assertIn(f"Nibwright {next_version} is the newest version, but it could not start on this "
                          "computer, so it is not offered again.", text)
            s.key("Return", window=box)
            wait_for(lambda: not s.windows_titled(NOT_OFFERED_TITLE), 30, "the box to close")
            self.assertEqual(s.records("update-package", after=quit_event["_seq"]), [])
            self.quit(s, shell, wid)
            self.assertEqual(sha256(exe), digest)

    def test_a_version_that_exits_at_once_is_rolled_back(self):
        self.roll_back("exit", "it exited with status 1")

    def test_a_version_that_aborts_after_its_window_appears_is_rolled_back(self):
        self.roll_back("abort", "it was ended by signal 6 (SIGABRT)")

    def test_a_version_that_never_shows_its_window_is_rolled_back_at_the_time_limit(self):
        self.roll_back("hang", "it did not start within 60 s")

    def test_a_damaged_record_restores_nothing(self):
        """Without a readable record of the trial there is nothing to judge
        against: the new version runs as it is, and ends as it does."""
        failing = os.path.join(self.cfg["build_dir"], "nibwright-next-exit")
        with Session(self, behaviour={"ack": "silent"}) as s:
            exe = self.install_copy(s)
            self.publish(s, failing, self.next_version)
            shell, wid, since = self.start(s, exe)
            s.wait_ready(after=shell.mark)
            self.accept_offer(s)
            s.wait_report("nibwright:quit", after=shell.mark)
            record = os.path.join(s.config_home, self.cfg["identifier"], ".update-state.json")
            self.assertIn("trial", self.update_state(s))
            with open(record, "r+b") as f:
                f.truncate(os.path.getsize(record) // 2)
            self.assertEqual(shell.wait(90), 1)
            log = s.read_log()
            self.assertIn(f"{TRIAL}[WARN] no trial start of {self.next_version} is recorded in {record} (or the "
                          "record is unreadable): it starts without a watch, and nothing is restored", log)
            self.assertNotIn("could not start on this computer", log)
            self.assertEqual(sha256(exe), sha256(failing))
            self.assertTrue(os.path.exists(os.path.join(os.path.dirname(exe), KEPT)))

    def test_a_kept_copy_that_was_changed_is_not_restored(self):
        failing = os.path.join(self.cfg["build_dir"], "nibwright-next-exit")
        # The page never acknowledges: the restart waits out the flush time,
        # long enough to change the kept copy before the new version runs.
        with Session(self, behaviour={"ack": "silent"}) as s:
            s.start_notification_service()
            exe = self.install_copy(s)
            kept = os.path.join(os.path.dirname(exe), KEPT)
            self.publish(s, failing, self.next_version)
            shell, wid, since = self.start(s, exe)
            s.wait_ready(after=shell.mark)
            self.accept_offer(s)
            s.wait_report("nibwright:quit", after=shell.mark)
            with open(kept, "r+b") as f:
                f.seek(os.path.getsize(kept) // 2)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0x01]))
            changed = sha256(kept)
            self.assertEqual(shell.wait(90), 1)

            log = s.read_log()
            self.assertIn(f"{TRIAL}[WARN] {self.next_version} could not start on this computer: it exited with "
                          f"status 1; restoring {self.running_version}", log)
            self.assertIn(f"{TRIAL}[ERROR] cannot restore {self.running_version} from {kept}: its SHA-256 is "
                          f"{changed}, not the recorded ", log)
            self.assertIn(f"; {self.next_version} stays in place: reinstall Nibwright to go on", log)
            self.assertNotIn(f"{TRIAL}[INFO] restored ", log)
            self.assertEqual(sha256(exe), sha256(failing))
            self.assertEqual(sha256(kept), changed)
            # The user is told, though nothing with a window can run.
            told = wait_for(lambda: s.notifications(), 30, "a notification")
            self.assertEqual([n["summary"] for n in told], ["Nibwright needs to be reinstalled"])
            self.assertIn("Reinstall Nibwright.", told[0]["body"])
            state = self.update_state(s)
            self.assertEqual((state.get("failed"), "trial" in state, "note" in state),
                             ([self.next_version], False, False))

    def test_unwritable_folder_fails_with_an_error_saying_so(self):
        with Session(self) as s:
            exe = self.install_copy(s)
            digest = sha256(exe)
            folder = os.path.dirname(exe)
            self.publish(s, self.next_program, self.next_version)
            unlock = self.lock_folder(folder)
            try:
                shell, wid, since = self.start(s, exe)
                s.wait_ready(after=shell.mark)
                box = self.wait_offer(s)
                s.focus(box)
                s.key("Return")
                line = self.wait_update_line(s, since, FAILED)
                self.assertTrue(
                    line.endswith(f"{FAILED}cannot install the update: the folder {folder} is not writable"), line)
                # Found out before the download, not after it.
                self.assertEqual(s.records("update-package", after=shell.mark), [])
                self.assertUntouched(exe, digest)
                self.assertTrue(shell.running())
                self.quit(s, shell, wid)
            finally:
                unlock()  # before the session removes its folders

    def lock_folder(self, folder):
        """Makes the folder unwritable, for root as well (an immutable
        folder); returns what undoes it."""
        if os.geteuid() != 0:
            os.chmod(folder, 0o555)
            return lambda: os.chmod(folder, 0o755)
        if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode != 0:
            self.skipTest("this file system cannot make a folder immutable")
        return lambda: subprocess.run(["chattr", "-i", folder], capture_output=True)

    def test_bad_packages_leave_the_program_byte_identical(self):
        old_version = self.running_version
        server = f"{self.cfg['app_host']}:{self.cfg['app_port']}"
        package = f"/desktop/packages/nibwright-{self.next_version}"
        cases = [
            ("tampered package", dict(package=self.next_program, version=self.next_version, tamper=True),
             "the update signature does not match the package", 1),
            # A lying manifest: an old, genuinely signed program offered as a new version.
            ("old program under a new version", dict(package=self.cfg["binary"], version=self.next_version),
             f"the update package is version {old_version}, not the offered {self.next_version}", 1),
            ("redirected to plain http",
             dict(package=self.next_program, version=self.next_version,
                  redirect_to=lambda path: f"http://{server}{path}"),
             "the update package request was redirected to a non-https address", 0),
            ("redirected to an address with credentials",
             dict(package=self.next_program, version=self.next_version,
                  redirect_to=lambda path: f"https://user:secret@{server}{path}"),
             "the update package request was redirected to an address with a user name or password in it: "
             f"https://***@{server}{package}", 0),
        ]
        with Session(self) as s:
            exe = self.install_copy(s)
            digest = sha256(exe)
            for name, publish, error, requests in cases:
                with self.subTest(name):
                    self.publish(s, **publish)
                    shell, wid, since = self.start(s, exe)
                    try:
                        s.wait_ready(after=shell.mark)
                        box = self.wait_offer(s)
                        s.focus(box)
                        s.key("Return")
                        line = self.wait_update_line(s, since, FAILED)
                        self.assertTrue(line.endswith(FAILED + error), line)
                        self.assertEqual(len(s.records("update-package", after=shell.mark)), requests)
                        self.assertNotIn("secret", s.read_log())
                        self.assertUntouched(exe, digest)
                        self.assertTrue(shell.running())
                        self.assertEqual(s.reports("nibwright:quit", after=shell.mark), [])
                        self.quit(s, shell, wid)
                    finally:
                        self.end(s, shell)


if __name__ == "__main__":
    unittest.main()
