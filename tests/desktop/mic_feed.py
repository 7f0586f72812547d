"""The test microphone of the desktop suites: the ALSA device of the test plugins
(app/tests/testmic/testmic-config) playing a raw 48 kHz mono S16 file in real time, fed
with synthesized speech (MicFeed) or silence (silent_mic); and read_wav for the recordings
that the program sends.
"""
import array
import ctypes
import ctypes.util
import os
import struct
import subprocess
import sys
import threading
import time

from desktop_base import SOURCE_DIR, TESTMIC_DIR

MIC_RATE = 48000


def s16_samples(data):
    """The samples of little-endian signed 16-bit PCM bytes."""
    samples = array.array("h")
    samples.frombytes(data)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def _device(raw, config):
    """Writes the ALSA configuration `config` of a microphone that plays the file `raw`;
    gives the environment that makes the program use it."""
    subprocess.run([os.path.join(SOURCE_DIR, "app/tests/testmic/testmic-config"), raw, "S16_LE", str(MIC_RATE), "1",
                    config, TESTMIC_DIR], check=True)
    return {"ALSA_CONFIG_PATH": config}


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
        with open(self.raw, "rb") as f:
            self.samples = s16_samples(f.read())
        loud = [i for i, s in enumerate(self.samples) if abs(s) >= self.SPEECH_LEVEL]
        self.speech_start, self.speech_end = loud[0], loud[-1] + 1
        self.config = os.path.join(folder, "mic.conf")
        self._env = _device(self.raw, self.config)
        self.opens = []
        self._lock = threading.Lock()
        self._watch()

    def env(self):
        return dict(self._env)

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
    return _device(raw, config)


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
            samples = s16_samples(body[:len(body) // 2 * 2])
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise AssertionError("the WAV file has no fmt or data chunk")
    return (*fmt, samples)

