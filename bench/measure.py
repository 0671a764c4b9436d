"""What the benchmarks read off a running program, from /proc and the X server:
its process tree, memory, CPU time, threads and descriptors, whether it
loaded a GL driver, and a close request sent as a window's close button sends
it. Shared by run.py and soak.py; standard library only."""
import ctypes
import ctypes.util
import os
import re
import select
import signal
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import harness  # noqa: E402  (the end-to-end harness: X server, devserver, the shell)
from stall import longest, read_probe  # noqa: E402  (the stall probe's file, read in one place)


class CouldNotMeasure(Exception):
    pass


BARE_TITLE = "Bare web view"  # bare_webview's window
ENDED_CHILDREN = "ended children"  # tree_cpu's name for the CPU time of the program's children that have ended


def bare_command(cfg):
    """bare_webview (built with the dev tree) on the application URL, the dev
    certificate trusted for the application host: (program, arguments)."""
    return (os.path.join(cfg["build_dir"], "bench", "bare_webview"),
            ["--url", cfg["app_url"], "--trust-cert", cfg["tls_cert"], "--trust-host", cfg["app_host"]])


def load_config(path):
    """The dev tree's configuration at path, which the harness then uses."""
    os.environ["NIBWRIGHT_DEV_CONFIG"] = os.path.abspath(path)
    return harness.load_config()


# ------------------------------------------------------------------ processes

def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first)."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        return f.read().decode(errors="replace").rsplit(")", 1)[1].split()


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_stat_fields(entry)[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def process_tree(root, marker=None):
    """root and its descendants, and with a marker also every process carrying
    it: helpers that were started by the program but left its tree (a crash
    reporter that detaches, say) are still the program's."""
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    if marker is not None:
        out.extend(p for p in harness._marked_pids(marker) if p not in out and state(p) != "Z")
    return out


def state(pid):
    try:
        return _stat_fields(pid)[0]
    except (OSError, IndexError):
        return "X"


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        if name.isdigit():
            # A program run from a memory file is named after its descriptor;
            # the file's own name says more.
            exe = os.readlink(f"/proc/{pid}/exe")
            if exe.startswith("/memfd:"):
                name = exe[len("/memfd:"):].replace(" (deleted)", "")
        return name
    except OSError:
        return "?"


def rollup_kib(pid, field="Pss"):
    """A field of /proc/<pid>/smaps_rollup in KiB, or None once the process
    is gone. "Pss", or "Anon": Pss_Anon + Pss_Shmem, the PSS less the pages of
    files (libraries above all), which is what other programs mapping the same
    libraries at the same time do not move."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            text = f.read()
    except OSError:
        return None
    names = ("Pss_Anon", "Pss_Shmem") if field == "Anon" else (field,)
    values = [int(m.group(1)) for n in names for m in [re.search(rf"^{n}:\s+(\d+) kB", text, re.M)] if m]
    return sum(values) if values else None


def tree_memory(root, marker=None, field="Pss"):
    """(total in KiB, {process name: KiB}) of root ("program") and its tree."""
    parts = {}
    for pid in process_tree(root, marker):
        kib = rollup_kib(pid, field)
        if kib is None:
            continue
        name = "program" if pid == root else comm(pid)
        parts[name] = parts.get(name, 0) + kib
    if not parts:
        raise CouldNotMeasure(f"no memory figures for process {root}")
    return sum(parts.values()), parts


def tree_cpu(root, marker=None):
    """CPU seconds (user + system) spent so far by root's tree, its reaped
    children included: (total, {process name: seconds})."""
    tick = os.sysconf("SC_CLK_TCK")
    parts = {}
    for pid in process_tree(root, marker):
        try:
            fields = _stat_fields(pid)
        except OSError:
            continue
        name = "program" if pid == root else comm(pid)
        if name == "?":  # gone between the two reads
            continue
        if pid == root:
            # What the program's ended children spent (for the shell: its
            # update check's download helper) is told apart from its own.
            parts[name] = parts.get(name, 0) + sum(int(v) for v in fields[11:13]) / tick  # utime stime
            parts[ENDED_CHILDREN] = sum(int(v) for v in fields[13:15]) / tick  # cutime cstime
            continue
        parts[name] = parts.get(name, 0) + sum(int(v) for v in fields[11:15]) / tick  # utime stime cutime cstime
    return sum(parts.values()), parts


def tree_cpu_fine(root, marker=None):
    """As tree_cpu, to the nanosecond: the time on a processor of every live
    thread (/proc/<pid>/task/*/schedstat), where /proc/<pid>/stat counts in
    clock ticks (10 ms, too coarse for an idle process over a few seconds).
    Threads that end between two readings take their time with them; the
    program's ended children are counted as tree_cpu counts them, in ticks."""
    tick = os.sysconf("SC_CLK_TCK")
    parts = {}
    for pid in process_tree(root, marker):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        ns = 0
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    ns += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
        name = "program" if pid == root else comm(pid)
        if name == "?":
            continue
        parts[name] = parts.get(name, 0) + ns / 1e9
        if pid == root:
            try:
                fields = _stat_fields(pid)
                parts[ENDED_CHILDREN] = sum(int(v) for v in fields[13:15]) / tick
            except (OSError, IndexError, ValueError):
                pass
    return sum(parts.values()), parts


def cpu_delta(before, after):
    """Per-process-name CPU seconds between two tree_cpu readings."""
    names = set(before[1]) | set(after[1])
    parts = {n: after[1].get(n, 0.0) - before[1].get(n, 0.0) for n in names}
    return after[0] - before[0], parts


def threads_and_fds(pid):
    """(threads, open descriptors) of one process, or (None, None) once gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        return threads, len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, AttributeError):
        return None, None


GL_DRIVER = re.compile(r"/(\w+_dri\.so|libgallium[^/\s]*\.so|libnvidia-glcore[^/\s]*\.so)")


def rendering(root, marker=None):
    """{process name: what it renders with}, for the processes of the tree
    that loaded a GL driver: the driver libraries mapped, and how many of its
    threads are software GL's (llvmpipe) and a compositor's. A loaded driver
    alone says little (WebKit maps one even with GL off); the threads tell
    the path taken."""
    out = {}
    for pid in process_tree(root, marker):
        try:
            with open(f"/proc/{pid}/maps") as f:
                libs = set(GL_DRIVER.findall(f.read()))
            names = []
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    names.append(f.read().strip())
        except OSError:
            continue
        if not libs:
            continue
        name = "program" if pid == root else comm(pid)
        entry = out.setdefault(name, {"gl": set(), "llvmpipe": 0, "compositor": 0})
        entry["gl"].update(libs)
        entry["llvmpipe"] += sum(1 for n in names if n.startswith("llvmpipe"))
        entry["compositor"] += sum(1 for n in names if "Compositor" in n)
    return {k: dict(v, gl=sorted(v["gl"])) for k, v in out.items()}


def describe_rendering(parts):
    return "; ".join(f"{name}: {', '.join(e['gl'])}" + (f", {e['llvmpipe']} llvmpipe threads" if e["llvmpipe"] else "")
                     + (f", {e['compositor']} compositor threads" if e["compositor"] else "")
                     for name, e in sorted(parts.items())) or "no GL driver"


def gl_path(parts):
    """Whether a program draws its page with GL: some process other than the
    program itself (WebKit's web process) runs a GL compositor."""
    return any(e["compositor"] for name, e in parts.items() if name != "program")


def main_loop_stall_ms(probe_path, pid, after, before=None):
    """The longest main-loop stall (ms) of process pid that reached past
    `after` (a time.monotonic() moment, the page ready, say), from the stall
    probe file the shell's dev build writes when started with
    KILN_STALL_PROBE=<file>; None where the file holds nothing of the process
    (a release build carries no probe)."""
    probe = read_probe(probe_path)
    if pid not in probe:
        return None
    return longest(probe, pid, after, time.monotonic() if before is None else before)


def probe_span_ms(probe_path, pid, first, then):
    """Milliseconds from the probe's first mark `first` to its first `then`
    of process pid, or None without both."""
    marks = read_probe(probe_path).get(pid, {}).get("marks", {})
    if not marks.get(first) or not marks.get(then):
        return None
    return (marks[then][0] - marks[first][0]) * 1000


def wait_exit(proc, timeout):
    """Waits for proc's exit without polling delay; the monotonic and the wall
    clock time of the exit as seen here, or None on a timeout."""
    fd = os.pidfd_open(proc.pid)
    try:
        ready, _, _ = select.select([fd], [], [], timeout)
        t = time.monotonic(), time.time()
    finally:
        os.close(fd)
    if not ready:
        return None
    proc.wait()
    return t


def wait_gone(pids, marker, timeout=15):
    """Leftover helpers of an ended program: wait for them, then end those
    that still carry the marker (a pid may have been reused), so one run does
    not share the machine with the last one's remains."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not [p for p in pids if os.path.exists(f"/proc/{p}") and state(p) != "Z"]:
            return
        time.sleep(0.05)
    for p in pids:
        try:
            with open(f"/proc/{p}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


# ------------------------------------------------------------------ X

class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XClose:
    """Sends WM_DELETE_WINDOW, as a window's close button does, from this
    process, so the moment of sending is known to the millisecond (a helper
    program would add its own start-up and exit to the measured latency)."""

    CLIENT_MESSAGE = 33

    def __init__(self, display, xauthority):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # Xlib's default error handler ends the process; a window that has
        # just gone is not worth that.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._on_error = handler_type(lambda display, event: 0)
        self.x.XSetErrorHandler.argtypes = [handler_type]
        self.x.XSetErrorHandler.restype = ctypes.c_void_p
        self.x.XSetErrorHandler(self._on_error)
        saved = os.environ.get("XAUTHORITY")
        os.environ["XAUTHORITY"] = xauthority  # read by XOpenDisplay
        try:
            self.dpy = self.x.XOpenDisplay(display.encode())
        finally:
            if saved is None:
                os.environ.pop("XAUTHORITY", None)
            else:
                os.environ["XAUTHORITY"] = saved
        if not self.dpy:
            raise CouldNotMeasure(f"cannot open the display {display}")
        self.protocols = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.delete = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)

    def close(self, window):
        """Sends the close request; returns the monotonic and wall clock times
        of sending."""
        ev = XEvent()
        ev.xclient.type = self.CLIENT_MESSAGE
        ev.xclient.window = window
        ev.xclient.message_type = self.protocols
        ev.xclient.format = 32
        ev.xclient.l[0] = self.delete
        ev.xclient.l[1] = 0  # CurrentTime
        t = time.monotonic(), time.time()
        if not self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev)):
            raise CouldNotMeasure("XSendEvent failed")
        self.x.XSync(self.dpy, 0)
        return t

    def release(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None
