"""The shell on the session bus: one connection of its own carries all it says
there (the settings portal, the shortcuts portal and its registration, the
notification service, the launcher entry).

Others in the same process may open connections of their own, which are not
the shell's: GSettings' dconf backend watches the proxy settings over GIO's
shared connection (so these runs use GSettings' memory backend), and on
Wayland GTK keeps one for its own settings and accessibility. WebKit's web
and network processes are processes of their own."""
import ast
import signal
import unittest

from harness import Session, ShellTestCase, wait_for

BUS = ("org.freedesktop.DBus", "/org/freedesktop/DBus")
NO_DCONF = {"GSETTINGS_BACKEND": "memory"}


def _reply(text):
    """gdbus's printed reply (a tuple in GVariant text) as Python values."""
    return ast.literal_eval(text.strip().replace("@as ", "").replace("uint32 ", ""))


class SessionBusTest(ShellTestCase):
    def connections_of(self, s, pid):
        """The unique names on the bus whose connection is the process `pid`'s."""
        names = [n for n in _reply(s.bus_call(*BUS, "org.freedesktop.DBus.ListNames"))[0] if n.startswith(":")]
        out = []
        for name in names:
            got = s._run(["gdbus", "call", "--session", "--dest", BUS[0], "--object-path", BUS[1], "--method",
                          "org.freedesktop.DBus.GetConnectionUnixProcessID", name], check=False)
            if got.returncode == 0 and _reply(got.stdout)[0] == pid:
                out.append(name)
        return sorted(out)

    def op(self, s, name):
        got = s.run_command("page_op", name=name)
        self.assertTrue(got.get("ok"), got)
        return got["result"]

    def use_every_service(self, s, wayland):
        """Starts the shell with the portal, the notification service and a
        launcher; the page shows a notification and a badge. Returns the
        shell and the senders each service saw from it."""
        s.start_portal()
        s.start_notification_service()
        s.start_launcher_recorder()
        shell = s.launch(extra_env=NO_DCONF)
        s.wait_window()
        ready = s.wait_ready(after=shell.mark)
        s.command("navigate", url="/permissions.html")
        s.wait_ready(after=ready["_seq"], page="permissions")
        s.wait_ready(after=ready["_seq"], page="frame")
        self.assertTrue(self.op(s, "notify")["shown"])
        self.assertEqual(self.op(s, "badge_3"), {"ok": True})
        events = ["ReadOne"] + (["Register", "CreateSession", "BindShortcuts"] if wayland else [])
        for event in events:
            s.wait_portal_record(event)
        [shown] = wait_for(lambda: s.notifications(), 30, "the desktop notification")
        [update] = wait_for(lambda: s.launcher_updates(), 30, "the launcher update")
        senders = {r["event"]: r["sender"] for r in s.portal_records() if r["event"] in events}
        senders.update(Notify=shown["sender"], Update=update["sender"])
        return shell, senders

    def test_the_shell_holds_one_connection_that_carries_everything(self):
        with Session(self) as s:
            shell, senders = self.use_every_service(s, wayland=False)
            own = self.connections_of(s, shell.pid)
            self.assertEqual(len(own), 1, own)
            self.assertEqual(senders, dict.fromkeys(senders, own[0]))
            shell.kill(signal.SIGTERM)
            self.assertExitsZero(shell)

    def test_on_wayland_the_registration_and_the_portal_share_the_one_connection(self):
        with Session(self, wayland=True) as s:
            shell, senders = self.use_every_service(s, wayland=True)
            ours = set(senders.values())
            self.assertEqual(len(ours), 1, senders)
            self.assertIn(ours.pop(), self.connections_of(s, shell.pid))
            shell.kill(signal.SIGTERM)
            self.assertExitsZero(shell)


if __name__ == "__main__":
    unittest.main()
