"""End-to-end harness: the real dev binary under its own X server, session bus,
home folder and devserver, driven as a person would and read where a person
(or the page) would see the result.

    with Session(self) as s:          # self: the unittest.TestCase, for artifacts
        shell = s.launch()
        wid = s.wait_window()
        s.wait_ready(after=shell.mark)
        s.close(wid)
        self.assertEqual(shell.wait(), 0)

Everything a Session starts, it ends, also when the test fails; on failure it
first keeps a screenshot, the shell's output, its log, the devserver's record
and every recording service's file in <build>/e2e-artifacts/<test id>/.

Wayland. Session(wayland=True) also starts weston (its headless backend,
software rendering, desktop shell, on a socket of its own in the session's
XDG_RUNTIME_DIR) and launches programs with WAYLAND_DISPLAY set and DISPLAY,
XAUTHORITY and GDK_BACKEND unset, so GDK picks Wayland. Session(wayland="input")
runs the same weston on its X11 backend inside the session's own Xvfb instead:
the only way found to give it a seat, so xdotool's keys and clicks on the
Xvfb reach the focused Wayland client. In a Wayland session:
  - windows() / wait_window() give View objects read from weston's
    scene graph (weston-debug, enabled by --debug): title, app id, pid and
    the frame's place; a window is listed while it is mapped and not
    minimised;
  - screenshot() asks weston for the whole output (weston-screenshooter;
    --debug lets any client take one) and crops to a window if given;
  - key(), type_text() and focus() work with "input" only (a click on the
    title bar focuses a window); the headless backend has no seat at all;
  - close() clicks the close button of the window's own title bar ("input"
    only). Weston has no way for another client to send a window the
    compositor's close request (xdg_toplevel.close), headless or not; the
    title bar button ends in the same delete event in GTK. Without a seat,
    SIGTERM (shell.kill(signal.SIGTERM)) is the exit request left;
  - weston_scene() is the raw scene graph; X11 helpers (geometry, move,
    xctl) do not apply, and there is no XWayland.
Weston 10 (Debian 12) has no xdg-activation, xdg-decoration or xdg-foreign:
a client cannot raise itself with an activation token there (the stacking
order in views() and the page's own focus report are what can be read), GTK
draws its own title bar, and a window has no exported handle to give a
portal as parent_window. GTK complains on stderr about the missing seat in
headless sessions. This weston offers no zwp_linux_dmabuf_v1: WebKit's
default renderer then takes seconds to show a page, so the framework draws
without hardware acceleration there (wait_painted works as under Xvfb).

Desktop services on the session bus, each recording to a JSON-lines file and
driven through a test-only interface (desktop_services, notify_recorder):
start_portal() (GlobalShortcuts, Settings, host Registry) with portal_records(),
portal_activate(), portal_deactivate(), portal_set_color_scheme();
start_file_manager() with file_manager_calls(); start_launcher_recorder() with
launcher_updates(); start_notification_service() with notifications(),
notification_invoke(), notification_close().

Standard library only. Needs Xvfb, xauth, dbus-daemon, gdbus, xdotool,
xwininfo, xprop, import (ImageMagick), openbox for Session(wm=True), weston
for Session(wayland=...), xclip for the clipboard, and the xctl,
notify_recorder, desktop_services and drag_source helpers built by CMake
next to this file's build folder.
"""
import ctypes
import fcntl
import json
import os
import re
import secrets
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

SCREEN = (1920, 1080)
STARTUP_TIMEOUT = 60      # a cold WebKit start on a slow CI machine
POLL = 0.1
MARKER = "NW_E2E_SESSION"
WAYLAND_SOCKET = "wayland-e2e"
# Where GTK's default theme puts the close button: left of the frame's right
# edge, in the middle of the title bar.
CLOSE_BUTTON_OFFSET = (18, 18)

# Variables passed through to the shell for debugging the stack under test.
PASS_PREFIXES = ("WEBKIT_", "LIBGL_", "GALLIUM_", "MESA_", "G_MESSAGES_", "G_DEBUG", "GTK_DEBUG", "GDK_DEBUG")
PASS_NAMES = ("PATH", "LANG", "LC_ALL", "LD_LIBRARY_PATH", "TZ")


# ------------------------------------------------------------------ config

def config_path():
    return os.environ.get("NIBWRIGHT_DEV_CONFIG") or os.path.join(SOURCE_DIR, "build", "dev", "dev-config.json")


def load_config(path=None):
    path = path or config_path()
    try:
        with open(path, "rb") as f:
            return json.loads(f.read())
    except FileNotFoundError:
        raise RuntimeError(f"no dev configuration at {path}: run `cmake --preset dev` first") from None


def wait_for(predicate, timeout, what):
    """Polls predicate until it returns something truthy, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(POLL)


def _die_with_parent():
    # Runs in the child between fork and exec: if the harness is killed (a
    # ctest timeout), its X server, bus and servers go with it.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def _spawn(argv, env, stdout, stderr, pass_fds=()):
    return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                            pass_fds=pass_fds, start_new_session=True, preexec_fn=_die_with_parent)


def _stop(proc, sig=signal.SIGTERM, grace=10):
    """Ends a process started by _spawn and everything in its process group."""
    if proc is None:
        return
    for s in (sig, signal.SIGKILL):
        try:
            os.killpg(proc.pid, s)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            proc.wait(timeout=grace)
            break
        except subprocess.TimeoutExpired:
            continue
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


def _read_line(fd, timeout):
    deadline = time.monotonic() + timeout
    buf = b""
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            return buf.decode(errors="replace").strip() or None
        buf += chunk
    return buf.split(b"\n", 1)[0].decode(errors="replace").strip()


def start_devserver(state_dir, updates_dir, env, stderr_path, webapp=None, extra_args=()):
    """Starts tools/devserver on the dev configuration's ports and returns its
    process once it says it is ready."""
    argv = [sys.executable, os.path.join(SOURCE_DIR, "tools", "devserver", "devserver.py"),
            "--config", config_path(), "--webapp", webapp or os.path.join(SOURCE_DIR, "webapp"),
            "--state", state_dir, "--updates", updates_dir, *extra_args]
    # The port may still be held for a moment by the previous test's server.
    deadline = time.monotonic() + 30
    while True:
        r, w = os.pipe()
        with open(stderr_path, "wb") as err:
            proc = _spawn(argv, env, w, err)
        os.close(w)
        try:
            line = _read_line(r, 30)
        finally:
            os.close(r)
        if line == "devserver ready":
            return proc
        _stop(proc)
        why = _read_text(stderr_path).strip()
        if "in use" in why and time.monotonic() < deadline:
            time.sleep(0.5)
            continue
        raise RuntimeError(f"devserver did not start: {why or line}")


class Geometry:
    def __init__(self, x, y, width, height, map_state):
        self.x, self.y, self.width, self.height, self.map_state = x, y, width, height, map_state

    @property
    def viewable(self):
        return self.map_state == "IsViewable"

    def __eq__(self, other):
        return isinstance(other, Geometry) and (self.x, self.y, self.width, self.height) == \
            (other.x, other.y, other.width, other.height)

    def __repr__(self):
        return f"Geometry(x={self.x}, y={self.y}, {self.width}x{self.height}, {self.map_state})"


class Shell:
    """One launched process of the shell (or any program run in the session)."""

    def __init__(self, session, proc, name, stdout_path, stderr_path, mark):
        self.session, self.proc, self.name = session, proc, name
        self.stdout_path, self.stderr_path = stdout_path, stderr_path
        self.mark = mark  # last record sequence number before the launch

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=30):
        """The exit code; a negative one is the signal that ended it."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} (pid {self.pid}) still running after {timeout:g} s") from None

    def kill(self, sig=signal.SIGKILL):
        """Signals the shell process itself (not its group)."""
        try:
            os.kill(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def stdout(self):
        return _read_text(self.stdout_path)

    def stderr(self):
        return _read_text(self.stderr_path)


def _read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


# ------------------------------------------------------------------ session

class Session:
    def __init__(self, test=None, *, wm=False, devserver=True, draft=None, behaviour=None,
                 state_dir=None, binary=None, name=None, artifacts_dir=None, wayland=False):
        if wayland not in (False, None, True, "headless", "input"):
            raise ValueError(f"wayland={wayland!r}: False, True (\"headless\") or \"input\"")
        self.wayland = "headless" if wayland is True else (wayland or None)
        if self.wayland and wm:
            raise ValueError("the window manager is an X11 one: no wm=True with wayland")
        self.cfg = load_config()
        self.test = test
        self.name = name or (test.id() if test is not None else f"session-{os.getpid()}")
        self.want_wm = wm
        self.want_devserver = devserver
        self.initial_draft = draft
        self.initial_behaviour = behaviour
        self.binary = binary or self.cfg["binary"]
        self.identifier = self.cfg["identifier"]
        self.product = self.cfg["product_name"]
        safe = re.sub(r"[^A-Za-z0-9._-]+", "_", self.name)
        self.artifacts_dir = artifacts_dir or os.path.join(self.cfg["build_dir"], "e2e-artifacts", safe)
        self._state_dir_arg = state_dir
        self.xctl = os.environ.get("NIBWRIGHT_XCTL") or os.path.join(self.cfg["build_dir"], "tests", "e2e", "xctl")
        self.services_tool = os.environ.get("NIBWRIGHT_DESKTOP_SERVICES") or os.path.join(
            self.cfg["build_dir"], "tests", "e2e", "desktop_services")
        self.drag_source = os.environ.get("NIBWRIGHT_DRAG_SOURCE") or os.path.join(
            self.cfg["build_dir"], "tests", "e2e", "drag_source")
        self._procs = {}
        self.shells = []
        self.tmp = None
        self.opened_path = None
        self.display = None
        self._failures_at_start = None
        self._records = {}          # service name -> its JSON-lines file
        self._last_click = 0.0

    # ---------------------------------------------------------- lifecycle
    def __enter__(self):
        # Every session on this machine uses the same devserver ports: one at a
        # time, also across separate test runs.
        self._lock = open(os.path.join(tempfile.gettempdir(), f"nibwright-e2e-{self.cfg['app_port']}.lock"), "a")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        self._failures_at_start = self._failure_count()
        shutil.rmtree(self.artifacts_dir, ignore_errors=True)
        try:
            self._setup()
        except BaseException:
            self._save_artifacts(reason="set-up failed")
            self._teardown()
            self._lock.close()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        failed = (exc_type is not None and not _is_skip(exc_type)) or \
            (self._failures_at_start is not None and self._failure_count() > self._failures_at_start)
        try:
            if failed:
                self._save_artifacts(reason=repr(exc) if exc is not None else "a subtest failed")
        finally:
            try:
                self._teardown()
            finally:
                self._lock.close()
        return False

    def _failure_count(self):
        # Subtest failures do not leave the with-block; the result object knows.
        outcome = getattr(self.test, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return None
        return len(getattr(result, "failures", [])) + len(getattr(result, "errors", []))

    def _setup(self):
        self.tmp = tempfile.mkdtemp(prefix="nw-e2e-")
        self.home = self._dir("home")
        self.data_home = self._dir("home/.local/share")
        self.config_home = self._dir("home/.config")
        self.cache_home = self._dir("home/.cache")
        self.state_home = self._dir("home/.local/state")
        self.runtime_dir = self._dir("run")
        os.chmod(self.runtime_dir, 0o700)
        self.logs_dir = self._dir("harness-logs")
        self.server_state = self._state_dir_arg or self._dir("server")
        os.makedirs(self.server_state, exist_ok=True)
        self.updates_dir = os.path.join(self.server_state, "updates")
        os.makedirs(self.updates_dir, exist_ok=True)
        self.record_path = os.path.join(self.server_state, "record.jsonl")
        self.session_id = secrets.token_hex(8)

        self.env = {k: v for k, v in os.environ.items() if k in PASS_NAMES or k.startswith(PASS_PREFIXES)}
        self.env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
        self.env.setdefault("LANG", "C.UTF-8")
        user = _user_name()
        self.env.update({
            "HOME": self.home, "USER": user, "LOGNAME": user,
            "XDG_DATA_HOME": self.data_home, "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": self.cache_home, "XDG_STATE_HOME": self.state_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
            MARKER: self.session_id,
        })
        self._start_xvfb()
        self._start_dbus()
        if self.wayland:
            self._start_weston()
        if self.want_wm:
            self._start_wm()
        if self.want_devserver:
            self._start_devserver()

    def _dir(self, rel):
        path = os.path.join(self.tmp, rel)
        os.makedirs(path, exist_ok=True)
        return path

    def _log(self, name):
        return open(os.path.join(self.logs_dir, name), "wb")

    def _start_ready_line(self, name, argv, on_stdout=False, timeout=30):
        """Starts a helper that writes one line when it is ready, to the pipe
        descriptor that argv(fd) names or, with on_stdout, to its standard
        output; keeps it as self._procs[name] and returns the line (None when
        none came in time). Its output goes to <name>.log."""
        r, w = os.pipe()
        try:
            with self._log(f"{name}.log") as log:
                if on_stdout:
                    self._procs[name] = _spawn(argv(w), self.env, w, log)
                else:
                    self._procs[name] = _spawn(argv(w), self.env, log, subprocess.STDOUT, pass_fds=(w,))
            os.close(w)
            w = None
            return _read_line(r, timeout)
        finally:
            os.close(r)
            if w is not None:
                os.close(w)

    def _start_xvfb(self):
        auth = os.path.join(self.tmp, "xauthority")
        cookie = secrets.token_hex(16)
        os.close(os.open(auth, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        # The server takes every cookie in its -auth file whatever display it
        # names; clients find theirs by display number once it is known.
        subprocess.run(["xauth", "-q", "-f", auth, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie],
                       check=True, env=self.env, timeout=30)
        number = self._start_ready_line(
            "xvfb", lambda w: ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                               "-nolisten", "tcp", "-noreset", "-auth", auth])
        if not number or not number.isdigit():
            raise RuntimeError(f"Xvfb did not start: {_read_text(os.path.join(self.logs_dir, 'xvfb.log'))[-2000:]}")
        self.display = f":{number}"
        subprocess.run(["xauth", "-q", "-f", auth, "add", self.display, "MIT-MAGIC-COOKIE-1", cookie],
                       check=True, env=self.env, timeout=30)
        self.env["DISPLAY"] = self.display
        self.env["XAUTHORITY"] = auth
        wait_for(lambda: self._run(["xdotool", "getmouselocation"], check=False).returncode == 0, 30,
                 "the X server to take clients")

    def _start_dbus(self):
        bus = os.path.join(self.runtime_dir, "bus")
        address = self._start_ready_line(
            "dbus", lambda w: ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={bus}",
                               f"--print-address={w}"])
        if not address:
            raise RuntimeError(f"dbus-daemon did not start: {_read_text(os.path.join(self.logs_dir, 'dbus.log'))}")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _start_weston(self):
        ini = os.path.join(self.tmp, "weston.ini")
        with open(ini, "w") as f:
            # No lock screen, no panel, no animations: windows map at once.
            f.write("[core]\nidle-time=0\n\n[shell]\nlocking=false\npanel-position=none\nanimation=none\n"
                    "close-animation=none\nstartup-animation=none\nfocus-animation=none\n")
        backend = "headless-backend.so" if self.wayland == "headless" else "x11-backend.so"
        argv = ["weston", f"--backend={backend}", "--use-pixman", f"--width={SCREEN[0]}", f"--height={SCREEN[1]}",
                f"--socket={WAYLAND_SOCKET}", f"--config={ini}", "--idle-time=0",
                # --debug: the scene graph and screenshots for any client.
                "--debug", f"--log={os.path.join(self.logs_dir, 'weston.log')}"]
        env = dict(self.env)
        env.pop("WAYLAND_DISPLAY", None)
        with self._log("weston.stderr") as log:
            proc = self._procs["weston"] = _spawn(argv, env, log, subprocess.STDOUT)

        def answering():
            if proc.poll() is not None:
                raise RuntimeError(f"weston ended ({proc.returncode}): "
                                   f"{_read_text(os.path.join(self.logs_dir, 'weston.log'))[-2000:]}")
            return self._weston_tool(["weston-debug", "--list"], check=False).returncode == 0
        wait_for(answering, 30, "weston to take clients")
        if self.wayland == "input":
            # Every protocol message, for reading where input went: what
            # reached a client, which popup grab was refused.
            self.proto_log = os.path.join(self.logs_dir, "weston-proto.log")
            env = dict(self.env, WAYLAND_DISPLAY=WAYLAND_SOCKET)
            env.pop("DISPLAY", None)
            with self._log("weston-debug.stderr") as log:
                self._procs["weston-proto"] = _spawn(["weston-debug", "-o", self.proto_log, "proto"], env,
                                                     log, subprocess.STDOUT)
            # Keys typed into the X server go to weston's window.
            wid = wait_for(lambda: self._run(["xdotool", "search", "--classname", "^weston"],
                                             check=False).stdout.split(), 30, "weston's X11 window")[0]
            self._run(["xdotool", "windowfocus", "--sync", wid])
            self._sync_pointer()

    def _sync_pointer(self):
        """Puts weston's pointer where the X server's is. Weston's X11 backend
        follows the X pointer by relative motion and takes an absolute place
        only from a crossing event, which it may never get when its window
        appears under the pointer: its pointer then sits apart from the X
        server's for the whole session, and every click lands elsewhere.
        Motion into the far corner and back into the near one clamps both
        pointers to (0, 0), whatever they were; later motion keeps them
        together."""
        for x, y in ((SCREEN[0] - 1, SCREEN[1] - 1), (0, 0)):
            self._run(["xdotool", "mousemove", "--sync", str(x), str(y)])
        self._wait_pointer(0, 0)

    def pointer(self):
        """(x1, y1, x2, y2) of the cursor image weston shows, or None."""
        for v in self.views():
            if v.role == "wl_pointer-cursor":
                x, y, width, height = v.view
                return (x, y, x + width, y + height)
        return None

    def _wait_pointer(self, x, y):
        """Waits until weston's cursor is at (x, y): the motion has reached
        the compositor, so a press now lands there."""
        def there():
            box = self.pointer()
            return box is not None and box[0] <= x < box[2] and box[1] <= y < box[3]
        try:
            wait_for(there, 30, f"weston's pointer at ({x}, {y})")
        except AssertionError as e:
            raise AssertionError(f"{e}; its cursor shows at {self.pointer()}") from None

    def wait_no_popups(self, pid, timeout=30):
        """Waits until the client has no popup (menu, completion list) left:
        one still there holds the pointer and the keyboard."""
        wait_for(lambda: not [v for v in self.views() if v.role == "xdg_popup" and v.pid == pid], timeout,
                 "the popups to close")

    def open_popup(self, pid, *keys):
        """Presses the last of `keys` (after the others) and holds it until the
        client's popup is up. GTK grabs the pointer for a menu with the serial
        of its latest input event; were the key's release already in by then,
        weston would refuse that grab and close the menu at once."""
        self._need_seat("open_popup")
        before = {v for v in self.views() if v.role == "xdg_popup" and v.pid == pid}
        *first, last = keys
        if first:
            self._run(["xdotool", "key", "--clearmodifiers", *first])
        self._run(["xdotool", "keydown", "--clearmodifiers", last])
        try:
            return wait_for(lambda: [v for v in self.views()
                                     if v.role == "xdg_popup" and v.pid == pid and v not in before], 30,
                            f"a popup after {last}")[0]
        finally:
            self._run(["xdotool", "keyup", last])

    def _weston_tool(self, argv, check=True, timeout=30, cwd=None):
        env = dict(self.env, WAYLAND_DISPLAY=WAYLAND_SOCKET)
        env.pop("DISPLAY", None)
        proc = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        if check and proc.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} failed ({proc.returncode}): {proc.stderr.strip()}")
        return proc

    # ---------------------------------------------------------- desktop services
    def _start_service(self, name, argv, ready):
        """Starts a recording bus service (replacing a running one of that name)
        whose records go to <logs>/<name>.jsonl; returns that path."""
        _stop(self._procs.pop(name, None))
        path = os.path.join(self.logs_dir, f"{name}.jsonl")
        line = self._start_ready_line(name, lambda w: argv(path), on_stdout=True)
        if line != ready:
            raise RuntimeError(f"{name} did not start: {line!r} "
                               f"{_read_text(os.path.join(self.logs_dir, name + '.log'))[-2000:]}")
        self._records[name] = path
        return path

    def _service_records(self, name, event=None, **match):
        out = []
        for entry in _read_jsonl(self._records.get(name)):
            if (event is None or entry.get("event") == event) and all(entry.get(k) == v for k, v in match.items()):
                out.append(entry)
        return out

    def bus_call(self, dest, path, method, *args, timeout=30):
        """gdbus call on this session's bus. Each argument is a Python str,
        number, bool, list or dict (an a{sv}), or GVariantText already.
        Returns gdbus's printed reply."""
        argv = ["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method, "--"]
        argv += [_gvariant_text(a) for a in args]
        return self._run(argv, timeout=timeout).stdout.strip()

    def start_portal(self, shortcuts="normal", color_scheme=0, trigger=None, reason=None, settings=True,
                     registry=True):
        """A desktop portal (org.freedesktop.portal.Desktop) on this session's
        bus that records every call; read them with portal_records().

        shortcuts: the GlobalShortcuts interface. "normal" binds what it is
          asked and answers each shortcut's description and a
          trigger_description (`trigger`, else the preferred_trigger sent);
          "cancel" and "refuse" answer BindShortcuts with Response 1 (the user
          cancelled) or 2 (ended otherwise) and no results, as the portal does
          when its backend fails; "error" fails the call itself with
          org.freedesktop.portal.Error.NotAllowed and `reason`; None: no such
          interface on the object.
        color_scheme: org.freedesktop.appearance color-scheme for Settings
          (0 no preference, 1 dark, 2 light); settings=False: no Settings.
        registry: org.freedesktop.host.portal.Registry, which like the
          portal refuses a second Register and one after any other portal
          call ("Registered too late").
        Requests and sessions get the portal's object paths
        (.../request/SENDER/TOKEN from handle_token; session_handle_token the
        same under .../session/); Response follows the reply from the main
        loop, so only a caller that listened first is sure to get it; a
        caller's sessions end when it leaves the bus."""
        args = [f"--shortcuts={shortcuts or 'none'}", f"--color-scheme={int(color_scheme)}"]
        if trigger is not None:
            args.append(f"--trigger={trigger}")
        if reason is not None:
            args.append(f"--reason={reason}")
        if not settings:
            args.append("--no-settings")
        if not registry:
            args.append("--no-registry")
        self._start_service("portal", lambda path: [self.services_tool, "portal", path, *args], "portal ready")

    def portal_records(self, event=None, **match):
        """The portal's records, oldest first: {"event": method or signal
        name, "sender", the call's arguments by name, "handle", "response",
        "error"...}. Events: Register, CreateSession, BindShortcuts,
        ListShortcuts, ConfigureShortcuts, Response, Activated, Deactivated,
        Request.Close, Session.Close, Read, ReadOne, ReadAll, SettingChanged."""
        return self._service_records("portal", event, **match)

    def wait_portal_record(self, event, timeout=30, **match):
        return wait_for(lambda: (self.portal_records(event, **match) or [None])[0], timeout,
                        f"the portal to record {event}" + (f" with {match}" if match else ""))

    def _portal_control(self, method, *args):
        return self.bus_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             f"test.PortalControl.{method}", *args)

    def portal_activate(self, shortcut_id, activation_token=None):
        """Emits Activated for shortcut_id to every session that bound it (as
        the portal does, to the session's owner only); returns how many."""
        return _reply_int(self._portal_control("Activate", shortcut_id, _token_options(activation_token)))

    def portal_deactivate(self, shortcut_id):
        return _reply_int(self._portal_control("Deactivate", shortcut_id, GVariantText("@a{sv} {}")))

    def portal_set_color_scheme(self, value):
        """Changes color-scheme and emits SettingChanged."""
        self._portal_control("SetColorScheme", GVariantText(f"uint32 {int(value)}"))

    def start_file_manager(self):
        """org.freedesktop.FileManager1, recording ShowItems, ShowFolders and
        ShowItemProperties (uris, startup_id); read with file_manager_calls()."""
        self._start_service("file-manager", lambda path: [self.services_tool, "file-manager", path],
                            "file-manager ready")

    def file_manager_calls(self, method=None):
        return self._service_records("file-manager", method)

    def start_launcher_recorder(self):
        """Records every com.canonical.Unity.LauncherEntry Update signal on the
        bus: {"sender", "path", "app_uri", "properties"}."""
        self._start_service("launcher", lambda path: [self.services_tool, "launcher", path], "launcher ready")

    def launcher_updates(self):
        return self._service_records("launcher", "Update")

    def start_notification_service(self, actions=False, never_answer=False, body_markup=False):
        """A desktop notification service on this session's bus that records
        each notification it is asked to show; read them with notifications().
        actions=True: it lists "actions" among its capabilities.
        body_markup=True: it lists "body-markup" (it reads markup in bodies).
        never_answer=True: it records each call and never replies, like a hung
        service."""
        tool = os.environ.get("NIBWRIGHT_NOTIFY_RECORDER") or os.path.join(
            self.cfg["build_dir"], "tests", "e2e", "notify_recorder")
        flags = ((["--actions"] if actions else []) + (["--body-markup"] if body_markup else [])
                 + (["--never-answer"] if never_answer else []))
        self.notifications_path = self._start_service(
            "notify", lambda path: [tool, *flags, path], "notify recorder ready")

    def notifications(self):
        """Each Notify call: sender, app, summary, body, id (the one
        answered), replaces_id, icon, actions, hints, timeout."""
        return _read_jsonl(getattr(self, "notifications_path", None))

    def notification_invoke(self, notification_id, action="default", activation_token=""):
        """The user clicked notification `id` (or one of its action buttons):
        ActivationToken first when a token is given, then ActionInvoked."""
        self.bus_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      "test.NotificationControl.Invoke", GVariantText(f"uint32 {int(notification_id)}"), action,
                      activation_token)

    def notification_close(self, notification_id, reason=2):
        """NotificationClosed for `id`: 1 expired, 2 dismissed by the user."""
        self.bus_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      "test.NotificationControl.Close", GVariantText(f"uint32 {int(notification_id)}"),
                      GVariantText(f"uint32 {int(reason)}"))

    def _start_wm(self):
        with self._log("wm.log") as log:
            self._procs["wm"] = _spawn(["openbox", "--sm-disable"], self.env, log, subprocess.STDOUT)

        def wm_running():
            out = self._run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False).stdout
            return "window id" in out
        wait_for(wm_running, 30, "the window manager")

    def _start_devserver(self, extra_args=()):
        if self.initial_draft is not None:
            with open(os.path.join(self.server_state, "draft.txt"), "wb") as f:
                f.write(self.initial_draft.encode("utf-8"))
        self._procs["devserver"] = start_devserver(self.server_state, self.updates_dir, self.env,
                                                   os.path.join(self.logs_dir, "devserver.stderr"),
                                                   extra_args=extra_args)
        if self.initial_behaviour:
            self.set_behaviour(**self.initial_behaviour)

    def _teardown(self):
        for shell in reversed(self.shells):
            _stop(shell.proc, signal.SIGKILL, grace=5)
        # Newest first: services, devserver, compositor, bus, X server.
        for name in reversed(list(self._procs)):
            _stop(self._procs.pop(name, None))
        self._sweep()
        if self.tmp and not os.environ.get("NW_E2E_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)

    def _sweep(self):
        """Ends whatever still carries this session's marker: WebKit helpers,
        services the bus started for the shell."""
        if not getattr(self, "session_id", None):
            return
        needle = f"{MARKER}={self.session_id}".encode()
        for pid in _marked_pids(needle):
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def _save_artifacts(self, reason):
        try:
            os.makedirs(self.artifacts_dir, exist_ok=True)
            with open(os.path.join(self.artifacts_dir, "reason.txt"), "w") as f:
                f.write(reason + "\n")
            if self.display:
                try:
                    self.screenshot(os.path.join(self.artifacts_dir, "screenshot.png"))
                except Exception as e:  # the screenshot is a help, never the failure
                    print(f"harness: no screenshot: {e}", file=sys.stderr)
            if self.wayland and "weston" in self._procs:
                try:
                    with open(os.path.join(self.artifacts_dir, "weston-scene.txt"), "w") as f:
                        f.write(self.weston_scene())
                except Exception as e:
                    print(f"harness: no scene graph: {e}", file=sys.stderr)
            if self.tmp:
                _copy(self.log_path, os.path.join(self.artifacts_dir, os.path.basename(self.log_path)))
                _copy(self.window_state_path, os.path.join(self.artifacts_dir, "window-state.json"))
                _copy(self.record_path, os.path.join(self.artifacts_dir, "record.jsonl"))
                _copy(os.path.join(self.server_state, "devserver.log"), os.path.join(self.artifacts_dir, "devserver.log"))
                # The shells' stdout and stderr, the X server's, the bus's.
                for name in os.listdir(self.logs_dir):
                    _copy(os.path.join(self.logs_dir, name), os.path.join(self.artifacts_dir, name))
            print(f"harness: artifacts kept in {self.artifacts_dir}", file=sys.stderr)
        except Exception as e:
            print(f"harness: could not keep artifacts: {e}", file=sys.stderr)

    # ---------------------------------------------------------- processes
    def _run(self, argv, check=True, timeout=30):
        proc = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        if check and proc.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} failed ({proc.returncode}): {proc.stderr.strip()}")
        return proc

    def launch(self, binary=None, args=(), extra_env=None, name="shell", stdout=None, stderr=None):
        """Starts the shell (or another program) in this session's environment.
        stdout, stderr: a descriptor for its standard output or error instead
        of a file."""
        binary = binary or self.binary
        if not os.access(binary, os.X_OK):
            raise AssertionError(f"no program at {binary}: build it first (cmake --build build/dev)")
        n = len(self.shells) + 1
        out = os.path.join(self.logs_dir, f"{name}-{n}.stdout")
        err = os.path.join(self.logs_dir, f"{name}-{n}.stderr")
        env = dict(self.env)
        if self.wayland:
            for var in ("DISPLAY", "XAUTHORITY", "GDK_BACKEND"):
                env.pop(var, None)
            env.update(WAYLAND_DISPLAY=WAYLAND_SOCKET, XDG_SESSION_TYPE="wayland")
        env.update(extra_env or {})
        mark = self.mark()
        with open(out, "wb") as fo, open(err, "wb") as fe:
            proc = _spawn([binary, *args], env, fo if stdout is None else stdout,
                          fe if stderr is None else stderr)
        shell = Shell(self, proc, name, out, err, mark)
        self.shells.append(shell)
        return shell

    def processes_named(self, name):
        """Pids of this session's running processes whose command name is name
        (processes of other sessions on the machine are not counted)."""
        pids = []
        for pid in _marked_pids(f"{MARKER}={self.session_id}".encode()):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == name and _proc_state(pid) != "Z":
                        pids.append(pid)
            except OSError:
                pass
        return pids

    def web_process_pids(self):
        """Pids of WebKit's web (page) processes in this session."""
        return self._programs_running("WebKitWebProcess")

    def network_process_pids(self):
        """Pids of WebKit's network processes in this session."""
        return self._programs_running("WebKitNetworkProcess")

    def _programs_running(self, program):
        pids = []
        for pid in _marked_pids(f"{MARKER}={self.session_id}".encode()):
            try:
                if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == program and _proc_state(pid) != "Z":
                    pids.append(pid)
            except OSError:
                pass
        return pids

    def read_screen(self, window=None, scale=200):
        """The words on the screen (or in a window's place on it), read off
        its picture. The screen's picture, not the window's own: that leaves
        out what the web view paints."""
        picture = os.path.join(self.tmp, "read.png")
        self.screenshot(picture)
        crop = []
        if window is not None and not self.wayland:
            g = self.geometry(window)
            crop = ["-crop", f"{g.width}x{g.height}+{g.x}+{g.y}", "+repage"]
        big = os.path.join(self.tmp, "read-big.png")
        self._run(["convert", picture, *crop, "-resize", f"{scale}%", "-colorspace", "Gray", big], timeout=60)
        return self._run(["tesseract", big, "-"], timeout=120).stdout

    def shell_pids(self):
        """Pids of running processes of the shell's binary in this session."""
        target = os.path.realpath(self.binary)
        pids = []
        for pid in _marked_pids(f"{MARKER}={self.session_id}".encode()):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == target and _proc_state(pid) != "Z":
                    pids.append(pid)
            except OSError:
                pass
        return pids

    # ---------------------------------------------------------- files
    @property
    def log_path(self):
        return os.path.join(self.data_home, self.identifier, "logs", f"{self.product}.log")

    @property
    def window_state_path(self):
        return os.path.join(self.config_home, self.identifier, ".window-state.json")

    def read_log(self):
        return _read_text(self.log_path)

    # ---------------------------------------------------------- windows
    def windows(self, visible=True):
        """The shell's windows (titled with the product name): X window ids,
        or Views in a Wayland session (mapped ones only, whatever
        `visible` says)."""
        if self.wayland:
            return self.toplevels(title=self.product)
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + \
               ["--name", f"^{re.escape(self.product)}$"]
        out = self._run(argv, check=False).stdout
        return [int(line) for line in out.split() if line.strip().isdigit()]

    def windows_titled(self, title):
        """Visible X windows with exactly this title (a dialog, say)."""
        out = self._run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"], check=False).stdout
        return [int(line) for line in out.split() if line.strip().isdigit()]

    def wait_window(self, timeout=STARTUP_TIMEOUT):
        """The shell's one visible window, once it is mapped."""
        return wait_for(lambda: (self.windows() or [None])[0], timeout, f"a visible window titled {self.product!r}")

    # ---------------------------------------------------------- wayland
    def weston_scene(self):
        """Weston's scene graph as it prints it: outputs, layers, views."""
        return self._weston_tool(["weston-debug", "scene-graph"]).stdout

    def views(self):
        """Every view weston shows (toplevels, popups, the desktop's own), as
        Views, top of the stack first."""
        return _parse_scene(self.weston_scene())

    def toplevels(self, title=None, app_id=None, pid=None):
        """Mapped xdg toplevels, top of the stack first, optionally only those
        with this title, app id or client pid."""
        return [v for v in self.views() if v.role == "xdg_toplevel" and
                (title is None or v.title == title) and (app_id is None or v.app_id == app_id) and
                (pid is None or v.pid == pid)]

    def _current(self, window):
        got = [v for v in self.views() if v == window]
        if not got:
            raise AssertionError(f"{window} is not mapped")
        return got[0]

    def _need_seat(self, what):
        if self.wayland == "headless":
            raise AssertionError(f"{what}: weston's headless backend has no seat; use Session(wayland=\"input\")")

    def click(self, x, y, button=1):
        """A real pointer click at screen (or, on Wayland, output) x, y."""
        self._need_seat("click")
        # Two clicks close together are a double click (a title bar's maximise).
        wait = self._last_click + 0.6 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self._run(["xdotool", "mousemove", "--sync", str(x), str(y)])
        if self.wayland:
            self._wait_pointer(x, y)
        self._run(["xdotool", "click", str(button)])
        self._last_click = time.monotonic()

    def move_pointer(self, x, y):
        """The pointer to screen x, y, as a hand moves it (once it is there)."""
        self._need_seat("move_pointer")
        self._run(["xdotool", "mousemove", "--sync", str(x), str(y)])

    def button(self, down, button=1):
        """Presses (down=True) or lets go of a pointer button where the pointer is."""
        self._need_seat("button")
        self._run(["xdotool", "mousedown" if down else "mouseup", str(button)])

    def window_name(self, wid):
        return self._run(["xdotool", "getwindowname", str(wid)]).stdout.rstrip("\n")

    def geometry(self, wid):
        out = self._run(["xwininfo", "-id", str(wid)]).stdout

        def field(label):
            m = re.search(rf"^\s*{re.escape(label)}:\s*(\S+)", out, re.M)
            if not m:
                raise AssertionError(f"xwininfo gave no {label!r}:\n{out}")
            return m.group(1)
        return Geometry(int(field("Absolute upper-left X")), int(field("Absolute upper-left Y")),
                        int(field("Width")), int(field("Height")), field("Map State"))

    def wait_geometry(self, wid, predicate, what, timeout=30):
        return wait_for(lambda: (lambda g: g if predicate(g) else None)(self.geometry(wid)), timeout, what)

    def min_size(self, wid):
        """(width, height) from WM_NORMAL_HINTS, or None when none is set."""
        if os.access(self.xctl, os.X_OK):
            out = self._run([self.xctl, "hints", str(wid)]).stdout
            m = re.search(r"^min (\d+) (\d+)$", out, re.M)
        else:
            out = self._run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"]).stdout
            m = re.search(r"minimum size: (\d+) by (\d+)", out)
        return (int(m.group(1)), int(m.group(2))) if m else None

    def close(self, wid):
        """A close request exactly like the close button's: WM_DELETE_WINDOW.
        On Wayland ("input" only) a click on the title bar's close button."""
        if self.wayland:
            self._need_seat("close")
            frame = self._current(wid).frame
            self.click(frame[0] + frame[2] - CLOSE_BUTTON_OFFSET[0], frame[1] + CLOSE_BUTTON_OFFSET[1])
            return
        if not os.access(self.xctl, os.X_OK):
            raise AssertionError(f"no xctl at {self.xctl}: build the xctl target")
        self._run([self.xctl, "close", str(wid)])

    def move(self, wid, x, y):
        self._run(["xdotool", "windowmove", str(wid), str(x), str(y)])

    def resize(self, wid, width, height):
        self._run(["xdotool", "windowsize", str(wid), str(width), str(height)])

    def minimize(self, wid):
        self._run(["xdotool", "windowminimize", str(wid)])

    def root_window(self):
        out = self._run(["xwininfo", "-root"]).stdout
        return int(re.search(r"Window id: (0x[0-9a-fA-F]+)", out).group(1), 16)

    def focus(self, wid):
        if self.wayland:
            # A click on the title bar, clear of its buttons, activates the window.
            self._need_seat("focus")
            x, y, width, _ = self._current(wid).frame
            self.click(x + width // 3, y + CLOSE_BUTTON_OFFSET[1])
            return
        self._run(["xdotool", "windowfocus", "--sync", str(wid)])

    def focus_root(self):
        """Takes the keyboard focus away from every window."""
        self._run(["xdotool", "windowfocus", str(self.root_window())])

    def focused_window(self):
        out = self._run(["xdotool", "getwindowfocus"], check=False).stdout.strip()
        return int(out) if out.isdigit() else None

    def active_window(self):
        """_NET_ACTIVE_WINDOW: only with a window manager."""
        out = self._run(["xdotool", "getactivewindow"], check=False).stdout.strip()
        return int(out) if out.isdigit() else None

    def key(self, *keys, window=None):
        """Real key presses (XTEST), to `window` after focusing it if given.
        Global shortcuts see these; synthetic events would not reach them."""
        self._need_seat("key")
        if window is not None:
            self.focus(window)
        self._run(["xdotool", "key", "--clearmodifiers", *keys])

    def activate(self, selector, window):
        """Activates a link or button as a person would: focus it, press Return.
        Unlike a scripted click, the page sees a user gesture."""
        got = self.run_command("focus", selector=selector)
        if not got.get("ok"):
            raise AssertionError(f"could not focus {selector}: {got}")
        self.key("Return", window=window)

    def type_text(self, text, window=None):
        """Types text as a person would (XTEST), into `window` after focusing it."""
        self._need_seat("type_text")
        if window is not None:
            self.focus(window)
        self._run(["xdotool", "type", "--clearmodifiers", "--delay", "15", text], timeout=120)

    def send_key(self, window, *keys):
        """Key events sent to one window (XSendEvent), whatever has the focus."""
        self._run(["xdotool", "key", "--clearmodifiers", "--window", str(window), *keys])

    def screenshot(self, path, window=None):
        if self.wayland:
            return self._wayland_screenshot(path, window)
        self._run(["import", "-display", self.display, "-window", "root" if window is None else str(window), path],
                  timeout=60)
        return path

    def _wayland_screenshot(self, path, window):
        # The screenshooter names its file itself, in its working folder.
        shots = tempfile.mkdtemp(prefix="shot-", dir=self.tmp)
        try:
            self._weston_tool(["weston-screenshooter"], cwd=shots, timeout=60)
            names = [n for n in os.listdir(shots) if n.endswith(".png")]
            if len(names) != 1:
                raise AssertionError(f"weston-screenshooter left {names}")
            taken = os.path.join(shots, names[0])
            if window is None:
                shutil.move(taken, path)
            else:
                x, y, width, height = self._current(window).frame
                self._run(["convert", taken, "-crop", f"{width}x{height}+{x}+{y}", "+repage", path], timeout=60)
        finally:
            shutil.rmtree(shots, ignore_errors=True)
        return path

    def colour_count(self, wid):
        """Distinct colours in the window's picture: 1 while nothing is painted."""
        path = os.path.join(self.tmp, "probe.png")
        self.screenshot(path, window=wid)
        # The lower part only: the menu bar's text is painted long before the page.
        out = self._run(["convert", path, "-gravity", "south", "-crop", "100%x80%+0+0", "+repage",
                         "-format", "%k", "info:"]).stdout.strip()
        return int(out) if out.isdigit() else 0

    def wait_painted(self, wid, timeout=STARTUP_TIMEOUT, min_colours=16):
        """Waits until the window shows more than a blank background."""
        return wait_for(lambda: self.colour_count(wid) >= min_colours, timeout, "the page to be painted")

    # ---------------------------------------------------------- devserver
    def kill_display(self):
        """Kills the display server at once, under whatever still runs on it:
        the X server, or the compositor in a Wayland session. Nothing that
        needs it (screenshots, X11 helpers) works afterwards."""
        proc = self._procs.pop("weston" if self.wayland else "xvfb")
        proc.kill()
        proc.wait(timeout=30)

    def stop_devserver(self):
        """Ends the devserver: its address is unreachable from here on."""
        _stop(self._procs.pop("devserver", None))

    def start_devserver(self, *extra_args):
        """(Re)starts the devserver, with devserver.py's extra arguments."""
        self.stop_devserver()
        self.initial_draft = None
        self._start_devserver(extra_args)

    def api(self, method, path, obj=None, timeout=30):
        data = None if obj is None else json.dumps(obj).encode()
        req = urllib.request.Request(self.cfg["app_origin"] + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        ctx = ssl.create_default_context(cafile=self.cfg["tls_cert"])
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=timeout) as r:
                body = r.read()
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None
        return json.loads(body) if body else None

    def set_behaviour(self, **behaviour):
        """ack ("ack", "silent", "late", "wrong", or "old": without the event's secret, as pages acknowledged
        before it), late_ms, save_delay_ms, autosave_ms (0: off), poll_ms (the page's wait between polls for
        commands; 0: no polling, for measuring an idle page)."""
        return self.api("POST", "/api/behaviour", behaviour)

    def command(self, op, **fields):
        """Queues a command for the page; returns it with its id."""
        return self.api("POST", "/api/command", dict(fields, op=op))

    def run_command(self, op, timeout=30, **fields):
        """Queues a command and waits for the page's report of it."""
        cmd = self.command(op, **fields)
        return self.wait_report("command", timeout=timeout, id=cmd["id"])

    def records(self, kind=None, after=0):
        out = []
        try:
            with open(self.record_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return out
        for line in data.split(b"\n")[:-1]:  # an unfinished last line is not yet a record
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("seq", 0) > after and (kind is None or entry.get("kind") == kind):
                out.append(entry)
        return out

    def mark(self):
        """The newest record's sequence number: wait for things after it."""
        entries = self.records()
        return entries[-1]["seq"] if entries else 0

    def reports(self, event=None, after=0, **match):
        """The page's reports (their data, plus "_seq"), oldest first."""
        out = []
        for entry in self.records("report", after):
            data = entry.get("data", {})
            if (event is None or data.get("event") == event) and all(data.get(k) == v for k, v in match.items()):
                out.append(dict(data, _seq=entry["seq"]))
        return out

    def wait_report(self, event, after=0, timeout=STARTUP_TIMEOUT, **match):
        def found():
            got = self.reports(event, after, **match)
            return got[0] if got else None
        what = f"the page to report {event!r}" + (f" with {match}" if match else "")
        return wait_for(found, timeout, what)

    def wait_ready(self, after=0, timeout=STARTUP_TIMEOUT, **match):
        return self.wait_report("ready", after, timeout, **match)

    def wait_record(self, kind, after=0, timeout=STARTUP_TIMEOUT, predicate=lambda e: True):
        def found():
            got = [e for e in self.records(kind, after) if predicate(e)]
            return got[0] if got else None
        return wait_for(found, timeout, f"a {kind!r} record")

    def saved_draft(self):
        return _read_text(os.path.join(self.server_state, "draft.txt"))

    # ---------------------------------------------------------- default handlers
    def install_handlers(self, schemes=("https", "http", "mailto")):
        """Makes a recording program the desktop's default handler for each
        scheme, as GIO finds it (a .desktop file and mimeapps.list)."""
        self.opened_path = os.path.join(self.tmp, "opened.jsonl")
        self.opened_signals_path = os.path.join(self.tmp, "opened-signals.txt")
        record = os.path.join(self.tmp, "record-open.py")
        with open(record, "w") as f:
            f.write("import json, sys\n"
                    f"with open({self.opened_path!r}, 'a') as f:\n"
                    "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n")
        # A shell first: it keeps the signal state the handler was started
        # with (Python ignores SIGPIPE of its own).
        recorder = os.path.join(self.tmp, "record-open")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\n"
                    f"grep -E '^Sig(Ign|Blk):' /proc/$$/status | tr '\\n' ' ' >> '{self.opened_signals_path}'\n"
                    f"echo >> '{self.opened_signals_path}'\n"
                    f"exec '{sys.executable}' '{record}' \"$@\"\n")
        os.chmod(recorder, 0o755)
        apps = os.path.join(self.data_home, "applications")
        os.makedirs(apps, exist_ok=True)
        mimes = "".join(f"x-scheme-handler/{s};" for s in schemes)
        with open(os.path.join(apps, "nw-e2e-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Open recorder\nNoDisplay=true\n"
                    f"Exec=\"{recorder}\" %u\nMimeType={mimes}\n")
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            f.writelines(f"x-scheme-handler/{s}=nw-e2e-recorder.desktop\n" for s in schemes)
        return recorder

    def opened(self):
        """Each call of the default handler: its arguments, oldest first."""
        if not self.opened_path:
            return []
        text = _read_text(self.opened_path)
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def opened_signals(self):
        """For each call of the default handler, the signals it was started
        with ignored and blocked: {"ignored": set, "blocked": set} of numbers."""
        out = []
        for line in _read_text(getattr(self, "opened_signals_path", None) or "").splitlines():
            fields = dict(re.findall(r"Sig(Ign|Blk):\s*([0-9a-fA-F]+)", line))
            if not fields:
                continue

            def numbers(mask):
                value = int(mask, 16)
                return {n for n in range(1, 65) if value & (1 << (n - 1))}
            out.append({"ignored": numbers(fields.get("Ign", "0")), "blocked": numbers(fields.get("Blk", "0"))})
        return out

    def wait_opened(self, count=1, timeout=30):
        return wait_for(lambda: (lambda o: o if len(o) >= count else None)(self.opened()), timeout,
                        f"{count} call(s) of the default handler")


# ------------------------------------------------------------------ test cases

class ShellTestCase(unittest.TestCase):
    """Starts the shell the usual way and ends it with a close request."""

    def start(self, s, **launch):
        """Launches the shell; waits for its window and its page."""
        shell = s.launch(**launch)
        wid = s.wait_window()
        ready = s.wait_ready(after=shell.mark)
        return shell, wid, ready

    def assertExitsZero(self, shell, timeout=60):
        code = shell.wait(timeout)
        self.assertEqual(code, 0, f"exit code\n{shell.stderr()[-3000:]}")

    def quit(self, s, shell, wid, timeout=60):
        s.close(wid)
        self.assertExitsZero(shell, timeout)


# ------------------------------------------------------------------ wayland

class View:
    """A view in weston's scene graph. `frame` is (x, y, width, height) of
    what the window draws as itself: its opaque region, which leaves out the
    client-side shadow, or the whole view when it has none."""

    def __init__(self, role, pid, surface, label, view, opaque):
        self.role, self.pid, self.surface, self.label = role, pid, surface, label
        m = re.fullmatch(r"top-level window(?: '(.*)')?(?: of (\S+))?", label)
        self.title = m.group(1) if m else None
        self.app_id = m.group(2) if m else None
        self.view = view
        self.frame = opaque or view

    def __eq__(self, other):
        return isinstance(other, View) and (self.pid, self.surface) == (other.pid, other.surface)

    def __hash__(self):
        return hash((self.pid, self.surface))

    def __repr__(self):
        return f"View({self.role}, pid {self.pid}, {self.title!r} of {self.app_id}, frame {self.frame})"


_VIEW = re.compile(r"^\s*View \d+ \(role ([^,]+), PID (\d+), surface ID (\d+), (.*), 0x[0-9a-f]+\):$")
_RECT = r"\((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)"


def _rect(m):
    x1, y1, x2, y2 = (int(g) for g in m.groups())
    return (x1, y1, x2 - x1, y2 - y1)


def _parse_scene(text):
    views, current = [], None
    for line in text.splitlines():
        m = _VIEW.match(line)
        if m:
            current = dict(role=m.group(1), pid=int(m.group(2)), surface=int(m.group(3)), label=m.group(4),
                           view=None, opaque=None)
            views.append(current)
            continue
        if current is None:
            continue
        m = re.match(rf"^\s*position: {_RECT}$", line)
        if m:
            current["view"] = _rect(m)
        m = re.match(rf"^\s*\[opaque: {_RECT}\]$", line)
        if m:
            current["opaque"] = _rect(m)
    return [View(**v) for v in views if v["view"] is not None]


# ------------------------------------------------------------------ bus arguments

class GVariantText(str):
    """An argument for bus_call already written in GVariant text form."""


def _gvariant_text(value, boxed=False):
    """GVariant text for a Python value. Numbers carry no type: gdbus reads
    the method's argument types from the service. In a dict (a{sv}) each
    value is boxed in a variant."""
    if isinstance(value, GVariantText):
        text = str(value)
    elif isinstance(value, bool):
        text = "true" if value else "false"
    elif isinstance(value, (int, float)):
        text = repr(value)
    elif isinstance(value, str):
        text = json.dumps(value, ensure_ascii=False)  # JSON's string syntax is GVariant's too
    elif isinstance(value, (list, tuple)):
        text = "[" + ", ".join(_gvariant_text(v) for v in value) + "]"
    elif isinstance(value, dict):
        text = "{" + ", ".join(f"{_gvariant_text(k)}: {_gvariant_text(v, boxed=True)}" for k, v in value.items()) + "}"
    else:
        raise TypeError(f"no GVariant text for {value!r}")
    return f"<{text}>" if boxed else text


def _token_options(token):
    if token is None:
        return GVariantText("@a{sv} {}")
    return GVariantText("{'activation_token': <%s>}" % json.dumps(token, ensure_ascii=False))


def _reply_int(reply):
    m = re.fullmatch(r"\((?:u?int\d+ )?(-?\d+),\)", reply)
    if not m:
        raise AssertionError(f"no number in the reply {reply!r}")
    return int(m.group(1))


def _read_jsonl(path):
    """The complete lines of a JSON-lines file, parsed; [] when there is none."""
    if not path:
        return []
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in data.split(b"\n")[:-1] if line.strip()]


# ------------------------------------------------------------------ helpers

def _is_skip(exc_type):
    return issubclass(exc_type, unittest.SkipTest)


def _user_name():
    try:
        import pwd
        return pwd.getpwuid(os.getuid()).pw_name
    except (KeyError, ImportError):
        return str(os.getuid())


def _copy(src, dst):
    try:
        shutil.copyfile(src, dst)
    except OSError:
        pass


def _proc_state(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read().decode(errors="replace")
    return stat.rsplit(")", 1)[1].split()[0]


def _marked_pids(needle):
    me = os.getpid()
    uid = os.getuid()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            if os.stat(f"/proc/{entry}").st_uid != uid:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids
