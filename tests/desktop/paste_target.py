#!/usr/bin/python3
"""A paste target for desktop tests: a small GTK window whose multi-line text entry holds
the keyboard focus, run as a process of its own (GTK bindings: Debian's /usr/bin/python3).

    /usr/bin/python3 tests/desktop/paste_target.py [--title TITLE] [--output FILE]

It writes one line per event to standard output, flushed at once:

    ready                    the window is shown and its entry has the keyboard focus
    key MODIFIERS NAME       a key press reached the entry: MODIFIERS are the held ones
                             joined by "+" (ctrl, alt, shift, super) or "-" for none; NAME
                             is the GDK key name ("v", "Return", ...)
    text JSON                the entry's whole text (a JSON string) after each change

and reads commands from standard input, one a line:

    text                     answer with a "text" line
    clear                    empty the entry (answered by a "text" line)
    focus                    take the keyboard focus again (answered by "ready")
    quit                     (or the end of input) write the text to --output, if given,
                             and exit with status 0

The window focuses itself, so it works without a window manager (bare Xvfb).
"""
import argparse
import json
import os
import sys

# The simple input method: no input-method daemon may delay or swallow keys.
os.environ["GTK_IM_MODULE"] = "gtk-im-context-simple"
os.environ.setdefault("NO_AT_BRIDGE", "1")

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

MODIFIERS = (
    (Gdk.ModifierType.CONTROL_MASK, "ctrl"),
    (Gdk.ModifierType.MOD1_MASK, "alt"),
    (Gdk.ModifierType.SHIFT_MASK, "shift"),
    (Gdk.ModifierType.SUPER_MASK | Gdk.ModifierType.MOD4_MASK, "super"),
)


def say(*parts):
    sys.stdout.write(" ".join(parts) + "\n")
    sys.stdout.flush()


class PasteTarget:
    def __init__(self, title, output):
        self.output = output
        self.pending = b""
        self.want_ready = True
        self.window = Gtk.Window(title=title)
        self.window.set_default_size(480, 240)
        self.window.connect("delete-event", lambda *_: self.quit())
        self.view = Gtk.TextView()
        self.buffer = self.view.get_buffer()
        self.buffer.connect("changed", lambda *_: self.report_text())
        self.view.connect("key-press-event", self.on_key)
        self.view.connect("focus-in-event", self.on_focus)
        self.window.add(self.view)
        self.window.connect("map-event", lambda *_: self.take_focus())
        self.window.show_all()
        self.view.grab_focus()
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.on_command)

    def text(self):
        start, end = self.buffer.get_bounds()
        return self.buffer.get_text(start, end, True)

    def report_text(self):
        say("text", json.dumps(self.text(), ensure_ascii=False))

    def take_focus(self):
        self.want_ready = True
        gdk_window = self.window.get_window()
        if gdk_window is not None:
            gdk_window.focus(Gdk.CURRENT_TIME)
        self.view.grab_focus()
        GLib.idle_add(self.check_ready)
        return False

    def check_ready(self):
        if self.want_ready and self.window.has_toplevel_focus() and self.view.has_focus():
            self.want_ready = False
            say("ready")
        return False

    def on_focus(self, *_):
        GLib.idle_add(self.check_ready)
        return False

    def on_key(self, _view, event):
        state = event.get_state()
        held = [name for mask, name in MODIFIERS if state & mask]
        say("key", "+".join(held) or "-", Gdk.keyval_name(event.keyval) or str(event.keyval))
        return False

    def on_command(self, source, condition):
        # Read from the descriptor itself: a buffered readline would keep a second command
        # that came in the same read, and the watch would not fire for it.
        chunk = os.read(sys.stdin.fileno(), 4096) if condition & GLib.IO_IN else b""
        if not chunk:
            self.quit()
            return False
        *lines, self.pending = (self.pending + chunk).split(b"\n")
        for line in lines:
            command = line.decode("utf-8", "replace").strip()
            if command == "text":
                self.report_text()
            elif command == "clear":
                self.buffer.set_text("")
            elif command == "focus":
                self.take_focus()
            elif command == "quit":
                self.quit()
                return False
        return True

    def quit(self):
        if self.output:
            with open(self.output, "w", encoding="utf-8") as out:
                out.write(self.text())
        Gtk.main_quit()
        return True


def main():
    parser = argparse.ArgumentParser(description="A focused text entry for paste tests.")
    parser.add_argument("--title", default="Halvoro paste target")
    parser.add_argument("--output")
    args = parser.parse_args()
    PasteTarget(args.title, args.output)
    Gtk.main()


if __name__ == "__main__":
    main()
