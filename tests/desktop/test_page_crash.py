#!/usr/bin/python3
"""The pages' web process killed under the real program: a recording going on is discarded
(nothing sent, nothing pasted, the overlay hidden), the pages come back and the next press
starts a new dictation; two kills 0.5 s apart still leave the program with its pages and a
dictation that pastes. The page's status line is read through WebKit's remote inspector.
Run under tests/desktop/with-display.
"""
import os
import signal
import socket
import time
import unittest

import halvoro_desktop as hd

SPOKEN = "Ahoj, tohle je diktování po pádu stránky, které chvíli trvá."
KEY = "sk-halvoro-test"
TRANSCRIPT = "  nový diktát po pádu stránky.\n"
TEXT = "nový diktát po pádu stránky."
CLIPBOARD = "Původní schránka ✂ 2"
OVERLAY = (220, 72)


def setUpModule():
    hd.require_program()
    PageCrash.bench = hd.Bench(SPOKEN, TRANSCRIPT)


def tearDownModule():
    PageCrash.bench.close()


def settings(**changes):
    base = {"hotkey": "Alt+M", "provider": "cloud", "mode": "verbatim", "lang": "cs", "openai_api_key": KEY,
            "mic_device": "", "auto_stop": True}
    base.update(changes)
    return base


class PageCrash(hd.BenchCase):
    config = settings()
    clipboard_text = CLIPBOARD

    def overlay_shown(self):
        found = hd.window(self.program.pid, size=OVERLAY)
        return bool(found and found[1])

    def kill_web_process(self, gone=()):
        """Kills the program's one web process that is none of `gone`; gives its pid."""
        found = hd.wait_until(lambda: [p for p in self.program.web_processes() if p not in gone], 10,
                              "the program's web process")
        self.assertEqual(len(found), 1, "both pages share one web process")
        self.program.pages_end()
        os.kill(found[0], signal.SIGKILL)
        return found[0]

    def main_page_back(self, timeout):
        """Waits for the main page loaded again to be ready; gives the moment it was seen so."""
        deadline = time.monotonic() + timeout
        page = self.program.page("index.html", timeout)
        page.wait_status(hd.main_page_ready, max(0.1, deadline - time.monotonic()), "the main page loaded again")
        return time.monotonic()

    def assert_nothing_sent_or_pasted(self, mark):
        self.assertEqual(self.services.requests("/v1/audio/transcriptions"), [])
        self.assertEqual(self.target.text(), "")
        self.assertNotIn("ctrl v", self.target.keys(mark))
        self.assertEqual(self.clipboard.get(), CLIPBOARD)

    def finish(self, mark):
        """Waits for the pasted text and the clipboard put back."""
        self.target.wait_text(TEXT, mark, 30)
        hd.wait_until(lambda: self.clipboard.get() == CLIPBOARD, 5, "the earlier clipboard text back")
        self.assertEqual(self.target.text(), TEXT, "one paste, nothing else typed")

    def recorded_seconds(self):
        """The length of the one transcription request's recording, after checking that it is
        the fed speech."""
        requests = self.services.requests("/v1/audio/transcriptions")
        self.assertEqual(len(requests), 1)
        _, _, wav = requests[0].form()["file"]
        channels, rate, _, _, samples = hd.read_wav(wav)
        self.assertEqual((channels, rate), (1, 16000))
        self.assertIsNotNone(self.mic.align(samples), "the recording is the fed speech")
        return len(samples) / rate


class CrashWhileRecording(PageCrash):
    config = settings(auto_stop=False)

    def test_the_recording_is_discarded_and_the_next_press_starts_a_new_one(self):
        mark = self.begin()
        hd.press("alt+m")
        hd.wait_until(self.overlay_shown, 10, "the overlay shown")
        hd.wait_until(lambda: self.mic.last_open_before(time.monotonic()), 5, "the microphone open")
        time.sleep(1.5)  # the recording holds speech when the pages end

        crashed = time.monotonic()
        self.kill_web_process()
        hd.wait_until(lambda: not self.overlay_shown(), 10, "the overlay hidden")
        self.main_page_back(15)
        self.assert_nothing_sent_or_pasted(mark)

        # One press starts a new recording (a new stream of the microphone), the next one pastes.
        hd.press("alt+m")
        hd.wait_until(self.overlay_shown, 10, "the overlay shown again")
        hd.wait_until(lambda: (self.mic.last_open_before(time.monotonic()) or 0) > crashed, 5,
                      "the microphone opened anew")
        self.assertEqual(self.services.requests("/v1/audio/transcriptions"), [], "the first press sent nothing")
        self.assertEqual(self.target.text(), "", "the first press pasted nothing")
        time.sleep(1.5)
        hd.press("alt+m")
        self.finish(mark)
        stopped = time.monotonic()
        self.assertLess(self.recorded_seconds(), stopped - crashed,
                        "the recording holds only what came after the crash")
        self.assertFalse(self.overlay_shown(), "the overlay is hidden once the recording stops")
        self.program.page("index.html").wait_status(lambda s: s == f"Hotovo ✅ Vloženo ({len(TEXT)} znaků).", 5,
                                                    "the completion status")


class TwoQuickCrashes(PageCrash):
    def test_the_pages_come_back_and_a_dictation_pastes(self):
        first = self.kill_web_process()
        first_kill = time.monotonic()
        # The pages load again at once; their new process ends 0.5 s after the first one, and
        # not before it runs the main page: WebKit's launcher aborts the whole program when a
        # web process ends before it has handed over its pid, which a busy machine can delay.
        hd.wait_until(lambda: [p for p in self.program.web_processes() if p != first], 10,
                      "the web process after the first crash")
        self.program.page("index.html", 10)
        time.sleep(max(0.0, first_kill + 0.5 - time.monotonic()))
        second_kill = time.monotonic()
        self.kill_web_process(gone=(first,))
        back = self.main_page_back(15)
        hd.figure(f"second crash {(second_kill - first_kill) * 1000:.0f} ms after the first -> main page ready "
               f"{(back - second_kill) * 1000:.0f} ms (goal <= 15000 ms)")
        # One end of the shared process counts once, whichever pages report it.
        reloads = [line for line in self.program.stderr().splitlines() if line.startswith("shell: the pages load")]
        self.assertEqual(reloads, ["shell: the pages load again at once", "shell: the pages load again in 2000 ms"])

        mark = self.begin()
        hd.press("alt+m")
        hd.wait_until(self.overlay_shown, 10, "the overlay shown")
        self.finish(mark)
        self.recorded_seconds()
        self.assertFalse(self.overlay_shown(), "the overlay is hidden once the recording stops")


if __name__ == "__main__":
    socket.setdefaulttimeout(30)
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    unittest.main(verbosity=2)
