"""Start-up when the environment works against it: a runtime folder that
cannot hold the single-instance guard, a first instance that is stopped, a
session bus that never answers, a standard error nobody reads, resource
limits the web engine cannot start under. One instance, one clear word, and
never a hang or a silent crash."""
import os
import shutil
import signal
import socket
import threading
import unittest

from harness import STARTUP_TIMEOUT, Session, ShellTestCase, wait_for

NOBODY = 65534


def _chown_tree(top, uid):
    os.chown(top, uid, uid)
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, uid)


class SilentBus:
    """A Unix socket that takes every connection and never says a word, as
    a session bus that has hung."""

    def __init__(self, path):
        self.path = path
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(path)
        self._server.listen(16)
        self._clients = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def address(self):
        return f"unix:path={self.path}"

    def _accept(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            with self._lock:
                self._clients.append(client)

    def connections(self):
        with self._lock:
            return len(self._clients)

    def close(self):
        self._server.close()
        with self._lock:
            for c in self._clients:
                c.close()


class BrokenEnvironmentTest(ShellTestCase):
    def read_only_runtime_folder(self, s):
        """How to launch the shell so that the session's runtime folder is
        read-only to it. Mode bits do not stop root: for root, a read-only
        mount of the folder in a mount namespace of the shell's own."""
        if os.geteuid() != 0:
            os.chmod(s.runtime_dir, 0o500)
            return {}
        script = 'mount --bind -o ro "$0" "$0" && exec "$@"'
        return dict(binary="/usr/bin/unshare",
                    args=["--mount", "--propagation", "private", "sh", "-c", script, s.runtime_dir, s.binary])

    def test_read_only_runtime_folder_still_gives_one_instance(self):
        with Session(self) as s:
            how = self.read_only_runtime_folder(s)
            first = s.launch(**how)
            wid = s.wait_window()
            s.wait_ready(after=first.mark)
            s.focus_root()
            wait_for(lambda: s.focused_window() != wid, 10, "the focus to leave the window")

            second = s.launch(**how)
            self.assertEqual(second.wait(), 0, second.stderr()[-3000:])
            wait_for(lambda: s.focused_window() == wid, 30, "the first window to take the focus")
            self.assertEqual(s.windows(), [wid])
            self.assertEqual(s.shell_pids(), [first.pid])
            # Why the guard moved reached the log file, though it came before the log.
            folder = os.path.join(s.runtime_dir, s.identifier)
            noted = [line for line in s.read_log().splitlines() if "single instance" in line and folder in line]
            self.assertTrue(noted, s.read_log()[-3000:])
            self.quit(s, first, wid)

    def test_stopped_first_instance_gets_a_box_not_a_second_instance(self):
        with Session(self) as s:
            first, wid, _ = self.start(s)
            first.kill(signal.SIGSTOP)
            try:
                second = s.launch()
                title = f"{s.product} is not responding"
                box = wait_for(lambda: s.windows_titled(title), STARTUP_TIMEOUT, f"the box {title!r}")[0]
                self.assertEqual(s.windows(), [wid], "the second launch opened a window")
                self.assertTrue(second.running())
                s.key("Return", window=box)
                self.assertEqual(second.wait(), 1, second.stderr()[-3000:])
                self.assertIn("not responding", second.stderr())
                self.assertIn(f"not starting a second instance: the running instance (process {first.pid})",
                              s.read_log())

                # The same with nobody reading its standard error: the word
                # it writes there before the toolkit starts ends nothing.
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    third = s.launch(stderr=write_end)
                finally:
                    os.close(write_end)
                box = wait_for(lambda: s.windows_titled(title), STARTUP_TIMEOUT, f"the box {title!r} again")[0]
                s.key("Return", window=box)
                self.assertEqual(third.wait(), 1)
            finally:
                first.kill(signal.SIGCONT)
            self.assertEqual(s.shell_pids(), [first.pid])
            self.quit(s, first, wid)

    def test_session_bus_that_never_answers(self):
        with Session(self) as s:
            bus = SilentBus(os.path.join(s.tmp, "silent-bus"))
            try:
                env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
                # A quit signal while start-up waits for the bus ends it.
                shell = s.launch(extra_env=env)
                wait_for(bus.connections, STARTUP_TIMEOUT, "the shell to connect to the bus")
                shell.kill(signal.SIGTERM)
                self.assertEqual(shell.wait(), 128 + signal.SIGTERM, shell.stderr()[-3000:])
                self.assertIn("SIGTERM while starting", s.read_log())
                self.assertIn("SIGTERM while starting", shell.stderr())
                self.assertEqual(s.windows(), [])

                # Left alone, it goes on without the bus.
                shell = s.launch(extra_env=env)
                wid = s.wait_window()
                s.wait_ready(after=shell.mark)
                self.assertIn(f"the session bus ({bus.address}) did not answer", s.read_log())
                self.quit(s, shell, wid)
            finally:
                bus.close()

    def test_standard_error_without_a_reader(self):
        with Session(self) as s:
            read_end, write_end = os.pipe()
            os.close(read_end)
            # Trouble that is worth a word from the start (the guard's folder),
            # and a module that is not there, which the toolkit warns about.
            how = self.read_only_runtime_folder(s)
            try:
                shell = s.launch(stderr=write_end, extra_env={"GTK_MODULES": "no-such-module"}, **how)
            finally:
                os.close(write_end)
            wid = s.wait_window()
            s.wait_ready(after=shell.mark)
            self.quit(s, shell, wid)

    def test_limits_the_web_engine_cannot_start_under(self):
        with Session(self) as s:
            with self.subTest("address space"):
                shell = s.launch(binary="/usr/bin/prlimit", args=[f"--as={4 << 30}", s.binary])
                self.assertEqual(shell.wait(60), 1, shell.stderr()[-3000:])
                for text in (shell.stderr(), s.read_log()):
                    self.assertIn("RLIMIT_AS", text)
                    self.assertIn("limited to 4.0 GiB", text)
                self.assertEqual(s.windows(), [])

            with self.subTest("processes"):
                # The kernel holds root to no process limit: the shell runs
                # as another user for this one.
                argv = ["prlimit", "--nproc=20", s.binary]
                if os.geteuid() == 0:
                    os.chmod(s.tmp, 0o711)
                    _chown_tree(s.home, NOBODY)
                    # A copy of the program, as the checkout may sit in a
                    # folder that other users cannot enter.
                    program = os.path.join(s.tmp, "nibwright")
                    shutil.copy(s.binary, program)
                    os.chmod(program, 0o755)
                    argv = ["prlimit", "--nproc=20", program]
                    argv = ["--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups", *argv]
                    shell = s.launch(binary="/usr/bin/setpriv", args=argv)
                else:
                    shell = s.launch(binary="/usr/bin/prlimit", args=argv[1:])
                self.assertEqual(shell.wait(60), 1, shell.stderr()[-3000:])
                for text in (shell.stderr(), s.read_log()):
                    self.assertIn("RLIMIT_NPROC", text)
                    self.assertIn("limited to 20", text)
                self.assertEqual(s.windows(), [])


if __name__ == "__main__":
    unittest.main()
