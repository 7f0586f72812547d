"""What the desktop suites and the desktop figures share: the real program started in a
temporary settings folder, its tray menu over D-Bus, its pages through WebKit's remote
inspector, the test microphone fed with synthesized speech, loopback stand-ins of the three
web services, the paste target window, the clipboard, windows and screenshots.

Run under tests/desktop/with-display with /usr/bin/python3 (it has the GTK bindings).
Locations come from the environment that CTest sets (HALVORO_PROGRAM, HALVORO_SOURCE_DIR,
HALVORO_BUILD_DIR, HALVORO_TESTMIC_DIR) and default to build/ of this checkout.
"""
import array
import base64
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("HALVORO_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get("HALVORO_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
PROGRAM = os.environ.get("HALVORO_PROGRAM") or os.path.join(BUILD_DIR, "halvoro")
TESTMIC_DIR = os.environ.get("HALVORO_TESTMIC_DIR") or os.path.join(BUILD_DIR, "testmic")
ARTIFACTS = os.path.join(BUILD_DIR, "artifacts", "desktop")

TRAY_PATH = "/org/ayatana/NotificationItem/halvoro"
MIC_RATE = 48000


def wait_until(probe, timeout, what, interval=0.02):
    """Calls probe until it gives a true value and returns that; fails after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_children = []


def spawn(*args, **kwargs):
    """subprocess.Popen, remembered so that a SIGTERM to the suite stops it too."""
    proc = subprocess.Popen(*args, **kwargs)
    _children.append(proc)
    return proc


def _terminated(*_):
    for proc in _children:
        if proc.poll() is None:
            proc.kill()
    os._exit(143)


signal.signal(signal.SIGTERM, _terminated)


def stop_process(proc, timeout=5):
    """Ends a child: SIGTERM, then SIGKILL; returns its exit status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


# ---- the program -----------------------------------------------------------------------

class Program:
    """One run of the real program with its own settings folder under `home`.

    `config` is the settings file's content: a dict (written as JSON), a str (written as it
    is) or None (no file). `env` adds to the environment (the mic, the services, ...)."""

    def __init__(self, home, config=None, env=None, inspector=False, name="halvoro"):
        self.home = home
        self.config_home = os.path.join(home, "config")
        os.makedirs(self.config_home, exist_ok=True)
        if config is not None:
            folder = os.path.join(self.config_home, "Halvoro")
            os.makedirs(folder, exist_ok=True)
            text = config if isinstance(config, str) else json.dumps(config, ensure_ascii=False, indent=2)
            with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
                f.write(text)
        self.env = dict(os.environ)
        for key in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            self.env.pop(key, None)
        self.env.update({
            "XDG_CONFIG_HOME": self.config_home,
            "NO_PROXY": "127.0.0.1",
            "GDK_BACKEND": "x11",
            # No sound server may stand between the program and ALSA.
            "PULSE_SERVER": "unix:/nonexistent",
            "JACK_DEFAULT_SERVER": "halvoro-none",
            "JACK_NO_START_SERVER": "1",
        })
        self.inspector_port = None
        if inspector:
            self.inspector_port = free_port()
            self.env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        self.env.update(env or {})
        self.stderr_path = os.path.join(home, f"{name}.stderr")
        self.proc = None
        self.started = None  # time.monotonic() of the spawn
        self.started_epoch = None
        self._pages = {}

    def start(self):
        with open(self.stderr_path, "wb") as err:
            self.started_epoch = time.time()
            self.started = time.monotonic()
            self.proc = spawn([PROGRAM], env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def tray(self, timeout=30):
        return Tray.find(self, timeout)

    def page(self, path, timeout=30):
        """The inspector session of the page halvoro://localhost/<path>."""
        if path not in self._pages:
            self._pages[path] = PageSession.open(self, path, timeout)
        return self._pages[path]

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        for page in self._pages.values():
            page.close()
        self._pages.clear()
        if self.proc is not None:
            stop_process(self.proc)

    def processes(self):
        """The program's process and its descendants (the WebKit processes), from /proc."""
        found, todo = [], [self.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            for task in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
                try:
                    with open(f"/proc/{pid}/task/{task}/children") as f:
                        todo.extend(int(c) for c in f.read().split())
                except OSError:
                    pass
        return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_ticks(pid):
    """utime + stime of a process in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def memory_kib(pid):
    """(RSS, PSS, private) of a process in KiB: resident, resident with shared pages split
    among their sharers, and resident pages of its own."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if rest.strip().endswith("kB"):
                fields[name] = int(rest.split()[0])
    return fields.get("Rss", 0), fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


# ---- the tray menu over D-Bus ------------------------------------------------------------

class Tray:
    """The tray icon as a tray host sees it: the dbusmenu and the StatusNotifierItem."""

    def __init__(self, bus, name):
        self.bus = bus
        self.name = name

    @staticmethod
    def _bus():
        return Gio.bus_get_sync(Gio.BusType.SESSION, None)

    @classmethod
    def find(cls, program, timeout):
        """Waits until one of the program's bus connections serves the tray menu with items.

        The program opens more than one connection (some short-lived), so each of its unique
        names is asked in turn."""
        bus = cls._bus()

        def probe():
            if program.proc.poll() is not None:
                raise AssertionError(f"the program ended with status {program.proc.returncode}:\n"
                                     + program.stderr())
            names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ListNames", None)[0]
            for name in names:
                if not name.startswith(":"):
                    continue
                try:
                    pid = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))[0]
                except GLib.Error:
                    continue
                if pid != program.pid:
                    continue
                tray = cls(bus, name)
                try:
                    if tray.items():
                        return tray
                except GLib.Error:
                    pass
            return None

        return wait_until(probe, timeout, "the tray menu on D-Bus", interval=0.01)

    def items(self):
        """[(id, label, enabled)] of the menu's top level, in order."""
        _, (_, _, children) = bus_call(self.bus, self.name, TRAY_PATH + "/Menu", "com.canonical.dbusmenu",
                                       "GetLayout", GLib.Variant("(iias)", (0, -1, [])))
        return [(child[0], child[1].get("label", ""), child[1].get("enabled", True)) for child in children]

    def labels(self):
        return [label for _, label, _ in self.items()]

    def click(self, label):
        ids = [item_id for item_id, text, _ in self.items() if text == label]
        if not ids:
            raise AssertionError(f"no tray item {label!r} in {self.labels()}")
        try:
            bus_call(self.bus, self.name, TRAY_PATH + "/Menu", "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))
        except GLib.Error as e:
            # "quit" may end the program before the menu's reply leaves; the caller checks the effect.
            if "NoReply" not in str(e):
                raise

    def title(self):
        return bus_call(self.bus, self.name, TRAY_PATH, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Title")))[0]


def bus_call(bus, name, path, interface, method, args, timeout_ms=5000):
    return bus.call_sync(name, path, interface, method, args, None, Gio.DBusCallFlags.NONE, timeout_ms,
                         None).unpack()


# ---- the pages through WebKit's remote inspector ----------------------------------------

class WebSocket:
    """Just enough of a WebSocket client (RFC 6455) for the inspector: text frames."""

    def __init__(self, port, path, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the inspector closed the connection")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(f"no WebSocket: {head[:200]!r}")

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the inspector closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            payload = self._take(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise ConnectionError("the inspector closed the connection")
            if opcode in (9, 10):  # ping, pong
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

    def close(self):
        self.sock.close()


_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback: never a proxy


class PageSession:
    """Runtime.evaluate in one page, as a developer at the remote inspector would."""

    def __init__(self, ws, target):
        self.ws = ws
        self.target = target
        self.next_id = 1

    @classmethod
    def open(cls, program, path, timeout):
        if program.inspector_port is None:
            raise AssertionError("the program was started without the inspector")
        url = f"halvoro://localhost/{path}"

        def socket_path():
            try:
                with _direct.open(f"http://127.0.0.1:{program.inspector_port}/", timeout=2) as r:
                    listing = r.read().decode()
            except OSError:
                return None
            # Each target is a row: its URL, then the button that opens its socket.
            for row in listing.split("<tr>"):
                found = re.search(r"/socket/\d+/\d+/WebPage", row)
                if found and f">{url}<" in row:
                    return found.group(0)
            return None

        path_ = wait_until(socket_path, timeout, f"the inspector to list {url}", interval=0.05)
        ws = WebSocket(program.inspector_port, path_)
        first = json.loads(ws.receive())
        return cls(ws, first["params"]["targetInfo"]["targetId"])

    def _call(self, method, params):
        own_id = self.next_id
        self.next_id += 1
        inner = json.dumps({"id": own_id, "method": method, "params": params})
        self.ws.send(json.dumps({"id": own_id, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": inner}}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(message["params"]["message"])
            if reply.get("id") == own_id:
                if "error" in reply:
                    raise AssertionError(f"{method}: {reply['error']}")
                return reply["result"]

    def evaluate(self, expression):
        """The JSON value of a page expression; a promise is awaited."""
        result = self._call("Runtime.evaluate", {"expression": expression, "returnByValue": False})
        if result.get("wasThrown"):
            raise AssertionError(f"{expression}: {result['result'].get('description')}")
        value = result["result"]
        if value.get("subtype") == "promise" or value.get("className") == "Promise":
            result = self._call("Runtime.awaitPromise", {"promiseObjectId": value["objectId"], "returnByValue": True})
            if result.get("wasThrown"):
                raise AssertionError(f"{expression}: {result['result'].get('description')}")
            return result["result"].get("value")
        if "objectId" in value:
            result = self._call("Runtime.callFunctionOn", {"objectId": value["objectId"], "returnByValue": True,
                                                           "functionDeclaration": "function () { return this; }"})
            return result["result"].get("value")
        return value.get("value")

    def status(self):
        return self.evaluate("document.getElementById('status').textContent")

    def wait_status(self, probe, timeout, what):
        """Waits until probe(status text) holds; returns the text."""
        seen = []

        def check():
            text = self.status()
            if not seen or seen[-1] != text:
                seen.append(text)
            return text if probe(text) else None

        try:
            return wait_until(check, timeout, what, interval=0.05)
        except AssertionError as e:
            raise AssertionError(f"{e}; the status line read {seen}") from None

    def close(self):
        self.ws.close()


# ---- the test microphone -----------------------------------------------------------------

class _InotifyEvent(ctypes.Structure):
    _fields_ = [("wd", ctypes.c_int), ("mask", ctypes.c_uint32), ("cookie", ctypes.c_uint32),
                ("len", ctypes.c_uint32)]


class MicFeed:
    """Speech from espeak-ng as the test microphone plays it (48 kHz mono S16): `lead` s of
    silence, the spoken text, `tail` s of silence, then digital silence as long as it is read.

    Each stream the program opens plays the file from its start. The opens of the file are
    timed (inotify), which dates the stream's start to within the few ms between opening the
    device and starting it."""

    SPEECH_LEVEL = 0.02 * 32768  # the capture's "speech" RMS, as a sample amplitude

    def __init__(self, folder, text, lead=1.0, tail=0.5, voice="cs"):
        os.makedirs(folder, exist_ok=True)
        self.raw = os.path.join(folder, "speech.raw")
        spoken = os.path.join(folder, "speech.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "165", "-w", spoken, text], check=True)
        # Trimmed to the speech itself, then padded with exact digital silence; no dither.
        subprocess.run(["sox", "-D", spoken, "-r", str(MIC_RATE), "-c", "1", "-b", "16", "-e", "signed-integer",
                        "-t", "raw", self.raw, "silence", "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01",
                        "0.5%", "reverse", "pad", str(lead), str(tail)], check=True)
        self.samples = array.array("h")
        with open(self.raw, "rb") as f:
            self.samples.frombytes(f.read())
        if sys.byteorder != "little":
            self.samples.byteswap()
        loud = [i for i, s in enumerate(self.samples) if abs(s) >= self.SPEECH_LEVEL]
        self.speech_start, self.speech_end = loud[0], loud[-1] + 1
        self.config = os.path.join(folder, "mic.conf")
        subprocess.run([os.path.join(SOURCE_DIR, "app/tests/testmic/testmic-config"), self.raw, "S16_LE",
                        str(MIC_RATE), "1", self.config, TESTMIC_DIR], check=True)
        self.opens = []
        self._lock = threading.Lock()
        self._watch()

    def env(self):
        return {"ALSA_CONFIG_PATH": self.config}

    def seconds(self, samples):
        return samples / MIC_RATE

    def _watch(self):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self._fd = libc.inotify_init1(os.O_CLOEXEC)
        if self._fd < 0 or libc.inotify_add_watch(self._fd, self.raw.encode(), 0x20) < 0:  # IN_OPEN
            raise OSError(ctypes.get_errno(), "inotify")

        def run():
            while True:
                try:
                    data = os.read(self._fd, 4096)
                except OSError:
                    return
                now = time.monotonic()
                with self._lock:
                    self.opens.extend([now] * (len(data) // ctypes.sizeof(_InotifyEvent)))

        threading.Thread(target=run, daemon=True).start()

    def last_open_before(self, moment):
        with self._lock:
            earlier = [t for t in self.opens if t <= moment]
        return earlier[-1] if earlier else None

    def align(self, recorded):
        """The feed position of the first recorded 16 kHz sample: the offset at which every
        recorded sample equals every third sample of the feed within one step, or None."""
        feed = self.samples
        n = len(recorded)
        threshold = 1000
        first = next((k for k, s in enumerate(recorded) if abs(s) >= threshold), None)
        if first is None:
            return None

        def at(j):
            return feed[j] if 0 <= j < len(feed) else 0

        for j in range(len(feed)):
            if abs(feed[j] - recorded[first]) > 1:
                continue
            offset = j - 3 * first
            if all(abs(at(offset + 3 * k) - recorded[k]) <= 1 for k in range(first, min(n, first + 400))):
                if all(abs(at(offset + 3 * k) - recorded[k]) <= 1 for k in range(n)):
                    return offset
        return None


def silent_mic(folder):
    """The environment of a test microphone that plays one second of silence (and then more)."""
    os.makedirs(folder, exist_ok=True)
    raw, config = os.path.join(folder, "silence.raw"), os.path.join(folder, "mic.conf")
    with open(raw, "wb") as f:
        f.write(bytes(2 * MIC_RATE))
    subprocess.run([os.path.join(SOURCE_DIR, "app/tests/testmic/testmic-config"), raw, "S16_LE", str(MIC_RATE), "1",
                    config, TESTMIC_DIR], check=True)
    return {"ALSA_CONFIG_PATH": config}


def read_wav(data):
    """(channels, rate, bits, format tag, samples) of a PCM WAV file in memory."""
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AssertionError(f"not a WAV file: {data[:12]!r}")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            fmt = (channels, rate, bits, tag)
        elif chunk == b"data":
            samples = array.array("h")
            samples.frombytes(body[:len(body) // 2 * 2])
            if sys.byteorder != "little":
                samples.byteswap()
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise AssertionError("the WAV file has no fmt or data chunk")
    return (*fmt, samples)


# ---- loopback stand-ins of the web services ------------------------------------------------

class Request:
    def __init__(self, method, path, headers, body, arrived):
        self.method, self.path, self.headers, self.body = method, path, headers, body
        self.arrived = arrived  # time.monotonic() when the request's head was in
        self.replied = None     # ... when the reply was written

    def json(self):
        return json.loads(self.body)

    def form(self):
        """{name: (filename, content type, bytes)} of a multipart/form-data body."""
        found = re.search(r'boundary="?([^";]+)"?', self.headers.get("Content-Type", ""))
        if not found:
            raise AssertionError(f"not a multipart body: {self.headers.get('Content-Type')}")
        delimiter = b"--" + found.group(1).encode()
        parts = {}
        for part in self.body.split(delimiter)[1:]:
            if part.startswith(b"--"):
                break
            head, _, content = part[2:].partition(b"\r\n\r\n")
            content = content[:-2] if content.endswith(b"\r\n") else content
            headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n") if ": " in line)
            disposition = headers.get("Content-Disposition", "")
            name = re.search(r'\bname="([^"]*)"', disposition)
            filename = re.search(r'\bfilename="([^"]*)"', disposition)
            parts[name.group(1) if name else ""] = (filename.group(1) if filename else None,
                                                    headers.get("Content-Type"), content)
        return parts


class MockService:
    """An HTTP server on 127.0.0.1 that records every request and answers through
    `respond(request) -> (status, content type, body bytes)`."""

    def __init__(self, respond):
        self.respond = respond
        self.requests = []
        self._lock = threading.Lock()
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def _handle(self):
                arrived = time.monotonic()
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                request = Request(self.command, self.path, dict(self.headers.items()), body, arrived)
                with service._lock:
                    service.requests.append(request)
                status, content_type, payload = service.respond(request)
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
                self.wfile.flush()
                request.replied = time.monotonic()

            do_GET = do_POST = _handle

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def taken(self):
        with self._lock:
            return list(self.requests)

    def reset(self):
        with self._lock:
            self.requests.clear()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def rewrite(text):
    """The chat stand-in's fixed transform of the user message."""
    return f"Upraveno: {text} ✔"


class Services:
    """The speech and chat service, the speech synthesis service and the model file host.

    The chat stand-in answers rewrite(user message), or `chat_status` when that is not 200."""

    def __init__(self, transcript):
        self.transcript = transcript
        self.chat_status = 200
        self.openai = MockService(self._openai)
        self.elevenlabs = MockService(lambda r: (404, "text/plain", b"not here"))
        self.models = MockService(lambda r: (404, "text/plain", b"not here"))

    def _openai(self, request):
        if request.path == "/v1/audio/transcriptions":
            return 200, "application/json", json.dumps({"text": self.transcript}).encode()
        if request.path == "/v1/chat/completions":
            if self.chat_status != 200:
                return self.chat_status, "application/json", b'{"error":{"message":"stand-in failure"}}'
            user = [m["content"] for m in request.json()["messages"] if m["role"] == "user"][0]
            reply = {"choices": [{"index": 0, "message": {"role": "assistant", "content": rewrite(user)}}]}
            return 200, "application/json", json.dumps(reply, ensure_ascii=False).encode()
        return 404, "text/plain", b"unknown path"

    def env(self):
        return {"HALVORO_OPENAI_BASE_URL": self.openai.url,
                "HALVORO_ELEVENLABS_BASE_URL": self.elevenlabs.url,
                "HALVORO_MODELS_BASE_URL": self.models.url}

    def reset(self):
        for service in (self.openai, self.elevenlabs, self.models):
            service.reset()

    def requests(self, path):
        return [r for r in self.openai.taken() if r.path == path]

    def close(self):
        for service in (self.openai, self.elevenlabs, self.models):
            service.close()


def latency(mic, offset, recorded, transcription, chat, pasted):
    """The road from the end of speech to the text in the target, in seconds, from the
    microphone's clock (its stream start dated by the open of its file), the recording
    (where it began in the feed and how long it is), the stand-ins' timestamps and the
    target's receipt. `chat` may be None (no rewrite)."""
    opened = mic.last_open_before(transcription.arrived)
    speech_end = opened + mic.seconds(mic.speech_end)
    recording_end = opened + mic.seconds(offset + 3 * recorded)
    parts = {
        "total": pasted - speech_end,
        "silence rule": recording_end - speech_end,
        "poll, stop and WAV": transcription.arrived - recording_end,
        "transcription request": transcription.replied - transcription.arrived,
    }
    if chat is None:
        parts["local processing"] = pasted - transcription.replied
    else:
        parts["rewrite request"] = chat.replied - chat.arrived
        parts["local processing"] = (chat.arrived - transcription.replied) + (pasted - chat.replied)
    return parts


def format_latency(parts):
    total = parts["total"]
    rest = ", ".join(f"{name} {value * 1000:.0f} ms" for name, value in parts.items() if name != "total")
    return f"end of speech -> text in target {total * 1000:.0f} ms (goal <= 1450 ms): {rest}"


# ---- the paste target, the clipboard, keys, windows, screenshots ---------------------------

class PasteTarget:
    """tests/desktop/paste_target.py as a child process; its events with arrival times."""

    def __init__(self, title="Halvoro paste target"):
        self.proc = spawn(["/usr/bin/python3", os.path.join(HERE, "paste_target.py"), "--title", title],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
        self.events = []  # (time.monotonic(), kind, rest)
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_ready()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            kind, _, rest = line.rstrip("\n").partition(" ")
            with self._lock:
                self.events.append((now, kind, rest))

    def _since(self, mark):
        with self._lock:
            return self.events[mark:]

    def mark(self):
        with self._lock:
            return len(self.events)

    def _command(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait_ready(self, mark=0, timeout=10):
        wait_until(lambda: any(kind == "ready" for _, kind, _ in self._since(mark)), timeout,
                   "the paste target to hold the focus")

    def reset(self):
        """Empties the entry and takes the keyboard focus back."""
        mark = self.mark()
        self._command("clear")
        self._command("focus")
        self.wait_ready(mark)
        wait_until(lambda: self.text() == "", 5, "the paste target to be empty")

    def text(self):
        with self._lock:
            texts = [rest for _, kind, rest in self.events if kind == "text"]
        return json.loads(texts[-1]) if texts else ""

    def wait_text(self, expected, mark, timeout):
        """Waits for the entry to hold `expected`; returns when it arrived (time.monotonic())."""
        def probe():
            for moment, kind, rest in self._since(mark):
                if kind == "text" and json.loads(rest) == expected:
                    return moment
            return None

        try:
            return wait_until(probe, timeout, f"the paste target to read {expected!r}")
        except AssertionError as e:
            raise AssertionError(f"{e}; it read {self.text()!r}") from None

    def keys(self, mark):
        return [rest for _, kind, rest in self._since(mark) if kind == "key"]

    def close(self):
        try:
            self._command("quit")
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            pass
        stop_process(self.proc)


class Clipboard:
    """The CLIPBOARD selection through xclip; an owner started here is stopped by close()."""

    def __init__(self):
        self.owner = None

    def set(self, text):
        self.close()
        self.owner = spawn(["xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", "-quiet"],
                                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.owner.stdin.write(text.encode())
        self.owner.stdin.close()
        wait_until(lambda: self.get() == text, 5, "xclip to own the clipboard")

    @staticmethod
    def get():
        try:
            out = subprocess.run(["xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-o"],
                                 capture_output=True, timeout=5)
        except subprocess.TimeoutExpired:
            return None
        return out.stdout.decode("utf-8", "replace") if out.returncode == 0 else None

    def close(self):
        if self.owner is not None:
            stop_process(self.owner)
            self.owner = None


def press(keys):
    subprocess.run(["xdotool", "key", keys], check=True)


def windows_of(pid):
    """{window id: (name, mapped, x, y, width, height)} of the top-level windows of a process."""
    out = subprocess.run(["xdotool", "search", "--pid", str(pid)], capture_output=True, text=True).stdout
    found = {}
    for wid in out.split():
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if not info:
            continue
        name = re.search(r'xwininfo: Window id: \S+ (?:"(.*)"|\(has no name\))', info)

        def field(label):
            return int(re.search(rf"{label}:\s+(-?\d+)", info).group(1))

        found[int(wid)] = ((name.group(1) if name else None) or "", "IsViewable" in info,
                           field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                           field("Height"))
    return found


def window(pid, name=None, size=None):
    """(id, mapped, x, y, width, height) of the process's window with this name and size,
    a mapped one first; None when there is none (GTK creates a window when it is first shown)."""
    found = [(wid, mapped, x, y, w, h) for wid, (title, mapped, x, y, w, h) in windows_of(pid).items()
             if (name is None or title == name) and (size is None or (w, h) == size)]
    found.sort(key=lambda w: not w[1])
    return found[0] if found else None


def focused_window():
    out = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
    return int(out) if out else None


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", path], check=True, capture_output=True)
    return path


def pixels(path):
    """(width, height, rowstride, channels, bytes) of an image file."""
    image = GdkPixbuf.Pixbuf.new_from_file(path)
    return image.get_width(), image.get_height(), image.get_rowstride(), image.get_n_channels(), \
        image.get_pixels()


def count_colour(path, region, colour, tolerance=24):
    """How many pixels of region (x, y, w, h) are within tolerance of colour (r, g, b)."""
    width, height, stride, channels, data = pixels(path)
    x0, y0, w, h = region
    n = 0
    for y in range(max(0, y0), min(height, y0 + h)):
        row = y * stride
        for x in range(max(0, x0), min(width, x0 + w)):
            p = row + x * channels
            if all(abs(data[p + i] - colour[i]) <= tolerance for i in range(3)):
                n += 1
    return n


class Scratch:
    """A temporary folder, removed at close."""

    def __init__(self, prefix="halvoro-desktop-"):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def sub(self, *parts):
        path = os.path.join(self.path, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def require_program():
    if not os.access(PROGRAM, os.X_OK):
        raise SystemExit(f"{PROGRAM} is not built (cmake --build build --target halvoro)")


def start_compositor():
    """xcompmgr for the overlay's transparency; stopped with stop_process."""
    return spawn(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

