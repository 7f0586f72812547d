#!/usr/bin/python3
"""How the real program ends and what it leaves behind: SIGTERM, SIGINT and SIGHUP end it as
"Konec" does, idle or recording (nothing sent, nothing pasted), and once a command that holds
the event loop is done; a lost display or session bus ends it with status 1 and one line
that says so; and no end, SIGKILL included, leaves litter that grows with the number of
runs. Each program has a temporary and a cache folder of its own, and a process group of its
own. Run under tests/desktop/with-display."""
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

import halvoro_desktop as hd

SPOKEN = "Tohle diktování skončí dřív, než se cokoli odešle."
TRANSCRIPT = "nikdy neodesláno"
CLIPBOARD = "Schránka před koncem"
OVERLAY = (220, 72)
SETTINGS = {"hotkey": "Alt+M", "provider": "cloud", "mode": "verbatim", "lang": "cs",
            "openai_api_key": "sk-halvoro-test", "mic_device": "", "auto_stop": False}
LOST_BUS = "Halvoro končí: ztraceno spojení se sběrnicí sezení"


def setUpModule():
    hd.require_program()
    Ending.bench = hd.Bench(SPOKEN, TRANSCRIPT)


def tearDownModule():
    Ending.bench.close()


def own_display():
    """An Xvfb of the test's own, to be stopped: (process, display name). SIGTERM ends it as
    a display server ends, its clients cut off, and leaves no lock file behind."""
    read_end, write_end = os.pipe()
    proc = hd.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        raise AssertionError("Xvfb did not start")
    return proc, f":{number}"


def own_bus(display, folder):
    """A session bus daemon of the test's own, to be killed: (process, address). Its socket
    lives in `folder`, which is also the runtime folder of the services it starts; those get
    `display` too (the accessibility bus names its socket after the display's number), so
    that none of them meets the suite's."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    env = {**os.environ, "DISPLAY": display, "XDG_RUNTIME_DIR": folder}
    proc = hd.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                     f"--address=unix:path={os.path.join(folder, 'bus')}"], env=env,
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = proc.stdout.readline().strip()
    if not address:
        raise AssertionError("dbus-daemon did not start")
    return proc, address


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def ending_lines(program):
    return [line for line in program.stderr().splitlines() if line.startswith("Halvoro končí")]


class Ending(unittest.TestCase):
    bench = None

    def start(self, name, env=None, inspector=False):
        program = hd.Program(self.bench.scratch.sub(name), config=SETTINGS,
                             env={**self.bench.mic.env(), **self.bench.services.env(), **(env or {})},
                             inspector=inspector, name=name, own_group=True).start()
        self.addCleanup(program.stop)
        return program

    def wait_end(self, program, began, how):
        """The exit status after the end began at `began`; reports how long the end took."""
        status = program.wait_exit(30)
        took = time.monotonic() - began
        self.assertIsNotNone(status, f"the program still runs 30 s after {how}")
        hd.figure(f"{how} -> exit status {status} after {took * 1000:.0f} ms")
        return status

    def assert_nothing_left(self, program):
        """No process of the program's group runs on, and its temporary folder is empty."""
        hd.wait_until(lambda: not group_alive(program.pid), 10, "the program's web processes to end")
        self.assertEqual(os.listdir(program.tmpdir), [], "the temporary folder is left empty")

    def overlay_shown(self, program):
        found = hd.window(program.pid, size=OVERLAY)
        return bool(found and found[1])

    def test_signals_and_the_tray_item_end_it_with_zero_and_nothing_left(self):
        # (how it ends, the signal's target: the program alone as a session manager sends it,
        # or its whole process group as a terminal does)
        ends = [("SIGTERM", "program"), ("SIGINT", "group"), ("SIGHUP", "group"), ("Konec", None)]
        for how, target in ends:
            for recording in (False, True):
                with self.subTest(end=how, recording=recording):
                    name = f"{how.lower()}-{'recording' if recording else 'idle'}"
                    program = self.start(name, inspector=True)
                    tray = program.tray()
                    program.page("index.html").wait_status(hd.main_page_ready, 30, "the main page to be ready")
                    if recording:
                        self.bench.begin(CLIPBOARD)
                        pressed = time.monotonic()
                        hd.press("alt+m")
                        hd.wait_until(lambda: self.overlay_shown(program), 10, "the overlay shown")
                        hd.wait_until(lambda: (self.bench.mic.last_open_before(time.monotonic()) or 0) > pressed,
                                      5, "the microphone open")
                        time.sleep(1.0)  # the recording holds speech when the end comes

                    began = time.monotonic()
                    if how == "Konec":
                        tray.click("Konec")
                    elif target == "group":
                        os.killpg(program.pid, getattr(signal, how))
                    else:
                        os.kill(program.pid, getattr(signal, how))
                    self.assertEqual(self.wait_end(program, began, f"{name}"), 0, program.stderr())
                    self.assert_nothing_left(program)
                    if recording:
                        self.assertEqual(self.bench.services.requests("/v1/audio/transcriptions"), [],
                                         "the recording is dropped, not sent")
                        self.assertEqual(self.bench.target.text(), "", "nothing is pasted")
                        self.assertEqual(self.bench.clipboard.get(), CLIPBOARD)

    def test_a_signal_during_a_command_ends_it_once_the_command_is_done(self):
        program = self.start("during-command", inspector=True)
        program.tray()
        program.page("index.html").wait_status(hd.main_page_ready, 30, "the main page to be ready")
        self.bench.begin(CLIPBOARD)
        # The speech service holds its answer until released: the stop command, which waits
        # for it, holds the event loop meanwhile.
        service = self.bench.services.openai
        answer, release = service.respond, threading.Event()
        service.respond = lambda request: (release.wait(30), answer(request))[1]
        self.addCleanup(setattr, service, "respond", answer)
        self.addCleanup(release.set)

        pressed = time.monotonic()
        hd.press("alt+m")
        hd.wait_until(lambda: self.overlay_shown(program), 10, "the overlay shown")
        hd.wait_until(lambda: (self.bench.mic.last_open_before(time.monotonic()) or 0) > pressed, 5,
                      "the microphone open")
        time.sleep(1.0)
        hd.press("alt+m")
        requests = hd.wait_until(lambda: self.bench.services.requests("/v1/audio/transcriptions"), 10,
                                 "the transcription request")
        os.kill(program.pid, signal.SIGTERM)
        time.sleep(1.0)
        self.assertIsNone(program.proc.poll(), "the signal waits for the command that holds the loop")
        self.assertIsNone(requests[0].replied)

        released = time.monotonic()
        release.set()
        self.assertEqual(self.wait_end(program, released, "SIGTERM during a request, once answered"), 0)
        self.assertIsNotNone(requests[0].replied, "the request was answered, not cut short")
        self.assert_nothing_left(program)

    def test_a_lost_display_ends_it_with_one_line_and_nothing_left(self):
        server, display = own_display()
        self.addCleanup(hd.stop_process, server)
        program = self.start("display", env={"DISPLAY": display})
        program.tray()
        hd.wait_until(program.web_processes, 30, "the pages' web process")

        began = time.monotonic()
        server.terminate()
        self.assertEqual(self.wait_end(program, began, "X server ended"), 1)
        self.assertEqual(ending_lines(program), [f"Halvoro končí: ztraceno spojení s displejem {display}"],
                         program.stderr())
        self.assert_nothing_left(program)

    def test_a_lost_session_bus_ends_it_with_one_line_and_nothing_left(self):
        server, display = own_display()
        self.addCleanup(hd.stop_process, server)
        daemon, address = own_bus(display, self.bench.scratch.sub("bus", "daemon"))
        self.addCleanup(hd.stop_process, daemon)
        program = self.start("bus", env={"DBUS_SESSION_BUS_ADDRESS": address, "DISPLAY": display})
        program.tray()
        hd.wait_until(program.web_processes, 30, "the pages' web process")

        began = time.monotonic()
        daemon.kill()
        self.assertEqual(self.wait_end(program, began, "session bus killed"), 1)
        self.assertEqual(ending_lines(program), [LOST_BUS], program.stderr())
        self.assert_nothing_left(program)

    def test_programs_killed_one_after_the_other_leave_no_more_than_one(self):
        home = self.bench.scratch.sub("killed")

        def left(program):
            found = set()
            for base in (program.tmpdir, os.path.join(program.cache_home, "Halvoro")):
                for folder, dirs, files in os.walk(base):
                    found.update(os.path.relpath(os.path.join(folder, n), home) for n in dirs + files)
            return found

        after = []
        for run in ("first", "second"):
            program = hd.Program(home, config=SETTINGS, env=self.bench.mic.env(), name=run, own_group=True).start()
            self.addCleanup(program.stop)
            tray = program.tray()
            # Tray hosts find the icon as the icon theme path and the icon name give it.
            icon = os.path.join(tray.property("IconThemePath"), tray.property("IconName") + ".png")
            self.assertTrue(os.path.isfile(icon), icon)
            began = time.monotonic()
            program.proc.kill()
            self.wait_end(program, began, f"SIGKILL ({run} program)")
            hd.wait_until(lambda: not group_alive(program.pid), 10, "the program's web processes to end")
            after.append(left(program))
        self.assertEqual(after[1], after[0])

    def test_without_a_cache_folder_the_icon_lives_in_a_temporary_folder_removed_at_the_end(self):
        home = self.bench.scratch.sub("nocache")
        not_a_folder = os.path.join(home, "cache-file")
        with open(not_a_folder, "w"):
            pass
        program = self.start("nocache", env={"XDG_CACHE_HOME": not_a_folder})
        tray = program.tray()
        icon_folder = tray.property("IconThemePath")
        self.assertEqual(os.path.dirname(icon_folder), program.tmpdir)
        self.assertTrue(os.path.isfile(os.path.join(icon_folder, tray.property("IconName") + ".png")))
        began = time.monotonic()
        program.proc.terminate()
        self.assertEqual(self.wait_end(program, began, "SIGTERM without a cache folder"), 0)
        self.assert_nothing_left(program)


if __name__ == "__main__":
    socket.setdefaulttimeout(30)
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    unittest.main(verbosity=2)
