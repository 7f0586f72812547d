#!/usr/bin/python3
"""A long dictation over a slow uplink with the real program: Alt+M records the test
microphone for 20 s, a second Alt+M stops it, and the loopback speech service reads the
upload (a WAV of about 640 KB) at 16 KiB/s, so the upload alone takes some 40 s. The text is
still pasted into the focused window. Run under tests/desktop/with-display.
"""
import os
import socket
import time
import unittest

import halvoro_desktop as hd

SPOKEN = "Dlouhé diktování po pomalé lince."
KEY = "sk-halvoro-test"
TRANSCRIPT = "  dlouhé diktování po pomalé lince.\n"
PASTED = "dlouhé diktování po pomalé lince."
CLIPBOARD = "Původní schránka ✂ 2"
UPLINK = 16 * 1024  # bytes a second
RECORDING = 20.0  # seconds
WAV_BYTES = 44 + int(RECORDING * 16000) * 2  # 16 kHz mono 16-bit with its 44-byte head


def setUpModule():
    hd.require_program()
    SlowUplink.bench = hd.Bench(SPOKEN, TRANSCRIPT, upload_rate=UPLINK)


def tearDownModule():
    SlowUplink.bench.close()


class SlowUplink(hd.BenchCase):
    config = {"hotkey": "Alt+M", "provider": "cloud", "mode": "verbatim", "lang": "cs", "openai_api_key": KEY,
              "dictionary": "", "macros": "", "mic_device": "", "auto_stop": False}
    clipboard_text = CLIPBOARD

    def test_long_dictation_over_a_slow_uplink_is_pasted(self):
        mark = self.begin()

        pressed = time.monotonic()
        hd.press("alt+m")
        opened = hd.wait_until(lambda: (t := self.mic.last_open_before(time.monotonic())) and t > pressed and t,
                               10, "the microphone open")
        time.sleep(max(0.0, opened + RECORDING - time.monotonic()))
        stopped = time.monotonic()
        hd.press("alt+m")

        def settled():
            """The text pasted, or the upload's end (whole or cut) a few seconds old without it."""
            if self.target.text() == PASTED:
                return True
            ended = [r.received for r in self.services.requests("/v1/audio/transcriptions")]
            return bool(ended) and time.monotonic() - ended[0] > 3

        # The upload takes about 40 s; the old whole-exchange time-out cut it at 30 s. The
        # page is read only afterwards: the request holds the program's main loop, which
        # serves the inspector too.
        hd.wait_until(settled, 150, "the text pasted or the upload ended", interval=0.2)
        if self.target.text() != PASTED:
            self.fail(f"the dictation was lost; the status line reads {self.main.status()!r}")
        pasted = self.target.wait_text(PASTED, mark, 1)
        hd.wait_until(lambda: self.clipboard.get() == CLIPBOARD, 5, "the earlier clipboard text back")
        self.assertIn("ctrl v", self.target.keys(mark))
        self.main.wait_status(lambda s: s.startswith("Hotovo ✅"), 5, "the completion status")

        requests = self.services.requests("/v1/audio/transcriptions")
        self.assertEqual(len(requests), 1)
        request = requests[0]
        _, _, wav = request.form()["file"]
        channels, rate, bits, _, samples = hd.read_wav(wav)
        self.assertEqual((channels, rate, bits), (1, 16000, 16))
        # The recording runs from the stream's start to the second press, which comes within
        # a few tenths of a second of the 20 s.
        self.assertGreaterEqual(len(wav), WAV_BYTES - 3200)
        self.assertLessEqual(len(wav), WAV_BYTES + 32000)
        upload = request.received - request.arrived
        body = int(request.headers["Content-Length"])
        self.assertGreater(upload, 0.9 * body / UPLINK, "the stand-in paced the upload")
        self.assertGreater(upload, 30, "the upload lasted past the old whole-exchange bound")

        hd.figure(f"{len(samples) / 16000:.1f} s dictation ({len(wav) / 1000:.0f} KB WAV) over a "
                  f"{UPLINK // 1024} KiB/s uplink pasted: first press -> text in target {pasted - pressed:.1f} s, "
                  f"second press -> text in target {pasted - stopped:.1f} s (upload {upload:.1f} s at "
                  f"{body / upload / 1024:.1f} KiB/s, reply -> text in target {pasted - request.replied:.2f} s)")


if __name__ == "__main__":
    socket.setdefaulttimeout(30)
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    unittest.main(verbosity=2)
