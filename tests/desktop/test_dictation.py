#!/usr/bin/python3
"""The whole dictation with the real program: Alt+M (or the tray item) records the test
microphone playing synthesized speech, the loopback speech service transcribes it, the
dictionary and a macro apply, the loopback chat service rewrites the text, and the result
is pasted into a focused GTK window with the earlier clipboard text put back. The page's
status line is read through WebKit's remote inspector. Run under tests/desktop/with-display.
"""
import os
import socket
import sys
import time
import unittest

import halvoro_desktop as hd

# Long enough that the second press, after a few screenshots, still comes while the speech
# goes on when the machine is busy.
SPOKEN = "Ahoj, tohle je zkouška diktování, která chvíli trvá, aby bylo dost času."
KEY = "sk-halvoro-test"
# The stand-in's transcript, with the blanks around it that the program trims.
TRANSCRIPT = "  nastav mikrotik a pošli moje adresa.\n"
DICTIONARY = "mikrotik => MikroTik"
MACROS = "moje adresa => Dlouhá 12, Praha"
PROCESSED = "nastav MikroTik a pošli Dlouhá 12, Praha."
CLIPBOARD = "Původní schránka ✂ 1"
OVERLAY = (220, 72)
LEVEL_FILL = (0x9D, 0x8B, 0xFF)
HEADER = (0x6D, 0x4A, 0xFF)
COMPOSE_PROMPT = "Jsi editor diktovaného textu."

env = {}


def setUpModule():
    hd.require_program()
    scratch = hd.Scratch()
    env["scratch"] = scratch
    env["mic"] = hd.MicFeed(scratch.sub("mic"), SPOKEN)
    env["services"] = hd.Services(TRANSCRIPT)
    env["compositor"] = hd.start_compositor()
    env["target"] = hd.PasteTarget()
    env["clipboard"] = hd.Clipboard()


def tearDownModule():
    env["clipboard"].close()
    env["target"].close()
    hd.stop_process(env["compositor"])
    env["services"].close()
    env["scratch"].close()


def settings(**changes):
    base = {"hotkey": "Alt+M", "provider": "cloud", "mode": "compose", "lang": "cs", "openai_api_key": KEY,
            "dictionary": DICTIONARY, "macros": MACROS, "mic_device": "", "auto_stop": True}
    base.update(changes)
    return base


def utf16_length(text):
    return len(text.encode("utf-16-le")) // 2


class Dictation(unittest.TestCase):
    """One program per class, with the settings of `config`."""
    config = settings()

    @classmethod
    def setUpClass(cls):
        cls.mic, cls.services = env["mic"], env["services"]
        cls.target, cls.clipboard = env["target"], env["clipboard"]
        cls.program = hd.Program(env["scratch"].sub(cls.__name__), config=cls.config,
                                 env={**cls.mic.env(), **cls.services.env()}, inspector=True)
        cls.program.start()
        try:
            cls.tray = cls.program.tray()
            cls.main = cls.program.page("index.html")
            # The page listens for the shortcut once it says it is ready.
            cls.main.wait_status(lambda s: s.startswith("Připraveno."), 30, "the main page to be ready")
        except BaseException:
            cls.program.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def begin(self):
        """A focused, empty target, the earlier clipboard text and fresh stand-ins."""
        self.target.reset()
        self.services.reset()
        self.clipboard.set(CLIPBOARD)
        return self.target.mark()

    def overlay(self):
        return hd.window(self.program.pid, size=OVERLAY)

    def finish(self, mark, expected, timeout=30):
        """Waits for the pasted text and the clipboard put back; returns the receipt time."""
        pasted = self.target.wait_text(expected, mark, timeout)
        hd.wait_until(lambda: self.clipboard.get() == CLIPBOARD, 5, "the earlier clipboard text back")
        keys = self.target.keys(mark)
        self.assertIn("ctrl v", keys, "the paste reaches the target as Ctrl+V with no Alt still held")
        self.assertEqual(self.target.text(), expected, "one paste, nothing else typed")
        return pasted

    def recorded_speech(self):
        """Checks the one transcription request; gives it with the recording's feed offset
        and length (16 kHz samples)."""
        requests = self.services.requests("/v1/audio/transcriptions")
        self.assertEqual(len(requests), 1)
        request = requests[0]
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.headers.get("Authorization"), f"Bearer {KEY}")
        form = request.form()
        self.assertEqual(form.get("model"), (None, None, b"whisper-1"))
        filename, content_type, wav = form["file"]
        self.assertEqual((filename, content_type), ("audio.wav", "audio/wav"))
        channels, rate, bits, tag, samples = hd.read_wav(wav)
        self.assertEqual((channels, rate, bits, tag), (1, 16000, 16, 1))
        offset = self.mic.align(samples)
        self.assertIsNotNone(offset, "the recording is every third sample of the fed speech, within one step")
        return request, offset, len(samples)

    def rewrite_request(self, text):
        requests = self.services.requests("/v1/chat/completions")
        self.assertEqual(len(requests), 1)
        request = requests[0]
        self.assertEqual(request.headers.get("Authorization"), f"Bearer {KEY}")
        body = request.json()
        self.assertEqual((body["model"], body["temperature"]), ("gpt-4o-mini", 0.2))
        roles = [m["role"] for m in body["messages"]]
        self.assertEqual(roles, ["system", "user"])
        system, user = (m["content"] for m in body["messages"])
        self.assertTrue(system.startswith(COMPOSE_PROMPT), system)
        self.assertIn("Text je v češtině; odpověz česky.", system)
        self.assertEqual(user, text, "the dictionary and the macro apply before the rewrite")
        return request

    def assert_no_other_services(self):
        self.assertEqual(self.services.elevenlabs.taken() + self.services.models.taken(), [])


class ComposeDictation(Dictation):
    def test_1_shortcut_runs_the_whole_road(self):
        mark = self.begin()
        hd.press("alt+m")
        hd.wait_until(lambda: (w := self.overlay()) and w[1], 10, "the overlay shown")
        pasted = self.finish(mark, hd.rewrite(PROCESSED))
        transcription, offset, recorded = self.recorded_speech()
        chat = self.rewrite_request(PROCESSED)
        self.assert_no_other_services()
        self.assertGreater(self.mic.seconds(offset + 3 * recorded), self.mic.seconds(self.mic.speech_end) + 1.1,
                           "the silence rule ended the recording after the speech")
        self.assertFalse(self.overlay()[1], "the overlay is hidden once the recording stops")
        self.main.wait_status(lambda s: s == f"Hotovo ✅ Vloženo ({utf16_length(hd.rewrite(PROCESSED))} znaků).", 5,
                              "the completion status")
        hd.figure(hd.format_latency(hd.latency(self.mic, offset, recorded, transcription, chat, pasted)))

    def test_2_second_press_stops_before_the_silence_does(self):
        mark = self.begin()
        pressed = time.monotonic()
        hd.press("alt+m")
        _, _, x, y, width, height = hd.wait_until(lambda: (w := self.overlay()) and w[1] and w, 10,
                                                  "the overlay shown")
        opened = hd.wait_until(lambda: self.mic.last_open_before(time.monotonic()) or None, 5, "the microphone open")
        self.assertGreater(opened, pressed)
        speech = (self.mic.seconds(self.mic.speech_start), self.mic.seconds(self.mic.speech_end))

        def at_feed(seconds):
            time.sleep(max(0.0, opened + seconds - time.monotonic()))

        # One shot in the leading silence, then a few while the speech comes in (a single one
        # could fall into a pause between words); the fullest bar is kept.
        overlay = (x, y, width, height)
        at_feed(min(0.6, speech[0] - 0.2))
        quiet = hd.screenshot("overlay-silence.png")
        quiet_fill = hd.count_colour(quiet, overlay, LEVEL_FILL)
        loud_fill = 0
        for n, moment in enumerate((0.4, 0.7, 1.0)):
            # A screenshot can take most of a second on a busy machine: keep room for the press.
            if speech[0] + moment > speech[1] - 0.8 or time.monotonic() - opened > speech[1] - 2.0:
                break
            at_feed(speech[0] + moment)
            shot = hd.screenshot(f"overlay-speech-{n}.png")
            fill = hd.count_colour(shot, overlay, LEVEL_FILL)
            if fill > loud_fill:
                loud_fill = fill
                os.replace(shot, os.path.join(hd.ARTIFACTS, "overlay-recording.png"))
            else:
                os.remove(shot)
        self.assertLess(time.monotonic() - opened, speech[1] - 0.3, "the stop comes while the speech goes on")
        hd.press("alt+m")
        self.finish(mark, hd.rewrite(PROCESSED))
        _, offset, recorded = self.recorded_speech()
        self.assertLess(offset + 3 * recorded, self.mic.speech_end, "the recording ended before the speech did")
        self.assertFalse(self.overlay()[1], "the overlay is hidden once the recording stops")
        self.assertGreater(loud_fill, 20, "the level bar fills while speech comes in")
        self.assertLess(quiet_fill, loud_fill, "the level bar moves with the level")
        print(f"screenshots: {quiet} (bar {quiet_fill} px), {hd.ARTIFACTS}/overlay-recording.png (bar {loud_fill} px)",
              file=sys.stderr)

    def test_3_rewrite_failure_pastes_the_text_as_it_stood(self):
        self.services.chat_status = 500
        self.addCleanup(setattr, self.services, "chat_status", 200)
        mark = self.begin()
        hd.press("alt+m")
        self.finish(mark, PROCESSED)
        self.rewrite_request(PROCESSED)
        self.main.wait_status(lambda s: s == "Vloženo doslova. OpenAI compose 500 Internal Server Error", 5,
                              "the rewrite failure status")

    def test_3b_rewrite_reply_that_is_not_utf8_pastes_the_text_as_it_stood(self):
        # One byte that is no UTF-8 in the reply: the rewrite fails with a readable error that
        # reaches the page as a rejection, and the dictation is pasted as it stood.
        self.services.chat_body = (b'{"choices":[{"index":0,"message":{"role":"assistant","content":"Upraveno '
                                   b'\xff"}}]}')
        self.addCleanup(setattr, self.services, "chat_body", None)
        mark = self.begin()
        hd.press("alt+m")
        self.finish(mark, PROCESSED)
        self.rewrite_request(PROCESSED)
        # The byte arrives as U+FFFD in the error text (the earlier test left a status of this kind).
        self.main.wait_status(lambda s: s.startswith("Vloženo doslova. ") and "\ufffd" in s, 5,
                              "the rewrite failure status")

    def test_4_tray_items_toggle_settings_and_quit(self):
        mark = self.begin()
        self.tray.click("Diktovat (Alt+M)")
        self.finish(mark, hd.rewrite(PROCESSED))
        self.recorded_speech()
        self.main.wait_status(lambda s: s.startswith("Hotovo ✅"), 5, "the completion status")

        self.tray.click("Nastavení")
        wid, _, x, y, width, height = hd.wait_until(
            lambda: (w := hd.window(self.program.pid, name="Halvoro", size=(420, 560))) and w[1] and w, 10,
            "the main window shown")

        def painted():
            shot = hd.screenshot("settings-after-dictation.png")
            return shot if hd.count_colour(shot, (x, y, width, 60), HEADER, 8) > 5000 else None

        shot = hd.wait_until(painted, 10, "the settings page drawn", interval=0.2)
        self.assertEqual(self.main.evaluate("document.visibilityState"), "visible")
        # The status line sits below the fold of the 560 px window; a second shot shows it.
        self.main.evaluate("document.getElementById('status').scrollIntoView(false)")
        time.sleep(0.3)
        status_shot = hd.screenshot("settings-status-after-dictation.png")
        print(f"screenshots: {shot}, {status_shot}", file=sys.stderr)

        self.tray.click("Konec")
        self.assertEqual(self.program.wait_exit(15), 0)


class VerbatimDictation(Dictation):
    config = settings(mode="verbatim")

    def test_verbatim_pastes_without_a_rewrite(self):
        mark = self.begin()
        hd.press("alt+m")
        pasted = self.finish(mark, PROCESSED)
        transcription, offset, recorded = self.recorded_speech()
        self.assertEqual(self.services.requests("/v1/chat/completions"), [])
        self.assert_no_other_services()
        self.main.wait_status(lambda s: s == f"Hotovo ✅ Vloženo ({utf16_length(PROCESSED)} znaků).", 5,
                              "the completion status")
        hd.figure(hd.format_latency(hd.latency(self.mic, offset, recorded, transcription, None, pasted)))

    def test_transcription_reply_that_is_not_utf8_is_an_error_and_nothing_is_pasted(self):
        self.services.transcription_body = b'{"text":"nastav \xff mikrotik"}'
        self.addCleanup(setattr, self.services, "transcription_body", None)
        mark = self.begin()
        hd.press("alt+m")
        # A rejection with the byte as U+FFFD, not a resolved nothing that reads as 0 characters pasted.
        self.main.wait_status(lambda s: s.startswith("Chyba: ") and "\ufffd" in s, 30, "the transcription error")
        self.recorded_speech()
        self.assertEqual(self.services.requests("/v1/chat/completions"), [])
        self.assertEqual(self.target.text(), "")
        self.assertNotIn("ctrl v", self.target.keys(mark))
        self.assertEqual(self.clipboard.get(), CLIPBOARD)


class MissingKey(Dictation):
    config = settings(openai_api_key="")

    def test_missing_key_is_reported_and_nothing_is_sent_or_pasted(self):
        mark = self.begin()
        hd.press("alt+m")
        hd.wait_until(lambda: (w := self.overlay()) and w[1], 10, "the overlay shown")
        self.main.wait_status(lambda s: s == "Chyba: chybí OpenAI klíč (Nastavení)", 20, "the missing key status")
        self.assertEqual(self.services.openai.taken(), [])
        self.assert_no_other_services()
        self.assertFalse(self.overlay()[1])
        self.assertEqual(self.target.text(), "")
        self.assertNotIn("ctrl v", self.target.keys(mark))
        self.assertEqual(self.clipboard.get(), CLIPBOARD)


if __name__ == "__main__":
    socket.setdefaulttimeout(30)
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    unittest.main(verbosity=2)
