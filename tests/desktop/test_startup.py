#!/usr/bin/python3
"""Start-up of the real program: the tray menu and tooltip over D-Bus, no settings written,
the autostart entry, shortcut registration failures, a second instance, quit, the settings
window, and no display. Run under tests/desktop/with-display."""
import os
import re
import socket
import unittest

import halvoro_desktop as hd

LABELS = ["Diktovat (Alt+M)", "Nastavení", "Konec"]
TOOLTIP = "Halvoro — Alt+M pro diktování"
SHORTCUT_LINE = re.compile(r"^nelze registrovat zkratku (.*?): (.+)$")


def shortcut_lines(program):
    return [line for line in program.stderr().splitlines() if line.startswith("nelze registrovat zkratku")]


class StartUp(unittest.TestCase):
    def setUp(self):
        self.scratch = hd.Scratch()
        self.addCleanup(self.scratch.close)
        self.mic = hd.silent_mic(self.scratch.sub("mic"))

    def start(self, config=None, home=None, name="halvoro"):
        program = hd.Program(home or self.scratch.sub(name), config=config, env=self.mic, name=name).start()
        self.addCleanup(program.stop)
        return program

    def quit(self, program, tray):
        tray.click("Konec")
        self.assertEqual(program.wait_exit(15), 0, "quit from the tray ends the program with status 0")

    def assert_tray(self, tray):
        self.assertEqual(tray.labels(), LABELS)
        self.assertTrue(all(enabled for _, _, enabled in tray.items()))
        self.assertEqual(tray.title(), TOOLTIP)

    def test_first_start_writes_no_settings_and_puts_the_autostart_entry_back(self):
        program = self.start()
        tray = program.tray()
        self.assert_tray(tray)
        self.assertEqual(shortcut_lines(program), [])
        entry = os.path.join(program.config_home, "autostart", "halvoro.desktop")
        hd.wait_until(lambda: os.path.exists(entry), 5, "the autostart entry")
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("[Desktop Entry]", text)
        self.assertIn("Type=Application", text.splitlines())
        self.assertIn("Name=Halvoro", text.splitlines())
        exec_line = [line for line in text.splitlines() if line.startswith("Exec=")]
        self.assertEqual(len(exec_line), 1, text)
        self.assertIn(os.path.realpath(hd.PROGRAM), exec_line[0])
        self.quit(program, tray)
        self.assertFalse(os.path.exists(os.path.join(program.config_home, "Halvoro")),
                         "loading the defaults creates neither the settings file nor its folder")

        os.remove(entry)
        again = self.start(home=program.home, name="again")
        again_tray = again.tray()
        hd.wait_until(lambda: os.path.exists(entry), 5, "the autostart entry written again")
        self.quit(again, again_tray)
        self.assertFalse(os.path.exists(os.path.join(program.config_home, "Halvoro")))

    def test_settings_file_and_shortcut_registration(self):
        # (settings file text, the registration failure it gives or None)
        cases = [
            ('{"hotkey": "Ctrl+Nope"}', "Ctrl+Nope"),
            ('{"hotkey": ""}', ""),
            ('{"hotkey": "Ctrl+Alt+K"}', None),  # another combination: the tray texts stay
            ('{"hotkey": "Ctrl+Nope"', None),  # invalid JSON: the defaults, silently
            ('{"hotkey": "Ctrl+Nope"} x', None),  # something after the value: the defaults
        ]
        for text, failing in cases:
            with self.subTest(settings=text):
                home = self.scratch.sub(f"case{cases.index((text, failing))}")
                program = self.start(config=text, home=home)
                tray = program.tray()
                self.assert_tray(tray)
                lines = shortcut_lines(program)
                if failing is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, program.stderr())
                    match = SHORTCUT_LINE.match(lines[0])
                    self.assertIsNotNone(match, lines[0])
                    self.assertEqual(match.group(1), failing)
                self.quit(program, tray)
                with open(os.path.join(program.config_home, "Halvoro", "config.json"), encoding="utf-8") as f:
                    self.assertEqual(f.read(), text, "start-up never rewrites the settings file")

    def test_second_instance_cannot_take_the_shortcut_and_still_shows_its_tray(self):
        first = self.start(name="first")
        first_tray = first.tray()
        second = self.start(home=first.home, name="second")
        second_tray = second.tray()
        self.assertNotEqual(first_tray.name, second_tray.name)
        self.assert_tray(second_tray)
        lines = shortcut_lines(second)
        self.assertEqual(len(lines), 1, "the second instance reports the shortcut that the first holds; "
                         f"its standard error: {second.stderr()!r}")
        match = SHORTCUT_LINE.match(lines[0])
        self.assertIsNotNone(match, lines[0])
        self.assertEqual(match.group(1), "Alt+M")
        self.assertEqual(shortcut_lines(first), [])
        self.quit(second, second_tray)
        self.quit(first, first_tray)

    def test_settings_item_shows_and_focuses_the_main_window(self):
        program = self.start()
        tray = program.tray()
        main = hd.window(program.pid, name="Halvoro", size=(420, 560))
        self.assertFalse(main and main[1], "the main window is hidden at start-up")
        overlay = hd.window(program.pid, size=(220, 72))
        self.assertFalse(overlay and overlay[1], "the overlay is hidden at start-up")

        tray.click("Nastavení")
        wid, mapped, x, y, width, height = hd.wait_until(
            lambda: (w := hd.window(program.pid, name="Halvoro", size=(420, 560))) and w[1] and w, 10,
            "the main window mapped")
        self.assertEqual((width, height), (420, 560))
        self.assertLessEqual(abs(x + width / 2 - 640), 2, "centred on the 1280 px screen")
        self.assertLessEqual(abs(y + height / 2 - 400), 40, "centred on the 800 px screen")
        hd.wait_until(lambda: hd.focused_window() == wid, 5, "the main window to take the focus")
        overlay = hd.window(program.pid, size=(220, 72))
        self.assertFalse(overlay and overlay[1], "the overlay stays hidden")
        self.quit(program, tray)

    def test_no_display_is_fatal(self):
        number = next(n for n in range(4711, 4811) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        for display in (None, f":{number}"):
            with self.subTest(display=display):
                home = self.scratch.sub(f"nodisplay{number if display else ''}")
                program = hd.Program(home, env=self.mic)
                if display is None:
                    program.env.pop("DISPLAY", None)
                else:
                    program.env["DISPLAY"] = display
                program.start()
                self.addCleanup(program.stop)
                self.assertEqual(program.wait_exit(20), 101)
                lines = program.stderr().splitlines()
                fatal = [line for line in lines if line.startswith("Halvoro se nepodařilo spustit: ")]
                self.assertEqual(len(fatal), 1, lines)
                self.assertGreater(len(fatal[0]), len("Halvoro se nepodařilo spustit: "))
                self.assertFalse(os.path.exists(os.path.join(program.config_home, "Halvoro")))


if __name__ == "__main__":
    hd.require_program()
    socket.setdefaulttimeout(30)
    unittest.main(verbosity=2)
