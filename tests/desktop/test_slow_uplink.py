#!/usr/bin/python3
"""Long dictations over a slow uplink with the real program: Alt+M records the test
microphone, a second Alt+M stops it, and the loopback speech service reads the upload
slowly but steadily through a small receive buffer of its own (nothing else tuned, so the
program's kernel takes the whole WAV at once): 20 s (about 640 KB) at 16 KiB/s, and 10 s
(about 320 KB) at 8 KiB/s, each upload some 40 s long. The text is still pasted into the
focused window. Run under tests/desktop/with-display.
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


def wav_bytes(recording):
    """The WAV of `recording` seconds: 16 kHz mono 16-bit with its 44-byte head."""
    return 44 + int(recording * 16000) * 2


def setUpModule():
    hd.require_program()
    SlowUplink.bench = hd.Bench(SPOKEN, TRANSCRIPT, upload_rate=16 * 1024)


def tearDownModule():
    SlowUplink.bench.close()


class SlowUplink(hd.BenchCase):
    config = {"hotkey": "Alt+M", "provider": "cloud", "mode": "verbatim", "lang": "cs", "openai_api_key": KEY,
              "dictionary": "", "macros": "", "mic_device": "", "auto_stop": False}
    clipboard_text = CLIPBOARD

    def test_20_s_dictation_over_16_kib_s_is_pasted(self):
        self.dictate(recording=20.0, uplink=16 * 1024)

    def test_10_s_dictation_over_8_kib_s_is_pasted(self):
        self.dictate(recording=10.0, uplink=8 * 1024)

    def dictate(self, recording, uplink):
        """Records `recording` seconds and checks that the text is pasted while the service
        reads the upload at `uplink` bytes a second."""
        self.services.openai.upload_rate = uplink
        mark = self.begin()

        pressed = time.monotonic()
        hd.press("alt+m")
        opened = hd.wait_until(lambda: (t := self.mic.last_open_before(time.monotonic())) and t > pressed and t,
                               10, "the microphone open")
        time.sleep(max(0.0, opened + recording - time.monotonic()))
        stopped = time.monotonic()
        hd.press("alt+m")

        def settled():
            """The text pasted, or the upload's end (whole or cut) a few seconds old without it."""
            if self.target.text() == PASTED:
                return True
            ended = [r.received for r in self.services.requests("/v1/audio/transcriptions")]
            return bool(ended) and time.monotonic() - ended[0] > 3

        # The upload takes about 40 s: a time-out of the whole exchange would cut it at 30 s,
        # and a wait that counted what the kernel took rather than what the service read would
        # cut it even though it keeps moving. The page is read only afterwards: the request
        # holds the program's main loop, which serves the inspector too.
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
        # a few tenths of a second of its length.
        self.assertGreaterEqual(len(wav), wav_bytes(recording) - 3200)
        self.assertLessEqual(len(wav), wav_bytes(recording) + 32000)
        upload = request.received - request.arrived
        body = int(request.headers["Content-Length"])
        self.assertGreater(upload, 0.9 * body / uplink, "the stand-in paced the upload")
        self.assertGreater(upload, 30, "the upload lasted past a whole window")

        hd.figure(f"{len(samples) / 16000:.1f} s dictation ({len(wav) / 1000:.0f} KB WAV) over a "
                  f"{uplink // 1024} KiB/s uplink pasted: first press -> text in target {pasted - pressed:.1f} s, "
                  f"second press -> text in target {pasted - stopped:.1f} s (upload {upload:.1f} s at "
                  f"{body / upload / 1024:.1f} KiB/s, reply -> text in target {pasted - request.replied:.2f} s)")


if __name__ == "__main__":
    socket.setdefaulttimeout(30)
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    unittest.main(verbosity=2)
