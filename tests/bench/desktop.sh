#!/usr/bin/env bash
# Whole-program figures of build/halvoro under Xvfb: start-up, CPU and memory at rest in the
# tray beside the reference program (build/bin/desktop_reference, the toolkit's own floor),
# end of speech to pasted text beside its floor, the poll_recording round trip, and the program's
# memory when a reply or an invoke message is JSON nested past any use. Reports figures,
# never fails on them; builds nothing (run after the build). The idle window is
# HALVORO_BENCH_IDLE_SECONDS (default 60); HALVORO_BUILD_DIR picks another build folder.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${HALVORO_BUILD_DIR:-$root/build}
if [ ! -x "$build/halvoro" ] || [ ! -d "$build/testmic" ]; then
  echo "desktop: $build/halvoro or $build/testmic is not built; nothing measured"
  exit 0
fi
export HALVORO_SOURCE_DIR=$root HALVORO_BUILD_DIR=$build HALVORO_PROGRAM=$build/halvoro \
  HALVORO_TESTMIC_DIR=$build/testmic PYTHONDONTWRITEBYTECODE=1
export HALVORO_BENCH_IDLE_SECONDS=${HALVORO_BENCH_IDLE_SECONDS:-60}
# The session bus's own chatter is no figure.
timeout 600 tests/desktop/with-display /usr/bin/python3 tests/desktop/bench_desktop.py 2>&1 |
  grep -v -e '^dbus-daemon' -e '^SpiRegistry daemon' -e '^X connection to .* broken'
