#!/usr/bin/env python3
"""Local HTTPS server for the demo and the end-to-end tests.

Serves the demo web app and the small API its page talks to, the download and
update endpoints, and keeps a record (record.jsonl in the state folder) of what
the page reported and saved, so a test can read what a person would have seen.
Listens on loopback only, with the throwaway certificate of the dev build.
Everything about the setup (certificate, ports) comes from dev-config.json.

    devserver.py [--config build/dev/dev-config.json] [--webapp DIR]
                 [--state DIR] [--updates DIR]

Prints "devserver ready" once every socket listens; SIGTERM or SIGINT stop it.
A page asked for with ?hold=1 is answered only after a POST to /api/release
(or a minute), so a test can keep a load in flight. Plain http on the same
ports answers /redirect (held the same way with hold=1) and /elsewhere/.
Anything under /elsewhere/ stands for another site's page: each request for
it, on any port, is recorded ("elsewhere") as that site would see it.
--tls-cert and --tls-key serve another certificate than the configured one.
"""
import argparse
import gzip
import hashlib
import http.server
import json
import mimetypes
import os
import posixpath
import signal
import socket
import socketserver
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

MAX_BODY = 8 * 1024 * 1024        # a draft larger than this is refused, not cut
MAX_QUEUE = 1000                  # pending test commands
IDLE_TIMEOUT = 60                 # seconds an idle keep-alive connection may stay
HOLD_MAX = 60                     # seconds a held page waits for /api/release at most

ACK_MODES = ("ack", "silent", "late", "wrong", "old")
BEHAVIOUR_DEFAULTS = {"ack": "ack", "late_ms": 8000, "save_delay_ms": 0, "autosave_ms": 0, "poll_ms": 100}
BEHAVIOUR_MAX_MS = 600000

# The one set of operations the page runs for a test; there is no eval.
COMMAND_FIELDS = {
    "click": ("selector",),
    "navigate": ("url",),
    "open": ("url",),
    "set_draft": ("text",),
    "report_location": (),
    "report_draft": (),
    "focus": ("selector",),
    "page_op": ("name",),
}

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".txt": "text/plain; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
}


def report_txt_bytes():
    """The served report: known bytes a test can compare a saved file with."""
    lines = [f"Nibwright report line {i:05d}: the quick brown fox writes a chapter.\n" for i in range(2000)]
    return "".join(lines).encode("ascii")


REPORT_TXT = report_txt_bytes()
BROKEN_PROMISED = 1024 * 1024
BROKEN_SENT = 256 * 1024
STREAM_MAX = 1 << 31      # the largest generated download
STREAM_HASHED = 64 << 20  # generated downloads up to this size are kept whole and hashed
STREAM_STEP = 64 * 1024


def stream_piece(name, offset, length):
    """Bytes offset..offset+length of the generated file called name: lines
    that say where they are, so a misplaced or lost piece shows."""
    line = 64
    first = offset // line
    count = (offset + length + line - 1) // line - first
    text = b"".join(b"%-48s %014d\n" % (name.encode("utf-8", "replace")[-48:], i) for i in range(first, first + count))
    start = offset - first * line
    return text[start:start + length]


def stream_bytes(name, size):
    return stream_piece(name, 0, size)


class State:
    """Everything the handlers share. Files live in the state folder so a test
    can look at them after the server has gone."""

    def __init__(self, state_dir, webapp_dir, updates_dir, index="index.html"):
        self.dir = state_dir
        self.webapp = os.path.realpath(webapp_dir)
        self.index = index  # the page the app's root address shows
        self.updates = os.path.realpath(updates_dir)
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs(self.updates, exist_ok=True)
        self.lock = threading.Lock()
        self.record_path = os.path.join(self.dir, "record.jsonl")
        self.draft_path = os.path.join(self.dir, "draft.txt")
        self.behaviour_path = os.path.join(self.dir, "behaviour.json")
        self.queue_path = os.path.join(self.dir, "commands.json")
        self.seq = self._last_seq()
        self.next_command = 1
        self.queue = []
        self._load_queue()
        self.log = open(os.path.join(self.dir, "devserver.log"), "a", encoding="utf-8", buffering=1)
        self.hold_cond = threading.Condition()
        self.releases = 0

    def _last_seq(self):
        # The sequence number goes on across restarts on the same state folder.
        last = 0
        try:
            with open(self.record_path, "rb") as f:
                for line in f:
                    try:
                        last = max(last, int(json.loads(line).get("seq", 0)))
                    except (ValueError, AttributeError, TypeError):
                        pass
        except FileNotFoundError:
            pass
        return last

    def record(self, kind, **fields):
        with self.lock:
            self.seq += 1
            entry = {"seq": self.seq, "time": round(time.time(), 6), "kind": kind}
            entry.update(fields)
            line = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8")
            # One write on an O_APPEND descriptor: a reader never sees two
            # entries interleaved, at worst an unfinished last line.
            fd = os.open(self.record_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                os.write(fd, line)
            finally:
                os.close(fd)
            return self.seq

    # -- files written whole, so a crash never leaves half of one
    def write_atomic(self, path, data):
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise

    # -- pages held back until a test lets them go (a slow server, on cue)
    def hold(self):
        with self.hold_cond:
            start = self.releases
            return self.hold_cond.wait_for(lambda: self.releases > start, timeout=HOLD_MAX)

    def release(self):
        with self.hold_cond:
            self.releases += 1
            self.hold_cond.notify_all()

    def read_draft(self):
        try:
            with open(self.draft_path, "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def behaviour(self):
        b = dict(BEHAVIOUR_DEFAULTS)
        try:
            with open(self.behaviour_path, "rb") as f:
                stored = json.loads(f.read())
            if isinstance(stored, dict):
                ok, _ = validate_behaviour(stored)
                if ok:
                    b.update(stored)
        except (FileNotFoundError, ValueError):
            pass
        return b

    def _load_queue(self):
        try:
            with open(self.queue_path, "rb") as f:
                saved = json.loads(f.read())
            self.queue = [c for c in saved.get("queue", []) if isinstance(c, dict)]
            self.next_command = int(saved.get("next", 1))
        except (FileNotFoundError, ValueError, AttributeError, TypeError):
            self.queue, self.next_command = [], 1

    def _save_queue(self):
        self.write_atomic(self.queue_path, json.dumps({"next": self.next_command, "queue": self.queue}).encode())

    def push_command(self, cmd):
        with self.lock:
            if len(self.queue) >= MAX_QUEUE:
                return None
            cmd = dict(cmd, id=self.next_command)
            self.next_command += 1
            self.queue.append(cmd)
            self._save_queue()
            return cmd

    def take_command(self):
        with self.lock:
            if not self.queue:
                return None
            cmd = self.queue.pop(0)
            self._save_queue()
            return cmd


def validate_behaviour(obj):
    for key, value in obj.items():
        if key == "ack":
            if value not in ACK_MODES:
                return False, f"ack must be one of {', '.join(ACK_MODES)}"
        elif key in ("late_ms", "save_delay_ms", "autosave_ms", "poll_ms"):
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= BEHAVIOUR_MAX_MS:
                return False, f"{key} must be an integer from 0 to {BEHAVIOUR_MAX_MS}"
        else:
            return False, f"unknown behaviour {key!r}"
    return True, ""


def validate_command(obj):
    op = obj.get("op")
    if op not in COMMAND_FIELDS:
        return None, f"op must be one of {', '.join(COMMAND_FIELDS)}"
    cmd = {"op": op}
    for field in COMMAND_FIELDS[op]:
        value = obj.get(field)
        if not isinstance(value, str):
            return None, f"{op} needs a string {field!r}"
        cmd[field] = value
    extra = set(obj) - {"op"} - set(COMMAND_FIELDS[op])
    if extra:
        return None, f"unknown fields for {op}: {', '.join(sorted(extra))}"
    return cmd, ""


def safe_update_name(name):
    return (name and "/" not in name and "\\" not in name and "\0" not in name
            and not name.startswith(".") and name not in ("status", "hold"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nibwright-devserver"
    timeout = IDLE_TIMEOUT
    plain = False  # a plain-http request on the TLS port
    # Headers and body leave in separate writes; with Nagle's algorithm the
    # body would wait for the client's delayed ACK (about 40 ms a response).
    disable_nagle_algorithm = True

    # ---------------------------------------------------------- plumbing
    def version_string(self):
        return self.server_version

    @property
    def st(self):
        return self.server.state

    def log_message(self, fmt, *args):
        try:
            self.st.log.write("%s [%s] port %d: %s\n" % (
                time.strftime("%Y-%m-%dT%H:%M:%S"), self.client_address[0],
                self.server.server_address[1], fmt % args))
        except (OSError, ValueError):
            pass

    def log_request(self, code="-", size="-"):
        # The page polls for commands many times a second; an empty poll says nothing.
        if self.path.startswith("/api/command") and self.command == "GET" and str(getattr(code, "value", code)) == "204":
            return
        super().log_request(code, size)

    def send_body(self, status, body=b"", ctype="application/json", headers=()):
        bodiless = status in (204, 304)
        self.send_response(status)
        if not bodiless:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if not bodiless and self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, obj):
        self.send_body(status, json.dumps(obj, ensure_ascii=False).encode("utf-8"))

    def send_error_json(self, status, message):
        self.send_json(status, {"error": message})

    def read_json(self):
        """The request body as JSON, or None after an error has been sent."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.close_connection = True
            self.send_error_json(411, "send a Content-Length")
            return None
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self.close_connection = True
            self.send_error_json(411, "send a Content-Length")
            return None
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            self.send_error_json(413, f"body larger than {MAX_BODY} bytes")
            return None
        raw = self.rfile.read(length)
        try:
            obj = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.send_error_json(400, "body is not JSON")
            self.st.record("bad-request", path=self.path, reason="body is not JSON")
            return None
        if not isinstance(obj, dict):
            self.send_error_json(400, "body must be a JSON object")
            return None
        return obj

    def redirect(self, query):
        # A server redirect, for the navigation tests: 302 to ?to=<absolute URL>.
        target = (query.get("to") or [""])[0]
        if not target.startswith(("https://", "http://")) or any(c in target for c in "\r\n"):
            return self.send_error_json(400, "to must be an absolute http(s) URL")
        self.st.record("redirect", to=target, plain=self.plain)
        if query.get("hold", [""])[-1] == "1":
            self.st.record("redirect-held", to=target)
            released = self.st.hold()
            self.st.record("redirect-let-go", to=target, released=released)
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()

    def split(self):
        parts = urllib.parse.urlsplit(self.path)
        return parts.path, urllib.parse.parse_qs(parts.query)

    # ---------------------------------------------------------- routing
    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path, query = self.split()
        if path.startswith("/elsewhere/"):
            return self.elsewhere()
        if self.plain and path != "/redirect":
            return self.send_error_json(400, "this server speaks https; plain http serves /redirect only")
        if path.startswith("/__shell/"):
            return self.shell_reached(path, query)
        if path == "/api/draft":
            return self.send_json(200, {"text": self.st.read_draft()})
        if path == "/api/behaviour":
            return self.send_json(200, self.st.behaviour())
        if path == "/api/command":
            return self.command_take(query)
        if path == "/redirect":
            return self.redirect(query)
        if path == "/download/report.txt":
            return self.download_report()
        if path == "/download/broken":
            return self.download_broken(query)
        if path == "/download/stream":
            return self.download_stream(query)
        if path == "/desktop/latest.json":
            return self.update_manifest()
        if path.startswith("/desktop/packages/"):
            return self.update_package(path[len("/desktop/packages/"):])
        if path == "/desktop/redirect":
            return self.update_redirect(query)
        if path.startswith("/api/"):
            return self.send_error_json(405 if path in ("/api/report",) else 404, "no such endpoint")
        return self.static(path, query)

    def do_POST(self):
        path, query = self.split()
        if path.startswith("/elsewhere/"):
            return self.elsewhere()
        if self.plain:
            return self.send_error_json(400, "this server speaks https")
        if path.startswith("/__shell/"):
            return self.shell_reached(path, query)
        if path == "/api/report":
            return self.report()
        if path == "/api/draft":
            return self.draft_save()
        if path == "/api/behaviour":
            return self.behaviour_set()
        if path == "/api/command":
            return self.command_push()
        if path == "/api/release":
            self.st.release()
            self.st.record("released")
            return self.send_json(200, {"ok": True})
        self.send_error_json(404 if path.startswith("/api/") else 405, "no such endpoint")

    # ---------------------------------------------------------- endpoints
    def elsewhere(self):
        body = b""
        if self.command == "POST":
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = 0
            if length > MAX_BODY:
                self.close_connection = True
            body = self.rfile.read(max(0, min(length, MAX_BODY)))
        self.st.record("elsewhere", method=self.command, port=self.server.server_address[1], plain=self.plain,
                       path=self.path, dest=self.headers.get("Sec-Fetch-Dest", ""),
                       origin=self.headers.get("Origin", ""), cookie=self.headers.get("Cookie", ""),
                       body=body.decode("utf-8", errors="replace"))
        self.send_body(200, b"<!DOCTYPE html><title>Another site</title><p>Another site.</p>",
                       "text/html; charset=utf-8")

    def shell_reached(self, path, query):
        # The shell should cancel this navigation; reaching us means it did not.
        self.st.record("ack-reached-server", path=path, query={k: v[-1] for k, v in query.items()},
                       method=self.command, port=self.server.server_address[1])
        self.send_body(204)

    def report(self):
        obj = self.read_json()
        if obj is None:
            return
        self.st.record("report", data=obj, port=self.server.server_address[1])
        self.send_json(200, {"ok": True})

    def draft_save(self):
        obj = self.read_json()
        if obj is None:
            return
        text = obj.get("text")
        if not isinstance(text, str):
            return self.send_error_json(400, "text must be a string")
        self.st.write_atomic(self.st.draft_path, text.encode("utf-8"))
        seq = self.st.record("draft-saved", text=text, reason=str(obj.get("reason", "")),
                             load_id=str(obj.get("load_id", "")), port=self.server.server_address[1])
        self.send_json(200, {"ok": True, "seq": seq})

    def behaviour_set(self):
        obj = self.read_json()
        if obj is None:
            return
        ok, why = validate_behaviour(obj)
        if not ok:
            return self.send_error_json(400, why)
        b = self.st.behaviour()
        b.update(obj)
        self.st.write_atomic(self.st.behaviour_path, json.dumps(b).encode())
        self.st.record("behaviour-set", behaviour=b)
        self.send_json(200, b)

    def command_push(self):
        obj = self.read_json()
        if obj is None:
            return
        cmd, why = validate_command(obj)
        if cmd is None:
            return self.send_error_json(400, why)
        cmd = self.st.push_command(cmd)
        if cmd is None:
            return self.send_error_json(503, "too many pending commands")
        self.st.record("command-queued", command=cmd)
        self.send_json(200, cmd)

    def command_take(self, query):
        cmd = self.st.take_command()
        if cmd is None:
            return self.send_body(204)
        self.st.record("command-taken", command=cmd, load_id=query.get("load_id", [""])[-1])
        self.send_json(200, cmd)

    def download_report(self):
        self.st.record("download", name="report.txt", size=len(REPORT_TXT),
                       sha256=hashlib.sha256(REPORT_TXT).hexdigest())
        self.send_body(200, REPORT_TXT, "text/plain; charset=utf-8",
                       [("Content-Disposition", 'attachment; filename="report.txt"')])

    def download_broken(self, query):
        # Promise the whole file, send a part, then drop the connection: the
        # client sees a truncated body, never a complete one.
        # ?http=1.0 answers as an HTTP/1.0 server would, where a client may
        # take the closed connection for the end of the body.
        http10 = query.get("http", [""])[-1] == "1.0"
        self.st.record("download", name="broken.txt", size=BROKEN_PROMISED, sent=BROKEN_SENT,
                       http="1.0" if http10 else "1.1")
        if http10:
            self.protocol_version = "HTTP/1.0"
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(BROKEN_PROMISED))
        self.send_header("Content-Disposition", 'attachment; filename="broken.txt"')
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command == "HEAD":
            return
        chunk = b"x" * 4096
        try:
            for _ in range(BROKEN_SENT // len(chunk)):
                self.wfile.write(chunk)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def download_stream(self, query):
        """A generated file, sent as a test asks: ?name= (the suggested file
        name), size= (bytes), rate= (bytes a second; 0: as fast as possible),
        chunked=1 (chunked transfer encoding, no length), gzip=1 (sent
        compressed, Content-Encoding: gzip), cut=between|inside (drop the
        connection half way: between two chunks, or inside one or, with a
        length, anywhere)."""
        def arg(key, default):
            return query.get(key, [default])[-1]
        try:
            size = min(int(arg("size", "65536")), STREAM_MAX)
            rate = max(0, int(arg("rate", "0")))
        except ValueError:
            return self.send_error_json(400, "size and rate are numbers")
        name = arg("name", "stream.bin")
        chunked = arg("chunked", "") == "1"
        cut = arg("cut", "")
        if cut not in ("", "between", "inside"):
            return self.send_error_json(400, "cut is between or inside")
        compressed = arg("gzip", "") == "1"
        body = stream_bytes(name, size) if size <= STREAM_HASHED else None
        if compressed and body is None:
            return self.send_error_json(400, "too large to send compressed")
        self.st.record("download", name=name, size=size, chunked=chunked, cut=cut, rate=rate, gzip=compressed,
                       sha256=hashlib.sha256(body).hexdigest() if body is not None else None)
        if compressed:
            body = gzip.compress(body)
            size = len(body)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if compressed:
            self.send_header("Content-Encoding", "gzip")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.send_header("Content-Disposition", f'attachment; filename="{name}"')
        self.send_header("Cache-Control", "no-store")
        if cut:
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        step = STREAM_STEP if rate == 0 else max(1024, min(STREAM_STEP, rate // 10))
        stop_at = size // 2 if cut else size
        sent = 0
        started = time.monotonic()
        try:
            while sent < stop_at:
                n = min(step, stop_at - sent)
                piece = body[sent:sent + n] if body is not None else stream_piece(name, sent, n)
                if chunked and cut == "inside" and sent + n >= stop_at:
                    # Promise a whole chunk, send half of it.
                    self.wfile.write(b"%x\r\n" % (2 * n) + piece)
                elif chunked:
                    self.wfile.write(b"%x\r\n" % n + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
                sent += n
                if rate:
                    self.wfile.flush()
                    ahead = started + sent / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
            if cut:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def update_manifest(self):
        st = self.st
        forced = None
        try:
            with open(os.path.join(st.updates, "status"), "rb") as f:
                forced = int(f.read().strip() or b"0")
            if not 200 <= forced <= 599:
                forced = None
        except (FileNotFoundError, ValueError):
            forced = None
        body = None
        try:
            with open(os.path.join(st.updates, "latest.json"), "rb") as f:
                body = f.read()
        except FileNotFoundError:
            pass
        status = forced if forced is not None else (200 if body is not None else 204)
        st.record("update-manifest", status=status, accept=self.headers.get("Accept", ""),
                  user_agent=self.headers.get("User-Agent", ""))
        # While a "hold" file exists the answer waits (at most a minute), so
        # a test can ask for more checks while this one is under way.
        hold = os.path.join(st.updates, "hold")
        deadline = time.monotonic() + 60
        while os.path.exists(hold) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.send_body(status, body if (status == 200 and body is not None) else b"", "application/json")

    def update_package(self, name):
        name = urllib.parse.unquote(name)
        accept = self.headers.get("Accept", "")
        if not safe_update_name(name):
            self.st.record("update-package", name=name, status=404, accept=accept)
            return self.send_error_json(404, "no such package")
        try:
            with open(os.path.join(self.st.updates, name), "rb") as f:
                data = f.read()
        except (FileNotFoundError, IsADirectoryError):
            self.st.record("update-package", name=name, status=404, accept=accept)
            return self.send_error_json(404, "no such package")
        self.st.record("update-package", name=name, status=200, size=len(data), accept=accept,
                       user_agent=self.headers.get("User-Agent", ""),
                       authorization="Authorization" in self.headers)
        self.send_body(200, data, "application/octet-stream")

    def update_redirect(self, query):
        # Sends the updater elsewhere, as a release host may; the tests check
        # that it follows https targets only.
        target = query.get("to", [""])[-1]
        self.st.record("update-redirect", to=target)
        if not target:
            return self.send_error_json(400, "no target")
        self.send_body(302, b"", "text/plain", [("Location", target)])

    def static(self, path, query):
        rel = urllib.parse.unquote(path)
        # Refuse anything that could step outside the web app folder or name a
        # hidden file, before touching the file system.
        segments = [s for s in rel.split("/") if s]
        if "\0" in rel or "\\" in rel or any(s == ".." or s.startswith(".") for s in segments):
            self.st.record("refused", path=path)
            return self.send_error_json(404, "not found")
        full = os.path.join(self.st.webapp, *segments) if segments else self.st.webapp
        if os.path.isdir(full):
            full = os.path.join(full, self.st.index if full == self.st.webapp else "index.html")
        elif not os.path.exists(full) and os.path.isfile(full + ".html"):
            # Pages have addresses without the extension too: /notes is notes.html.
            full += ".html"
        real = os.path.realpath(full)
        if os.path.commonpath([real, self.st.webapp]) != self.st.webapp or not os.path.isfile(real):
            if posixpath.basename(rel) != "favicon.ico":
                self.st.record("not-found", path=path)
            return self.send_error_json(404, "not found")
        ext = os.path.splitext(real)[1].lower()
        ctype = CONTENT_TYPES.get(ext) or mimetypes.guess_type(real)[0] or "application/octet-stream"
        with open(real, "rb") as f:
            data = f.read()
        if ext == ".html":
            self.st.record("page", path=path, port=self.server.server_address[1],
                           cookie=self.headers.get("Cookie", ""))
            # ?hold=1: answer only once a test posts /api/release.
            if query.get("hold", [""])[-1] == "1":
                self.st.record("page-held", path=path)
                released = self.st.hold()
                self.st.record("page-let-go", path=path, released=released)
        self.send_body(200, data, ctype, [("X-Content-Type-Options", "nosniff")])


class PlainHandler(Handler):
    plain = True


class TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, family, ssl_context, state):
        self.address_family = family
        self.ssl_context = ssl_context
        self.state = state
        super().__init__(address, Handler, bind_and_activate=False)
        if family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            self.server_bind()
            self.server_activate()
        except BaseException:
            self.server_close()
            raise

    def server_bind(self):
        # Without http.server's reverse lookup of the address: where no name
        # server answers (a private network namespace), it takes seconds per
        # socket, with the sockets bound before it already taking connections
        # that nobody serves.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a
        # client that connects and stays silent cannot hold up the others.
        request.settimeout(IDLE_TIMEOUT)
        # A client speaking plain http to this port (the app's host over
        # http:) gets its redirect endpoint only.
        try:
            first = request.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        if first and first != b"\x16":
            PlainHandler(request, client_address, self)
            return
        try:
            conn = self.ssl_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.state.log.write(f"TLS handshake with {client_address[0]} failed: {e}\n")
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # A browser dropping a connection is normal; keep it out of the terminal.
        exc = sys.exc_info()[1]
        self.state.log.write(f"connection from {client_address[0]}: {exc!r}\n")


def load_config(path):
    with open(path, "rb") as f:
        cfg = json.loads(f.read())
    for key in ("app_port", "alt_port", "tls_cert", "tls_key"):
        if key not in cfg:
            raise ValueError(f"{path} has no {key!r}")
    return cfg


def main(argv=None):
    ap = argparse.ArgumentParser(description="Local HTTPS devserver for the demo web app and the tests.")
    ap.add_argument("--config", default=os.path.join(SOURCE_DIR, "build", "dev", "dev-config.json"))
    ap.add_argument("--webapp", default=os.path.join(SOURCE_DIR, "webapp"))
    ap.add_argument("--state", default=None, help="state folder (default: <build>/devserver-state)")
    ap.add_argument("--updates", default=None, help="update files (default: <state>/updates)")
    ap.add_argument("--tls-cert", default=None, help="serve this certificate instead of the configured one")
    ap.add_argument("--tls-key", default=None, help="the key of --tls-cert")
    ap.add_argument("--index", default="index.html",
                    help="the page of the web app folder that the root address shows (default index.html)")
    args = ap.parse_args(argv)

    try:
        cfg = load_config(args.config)
    except (OSError, ValueError) as e:
        print(f"devserver: cannot read the dev configuration: {e}", file=sys.stderr)
        print("devserver: configure the dev build first: cmake --preset dev", file=sys.stderr)
        return 2
    if not os.path.isdir(args.webapp):
        print(f"devserver: no web app folder at {args.webapp}", file=sys.stderr)
        return 2
    state_dir = args.state or os.path.join(cfg.get("build_dir", "."), "devserver-state")
    if "/" in args.index or args.index.startswith(".") or not os.path.isfile(os.path.join(args.webapp, args.index)):
        print(f"devserver: no page {args.index!r} in {args.webapp}", file=sys.stderr)
        return 2
    state = State(state_dir, args.webapp, args.updates or os.path.join(state_dir, "updates"), args.index)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    cert, key = args.tls_cert or cfg["tls_cert"], args.tls_key or cfg["tls_key"]
    try:
        ctx.load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as e:
        print(f"devserver: cannot load the certificate {cert}: {e}", file=sys.stderr)
        return 2

    servers = []
    for port in (int(cfg["app_port"]), int(cfg["alt_port"])):
        try:
            servers.append(TLSServer(("127.0.0.1", port), socket.AF_INET, ctx, state))
        except OSError as e:
            print(f"devserver: cannot listen on 127.0.0.1:{port}: {e.strerror or e}", file=sys.stderr)
            for s in servers:
                s.server_close()
            return 1
        # "localhost" may resolve to ::1 first; serve there too when the
        # machine has IPv6 loopback.
        try:
            servers.append(TLSServer(("::1", port), socket.AF_INET6, ctx, state))
        except OSError as e:
            state.log.write(f"no IPv6 loopback on port {port}: {e}\n")

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    threads = []
    for s in servers:
        t = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        t.start()
        threads.append(t)
    state.record("devserver-started", pid=os.getpid(),
                 listen=[f"{s.server_address[0]}:{s.server_address[1]}" for s in servers])
    print("devserver ready", flush=True)

    while not stop.wait(0.5):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    state.record("devserver-stopped")
    state.log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
