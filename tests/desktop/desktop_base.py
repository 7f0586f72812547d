"""Where the desktop harness finds the program and its build, and wait_until: what every
part of the harness (halvoro_desktop, webkit_inspector, mic_feed) needs.

Locations come from the environment that CTest sets (HALVORO_PROGRAM, HALVORO_SOURCE_DIR,
HALVORO_BUILD_DIR, HALVORO_TESTMIC_DIR) and default to build/ of this checkout.
"""
import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("HALVORO_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get("HALVORO_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
PROGRAM = os.environ.get("HALVORO_PROGRAM") or os.path.join(BUILD_DIR, "halvoro")
TESTMIC_DIR = os.environ.get("HALVORO_TESTMIC_DIR") or os.path.join(BUILD_DIR, "testmic")
ARTIFACTS = os.path.join(BUILD_DIR, "artifacts", "desktop")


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
