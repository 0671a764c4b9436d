"""The view heals itself: a page whose process ended comes back by itself (a
few times a minute), an app server that does not answer gets a page of the
shell's own and new attempts until it answers, a certificate for another
host is never bypassed, and quitting never waits for a page that is not
there."""
import os
import signal
import socket
import ssl
import subprocess
import threading
import unittest

from harness import Session, ShellTestCase, wait_for

ENDED = "[kiln][WARN] the page's process ended: it crashed"
OUT_OF_MEMORY = "[kiln][WARN] the page's process ended: it used more memory than allowed"
FLUSHED = "[nibwright_lib::flush][INFO] Quit: the page flushed its drafts"
GIVEN_UP = "again by itself: its process ended too often; showing the error page"
NO_PAGE = "[nibwright_lib::flush][INFO] Quit: no page can answer, proceeding without waiting"
PAGE_GONE = "[nibwright_lib::flush][WARN] Quit: the page is gone, proceeding without waiting"
WAITED = "no flush acknowledgment"
UNREACHABLE = "[kiln][WARN] could not reach {}: "
INSECURE = "[kiln][WARN] refused the connection to {}: the certificate was refused: it is for another host"
FLUSHED = "[nibwright_lib::flush][INFO] Quit: the page flushed its drafts"


class SilentServer:
    """Takes connections on the app's port and never answers: with tls=None
    nothing behind the socket takes them (the kernel does), else each
    connection gets its TLS handshake and then silence. Closing it drops
    every connection."""

    def __init__(self, port, tls=None):
        self.socks, self.conns, self.handshakes = [], [], 0
        self.tls = tls
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                sock.bind((host, port))
            except OSError:  # no IPv6 loopback here
                sock.close()
                continue
            sock.listen(64)
            self.socks.append(sock)
            if tls is not None:
                threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            try:
                self.conns.append(self.tls.wrap_socket(conn, server_side=True))
                self.handshakes += 1
            except (OSError, ssl.SSLError):
                pass

    def close(self):
        for sock in self.socks + self.conns:
            try:
                # Wakes the thread waiting in accept(), which holds the socket.
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


class RecoveryTest(ShellTestCase):
    def kill_page(self, s):
        pids = wait_for(s.web_process_pids, 30, "the page's process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    def wait_words(self, s, wid, *words, timeout=60):
        """Waits until the window shows all the words; returns what it shows."""
        def shown():
            text = " ".join(s.read_screen(window=wid).split())
            return text if all(w in text for w in words) else None
        return wait_for(shown, timeout, f"the window to show {words}")

    def test_a_killed_page_comes_back_until_it_ends_too_often(self):
        with Session(self) as s:
            shell, wid, ready = self.start(s)
            for n in range(1, 4):
                with self.subTest(kill=n):
                    mark = s.mark()
                    self.kill_page(s)
                    back = s.wait_ready(after=mark)
                    self.assertEqual(back["location"], ready["location"])
                    self.assertTrue(s.records("page", after=mark), "the server saw no new page load")
                    self.assertEqual(s.read_log().count(ENDED), n)

            # The fourth within the minute: the shell's error page, no reload.
            mark = s.mark()
            self.kill_page(s)
            wait_for(lambda: GIVEN_UP in s.read_log(), 30, "the error page's log line")
            self.wait_words(s, wid, "writing page stopped", "Reload")
            self.assertEqual(s.records("page", after=mark), [])
            # Its button brings the app back.
            s.key("Return", window=wid)
            s.wait_ready(after=mark)

            # The page dies again at once: the error page, and a quit that
            # waits for nobody.
            self.kill_page(s)
            wait_for(lambda: s.read_log().count(GIVEN_UP) == 2, 30, "the error page again")
            self.wait_words(s, wid, "writing page stopped")
            s.close(wid)
            self.assertExitsZero(shell)
            self.assertIn(NO_PAGE, s.read_log())
            self.assertNotIn(WAITED, s.read_log())

    def test_a_page_that_takes_memory_without_end_is_ended_and_loaded_again(self):
        with Session(self) as s:
            shell, wid, _ = self.start(s)
            mark = s.mark()
            s.command("navigate", url="/stuck.html")
            stuck = s.wait_ready(after=mark, page="stuck")
            mark = s.mark()
            s.command("page_op", name="fill_memory")
            s.wait_report("filling-memory", after=mark)
            wait_for(lambda: OUT_OF_MEMORY in s.read_log(), 60, "the page's process to be ended")
            back = s.wait_ready(after=mark, page="stuck")
            self.assertEqual(back["location"], stuck["location"])
            self.assertNotEqual(back["load_id"], stuck["load_id"])
            self.assertEqual(s.reports("memory-filled"), [])
            self.assertIn(f"[kiln][INFO] loading {stuck['location']} again", s.read_log())
            # Back for good: it answers the quit handshake.
            self.quit(s, shell, wid)
            self.assertIn(FLUSHED, s.read_log())

    def test_a_pending_quit_goes_on_when_the_page_dies(self):
        with Session(self, behaviour={"ack": "silent"}) as s:
            shell, wid, _ = self.start(s)
            s.close(wid)
            s.wait_report("ack-withheld", after=shell.mark)
            self.kill_page(s)
            self.assertExitsZero(shell)
            log = s.read_log()
            self.assertIn(ENDED, log)
            self.assertIn(PAGE_GONE, log)
            self.assertNotIn(WAITED, log)

    def test_a_killed_network_process_keeps_the_trusted_certificate(self):
        """The dev build trusts the devserver's own certificate. A network
        process killed and started again trusts it too: the page loads, and
        the draft typed after the kill reaches the server on quit."""
        with Session(self) as s:
            shell, wid, ready = self.start(s)

            def kill_network():
                killed = set(wait_for(s.network_process_pids, 30, "the network process"))
                for pid in killed:
                    os.kill(pid, signal.SIGKILL)
                wait_for(lambda: set(s.network_process_pids()) - killed, 30, "a new network process")

            with self.subTest("a page load"):
                kill_network()
                mark = s.mark()
                s.run_command("navigate", url=s.cfg["app_url"])
                again = s.wait_ready(after=mark)
                self.assertNotEqual(again["load_id"], ready["load_id"])

            with self.subTest("the draft on quit"):
                kill_network()
                s.type_text("Gulls argue over the ferry.", window=wid)
                wait_for(lambda: "ferry" in (s.run_command("report_draft").get("draft") or ""), 30,
                         "the typed text to reach the editor")
                s.close(wid)
                self.assertExitsZero(shell)
                self.assertEqual(s.saved_draft(), "Gulls argue over the ferry.")
                self.assertIn(FLUSHED, s.read_log())

    def test_server_down_at_start_then_back(self):
        with Session(self, devserver=False) as s:
            app_url = s.cfg["app_url"]
            with self.subTest("a close request while offline"):
                shell = s.launch()
                wid = s.wait_window()
                wait_for(lambda: UNREACHABLE.format(app_url) in s.read_log(), 60, "the offline line")
                self.wait_words(s, wid, "cannot reach its server", "did not accept the connection", "Try again")
                s.close(wid)
                self.assertExitsZero(shell)
                self.assertIn(NO_PAGE, s.read_log())
                self.assertNotIn(WAITED, s.read_log())

            with self.subTest("the server comes back"):
                shell = s.launch()
                wid = s.wait_window()
                wait_for(lambda: s.read_log().count(UNREACHABLE.format(app_url)) == 2, 60, "the offline line")
                self.wait_words(s, wid, "tries again in")
                s.start_devserver()
                # No input: the shell tries again by itself.
                ready = s.wait_ready(timeout=90)
                self.assertEqual(ready["location"], app_url)
                self.assertIn(f"[kiln][INFO] {s.cfg['app_origin']} answers again", s.read_log())
                self.quit(s, shell, wid)

    def test_a_server_that_never_answers_gets_the_page_and_new_attempts(self):
        """A server that takes the connection and never answers (nothing
        behind its socket yet, or silence after the handshake): a load that
        ends without an answer, or gets none in time, is a failure like any
        other, and the attempts go on until the app answers."""
        for name, tls in (("nothing behind the socket", None), ("silence after the handshake", True)):
            with self.subTest(name), Session(self, devserver=False) as s:
                context = None
                if tls:
                    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    context.load_cert_chain(s.cfg["tls_cert"], s.cfg["tls_key"])
                app_url = s.cfg["app_url"]
                server = SilentServer(s.cfg["app_port"], context)
                try:
                    shell = s.launch()
                    wid = s.wait_window()
                    wait_for(lambda: UNREACHABLE.format(app_url) in s.read_log(), 90, "the offline line")
                    self.wait_words(s, wid, "cannot reach its server", "took too long to answer", "tries again in")
                    if tls:
                        # The next attempt meets the same silence.
                        wait_for(lambda: server.handshakes >= 2, 90, "another attempt")
                finally:
                    server.close()
                s.start_devserver()
                # No input: the shell goes on trying by itself.
                ready = s.wait_ready(timeout=90)
                self.assertEqual(ready["location"], app_url)
                self.assertIn(f"[kiln][INFO] {s.cfg['app_origin']} answers again", s.read_log())
                self.quit(s, shell, wid)

    def test_the_apps_host_on_another_port_is_another_site(self):
        """The page sends the view to the app's host on other ports (one that
        serves, one where nothing listens): those go to the desktop and the
        app stays usable. When the app itself then goes away, the shell's
        page and its retries lead back to the app, not to another port."""
        with Session(self) as s:
            s.install_handlers(("https",))
            shell, wid, ready = self.start(s)
            host, port, app_url = s.cfg["app_host"], s.cfg["app_port"], s.cfg["app_url"]
            others = [f"{s.cfg['alt_origin']}/index.html", f"https://{host}:{port + 2}/"]
            for n, url in enumerate(others, start=1):
                s.run_command("navigate", url=url)
                self.assertEqual(s.wait_opened(n)[-1], [url])
            where = s.run_command("report_location")
            self.assertEqual((where["load_id"], where["location"]), (ready["load_id"], app_url))

            # Reload brings the app.
            mark = s.mark()
            s.key("ctrl+r", window=wid)
            self.assertEqual(s.wait_ready(after=mark)["location"], app_url)

            # The app goes away: the shell's page names the app, and Try again
            # (or a retry) brings the app back.
            s.stop_devserver()
            s.key("ctrl+r", window=wid)
            wait_for(lambda: UNREACHABLE.format(app_url) in s.read_log(), 60, "the offline line")
            self.wait_words(s, wid, "cannot reach its server", "Try again")
            s.start_devserver()
            s.key("Return", window=wid)
            self.assertEqual(s.wait_ready(timeout=90)["location"], app_url)
            log = s.read_log()
            for url in others:
                self.assertNotIn(url, log)
            # The shell's own page is no page of another origin.
            self.assertNotIn("refused to show a", log)
            self.assertEqual(len(s.opened()), len(others))
            self.quit(s, shell, wid)

    def test_a_certificate_for_another_host_is_refused(self):
        with Session(self, devserver=False) as s:
            cert, key = os.path.join(s.tmp, "other.pem"), os.path.join(s.tmp, "other.key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                            "-subj", "/CN=other.example", "-addext", "subjectAltName=DNS:other.example",
                            "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
            s.start_devserver("--tls-cert", cert, "--tls-key", key)
            shell = s.launch()
            wid = s.wait_window()
            wait_for(lambda: INSECURE.format(s.cfg["app_url"]) in s.read_log(), 60, "the refusal line")
            text = self.wait_words(s, wid, "stopped an unsafe connection", "belongs to another site", "Try again")
            for bypass in ("anyway", "Continue", "Proceed", "Accept"):
                self.assertNotIn(bypass, text)
            self.assertEqual(s.records("page"), [], "a page was loaded from that server")
            self.assertEqual(s.records("report"), [])
            s.close(wid)
            self.assertExitsZero(shell)
            self.assertIn(NO_PAGE, s.read_log())


if __name__ == "__main__":
    unittest.main()
