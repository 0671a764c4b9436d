"""The system's proxy: the update check goes through the proxy the web view
uses (here the proxy environment, which GIO's resolver reads when no desktop
settings apply), keeps to its exceptions, and a proxy that refuses is a
clear error in the log that never shows the proxy's password."""
import socket
import threading
import unittest

from harness import Session, ShellTestCase, wait_for

FAILED = "[nibwright_lib::update][ERROR] update check failed: "


class ConnectProxy:
    """An HTTP proxy on loopback that tunnels (CONNECT) or refuses every
    request, and records the first line and headers of each."""

    def __init__(self, refuse=False):
        self.refuse = refuse
        self.requests = []
        self._lock = threading.Lock()
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        self._stopped = False
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self._stopped = True
        self._server.close()

    def recorded(self):
        with self._lock:
            return list(self.requests)

    def _serve(self):
        while not self._stopped:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    def _handle(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n\r\n", 1)[0].decode(errors="replace").split("\r\n")
            headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
            with self._lock:
                self.requests.append({"line": lines[0], "headers": headers})
            method, target = (lines[0].split(" ") + ["", ""])[:2]
            if self.refuse or method != "CONNECT":
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host, int(port)), timeout=10)
            except OSError:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            upstream.settimeout(None)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
            self._pipe(client, upstream)

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def proxy_env(url, no_proxy=""):
    return {"https_proxy": url, "HTTPS_PROXY": url, "no_proxy": no_proxy, "NO_PROXY": no_proxy}


class ProxyTest(ShellTestCase):
    def helper_tunnels(self, proxy, s):
        """The CONNECTs of the update check's helper (its own user agent)."""
        agent = f"nibwright/{s.cfg['version']}"
        return [r for r in proxy.recorded() if r["headers"].get("User-Agent") == agent]

    def test_the_update_check_goes_through_the_systems_proxy(self):
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        with Session(self) as s:
            shell, wid, _ = self.start(s, extra_env=proxy_env(f"http://127.0.0.1:{proxy.port}"))
            checked = s.wait_record("update-manifest")
            self.assertEqual(checked["status"], 204)
            tunnels = wait_for(lambda: self.helper_tunnels(proxy, s), 30, "the update check's tunnel")
            self.assertEqual(tunnels[0]["line"], f"CONNECT {s.cfg['app_host']}:{s.cfg['app_port']} HTTP/1.1")
            log = s.read_log()
            self.assertIn(f"the update manifest goes through the proxy http://127.0.0.1:{proxy.port}", log)
            self.assertNotIn(FAILED, log)
            self.quit(s, shell, wid)

    def test_an_address_the_proxy_settings_except_goes_direct(self):
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        with Session(self) as s:
            env = proxy_env(f"http://127.0.0.1:{proxy.port}", no_proxy=s.cfg["app_host"])
            shell, wid, _ = self.start(s, extra_env=env)
            s.wait_record("update-manifest")
            self.assertEqual(proxy.recorded(), [])
            self.assertNotIn("goes through the proxy", s.read_log())
            self.quit(s, shell, wid)

    def test_a_proxy_that_refuses_is_a_clear_error_without_its_password(self):
        proxy = ConnectProxy(refuse=True)
        self.addCleanup(proxy.close)
        with Session(self) as s:
            shell = s.launch(extra_env=proxy_env(f"http://writer:secret@127.0.0.1:{proxy.port}"))
            wid = s.wait_window()
            line = wait_for(lambda: next((l for l in s.read_log().splitlines() if FAILED in l), None), 60,
                            "the update check's error")
            self.assertTrue(line.endswith(
                f"could not download the update manifest: the proxy http://***@127.0.0.1:{proxy.port} refused "
                f"the connection to {s.cfg['app_host']} (HTTP 403)"), line)
            tunnels = self.helper_tunnels(proxy, s)
            self.assertEqual(len(tunnels), 1, proxy.recorded())
            self.assertIn("Proxy-Authorization", tunnels[0]["headers"])
            self.assertEqual(s.records("update-manifest"), [])
            self.assertNotIn("secret", s.read_log())
            self.assertNotIn("secret", shell.stdout() + shell.stderr())
            self.quit(s, shell, wid)


if __name__ == "__main__":
    unittest.main()
