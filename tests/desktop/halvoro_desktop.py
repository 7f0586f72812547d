"""The scenario layer that the desktop suites and the desktop figures share: the real
program started in a temporary settings folder, its tray menu over D-Bus, its child
processes (through tests/bench/footprint.py), the paste target window, the clipboard, keys, windows
and screenshots, the latency of a dictation split into its stages, and the bench that a
dictation suite sets up once for its programs (Bench, BenchCase).

Its parts live beside it and are re-exported here, so that `import halvoro_desktop as hd`
gives the whole harness: desktop_base (locations, wait_until), webkit_inspector (the pages
through WebKit's remote inspector), mic_feed (the test microphone, WAV files) and
service_stand_ins (loopback stand-ins of the web services).

Run under tests/desktop/with-display with /usr/bin/python3 (it has the GTK bindings).
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

# The parts, re-exported with the names they had here: the suites and the figures reach
# the whole harness as hd.<name>.
from desktop_base import ARTIFACTS, BUILD_DIR, HERE, PROGRAM, SOURCE_DIR, TESTMIC_DIR, wait_until  # noqa: E402,F401
from mic_feed import MIC_RATE, MicFeed, read_wav, silent_mic  # noqa: E402,F401
from service_stand_ins import MockService, Request, Services, rewrite  # noqa: E402,F401
from webkit_inspector import PageSession, listed_pages  # noqa: E402

# The program's process group is read from /proc by the footprint figures' own module.
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "bench"))
import footprint  # noqa: E402

TRAY_PATH = "/org/ayatana/NotificationItem/halvoro"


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
    """One run of the real program with its own settings, cache and temporary folders under
    `home`, so that nothing of it lands in the real home or /tmp.

    `config` is the settings file's content: a dict (written as JSON), a str (written as it
    is) or None (no file). `env` adds to the environment (the mic, the services, ...).
    `own_group` starts it in a session and process group of its own, which a signal can be
    sent to as a terminal sends Ctrl+C."""

    def __init__(self, home, config=None, env=None, inspector=False, name="halvoro", own_group=False):
        self.home = home
        self.config_home = os.path.join(home, "config")
        self.cache_home = os.path.join(home, "cache")
        self.tmpdir = os.path.join(home, "tmp")
        for folder in (self.config_home, self.cache_home, self.tmpdir):
            os.makedirs(folder, exist_ok=True)
        self.own_group = own_group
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
            "XDG_CACHE_HOME": self.cache_home,
            "TMPDIR": self.tmpdir,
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
        self._ended_sockets = set()  # inspector sockets of pages whose web process ended

    def start(self):
        with open(self.stderr_path, "wb") as err:
            self.started_epoch = time.time()
            self.started = time.monotonic()
            self.proc = spawn([PROGRAM], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=err, start_new_session=self.own_group)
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
            if self.inspector_port is None:
                raise AssertionError("the program was started without the inspector")
            self._pages[path] = PageSession.open(self.inspector_port, path, timeout, stale=self._ended_sockets)
        return self._pages[path]

    def pages_end(self):
        """Call before ending the pages' web process: the sessions and every page the
        inspector lists now go with it (an ended page stays listed until it is loaded again),
        so page() then waits for the pages loaded anew."""
        for page in self._pages.values():
            page.close()
        self._pages.clear()
        listed = listed_pages(self.inspector_port)
        if listed is None:
            raise AssertionError("the inspector does not answer")
        self._ended_sockets.update(socket_ for socket_, _ in listed)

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
        return footprint.group(self.pid)

    def web_processes(self):
        """The live WebKit web processes of the program (a killed one is gone once it is a zombie)."""
        return [pid for pid in self.processes()
                if footprint.name(pid) == "WebKitWebProces" and process_state(pid) not in ("Z", "X", "?")]


def process_state(pid):
    """The state letter of a process (R, S, Z, ...), "?" when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return "?"


# ---- the tray menu over D-Bus ------------------------------------------------------------

class Tray:
    """The tray icon as a tray host sees it: the dbusmenu and the StatusNotifierItem."""

    def __init__(self, bus, name):
        self.bus = bus
        self.name = name

    @staticmethod
    def _bus(address=None):
        """The suite's session bus, or a connection to the bus at `address`."""
        if address is None or address == os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            return Gio.bus_get_sync(Gio.BusType.SESSION, None)
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    @classmethod
    def find(cls, program, timeout):
        """Waits until one of the program's bus connections serves the tray menu with items.

        The program opens more than one connection (some short-lived), so each of its unique
        names is asked in turn. The program's own session bus is asked, when it has one."""
        bus = cls._bus(program.env.get("DBUS_SESSION_BUS_ADDRESS"))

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

    def property(self, name):
        """A property of the StatusNotifierItem (Title, IconName, IconThemePath, ...)."""
        return bus_call(self.bus, self.name, TRAY_PATH, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)))[0]

    def title(self):
        return self.property("Title")


def bus_call(bus, name, path, interface, method, args, timeout_ms=5000):
    return bus.call_sync(name, path, interface, method, args, None, Gio.DBusCallFlags.NONE, timeout_ms,
                         None).unpack()



# ---- the latency of a dictation -----------------------------------------------------------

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


def figure(line):
    """Prints a measured figure of a suite, which the run reports and nothing judges."""
    print(f"figure: {line}", file=sys.stderr, flush=True)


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


def main_page_ready(status):
    """Whether the main page's status line says it is ready. Its first text is "Připraveno."
    as well; it listens for the shortcut once it adds the hint."""
    return status.startswith("Připraveno. Stiskni")


class Bench:
    """What a dictation suite sets up once for its programs: a scratch folder, the test
    microphone playing `spoken`, the services' stand-ins answering `transcript`, a compositor
    (for the overlay's transparency), the paste target and the clipboard. `upload_rate`
    paces the speech service's read of each request body (bytes a second; None: at once)."""

    def __init__(self, spoken, transcript, upload_rate=None):
        self.scratch = Scratch()
        self.mic = MicFeed(self.scratch.sub("mic"), spoken)
        self.services = Services(transcript, upload_rate=upload_rate)
        self.compositor = start_compositor()
        self.target = PasteTarget()
        self.clipboard = Clipboard()

    def start_program(self, name, config):
        """The program with the settings `config` in a folder of its own, the microphone, the
        services and the inspector, once its tray is up and its main page ready: (program, tray)."""
        program = Program(self.scratch.sub(name), config=config, env={**self.mic.env(), **self.services.env()},
                          inspector=True)
        program.start()
        try:
            tray = program.tray()
            program.page("index.html").wait_status(main_page_ready, 30, "the main page to be ready")
        except BaseException:
            program.stop()
            raise
        return program, tray

    def begin(self, clipboard_text):
        """A focused, empty target, `clipboard_text` on the clipboard and fresh stand-ins;
        gives the target's mark."""
        self.target.reset()
        self.services.reset()
        self.clipboard.set(clipboard_text)
        return self.target.mark()

    def close(self):
        self.clipboard.close()
        self.target.close()
        stop_process(self.compositor)
        self.services.close()
        self.scratch.close()


class BenchCase(unittest.TestCase):
    """One program per test class, with the settings `config`, on the suite's `bench` (a
    Bench that the suite's setUpModule sets on its base class). `clipboard_text` is what
    begin() puts on the clipboard."""
    bench = None
    config = None
    clipboard_text = ""

    @classmethod
    def setUpClass(cls):
        cls.mic, cls.services = cls.bench.mic, cls.bench.services
        cls.target, cls.clipboard = cls.bench.target, cls.bench.clipboard
        cls.program, cls.tray = cls.bench.start_program(cls.__name__, cls.config)
        cls.main = cls.program.page("index.html")

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def begin(self):
        """A focused, empty target, the earlier clipboard text and fresh stand-ins; gives the
        target's mark."""
        return self.bench.begin(self.clipboard_text)


def require_program():
    if not os.access(PROGRAM, os.X_OK):
        raise SystemExit(f"{PROGRAM} is not built (cmake --build build --target halvoro)")


def start_compositor():
    """xcompmgr for the overlay's transparency; stopped with stop_process."""
    return spawn(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

