#!/usr/bin/python3
"""Whole-program figures of the real program under Xvfb; they are printed, never judged.

- start-up: from the spawn to the tray menu on D-Bus, and to each page's load event (the
  pages' own navigation timing, read through WebKit's remote inspector);
- idle: CPU of the UI process and its WebKit processes over HALVORO_BENCH_IDLE_SECONDS
  (default 60) in the tray, and their memory, from /proc;
- dictation: from the end of speech to the text in the target, split into its stages;
- the page -> native -> page round trip of poll_recording, timed inside the main page.

Run by tests/bench/desktop.sh under tests/desktop/with-display.
"""
import os
import statistics
import sys
import time

import halvoro_desktop as hd

IDLE_SECONDS = float(os.environ.get("HALVORO_BENCH_IDLE_SECONDS", "60"))
STARTS = int(os.environ.get("HALVORO_BENCH_STARTS", "3"))
DICTATIONS = int(os.environ.get("HALVORO_BENCH_DICTATIONS", "3"))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

SETTINGS = {"hotkey": "Alt+M", "provider": "cloud", "mode": "compose", "lang": "cs", "openai_api_key": "sk-bench",
            "dictionary": "mikrotik => MikroTik", "macros": "moje adresa => Dlouhá 12, Praha", "auto_stop": True}
TRANSCRIPT = "nastav mikrotik a pošli moje adresa."
PROCESSED = "nastav MikroTik a pošli Dlouhá 12, Praha."

# Round trips of poll_recording, timed with the page's clock; the answers are kept apart from
# the timing so that nothing but the invoke is measured.
ROUND_TRIPS = """(async (n) => {
  const times = [];
  const began = performance.now();
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await window.__SHELL__.invoke('poll_recording', {});
    times.push(performance.now() - t);
  }
  return { total: performance.now() - began, times };
})(%d)"""


def say(line):
    print(f"desktop: {line}", flush=True)


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def spread(values, unit=ms):
    values = sorted(values)
    return f"median {unit(statistics.median(values))} (min {unit(values[0])}, max {unit(values[-1])}, n={len(values)})"


def start_up(scratch, mic):
    tray_ready, main_loaded, overlay_loaded = [], [], []
    for n in range(STARTS):
        program = hd.Program(scratch.sub(f"start{n}"), env=mic, inspector=True).start()
        try:
            program.tray()
            tray_ready.append(time.monotonic() - program.started)
            for page, into in (("index.html", main_loaded), ("overlay.html", overlay_loaded)):
                session = program.page(page)
                loaded = hd.wait_until(lambda: session.evaluate("performance.timing.loadEventEnd"), 30,
                                       f"{page} loaded")
                into.append(loaded / 1000 - program.started_epoch)
        finally:
            program.stop()
    say(f"start-up to tray menu on D-Bus: {spread(tray_ready)}")
    say(f"start-up to main page loaded: {spread(main_loaded)}")
    say(f"start-up to overlay page loaded: {spread(overlay_loaded)} (both pages: {spread(list(map(max, main_loaded, overlay_loaded)))})")


def idle(scratch, mic):
    program = hd.Program(scratch.sub("idle"), env=mic).start()
    try:
        program.tray()
        # The pages load and settle (the first seconds also fill caches); then the window.
        time.sleep(5)
        pids = program.processes()
        names = {pid: hd.process_name(pid) for pid in pids}
        before = {pid: hd.cpu_ticks(pid) for pid in pids}
        began = time.monotonic()
        time.sleep(IDLE_SECONDS)
        elapsed = time.monotonic() - began
        used = {pid: hd.cpu_ticks(pid) - before[pid] for pid in pids}
        memory = {pid: hd.memory_kib(pid) for pid in pids}
    finally:
        program.stop()

    def share(group):
        return sum(used[pid] for pid in group) / CLOCK_TICKS / elapsed * 100

    ui = [program.pid]
    web = [pid for pid in pids if names[pid].startswith("WebKitWebProces")]
    network = [pid for pid in pids if names[pid].startswith("WebKitNetworkPr")]
    counted = ui + web
    say(f"idle CPU over {elapsed:.0f} s, UI + {len(web)} web processes: {share(counted):.2f} % of one core "
        f"(goal <= 0.5 %; UI {share(ui):.2f} %, web {share(web):.2f} %; network process {share(network):.2f} %; "
        f"tick {1000 / CLOCK_TICKS:.0f} ms)")
    def mb(group, kind):
        return sum(memory[pid][kind] for pid in group) / 1024

    say(f"memory, UI + web processes: RSS {mb(counted, 0):.0f} MB (goal <= 150 MB), PSS {mb(counted, 1):.0f} MB, "
        f"private {mb(counted, 2):.0f} MB (UI RSS {mb(ui, 0):.0f} MB; network process RSS {mb(network, 0):.0f} MB; "
        "RSS counts the shared WebKit and Mesa libraries once per process)")


def dictation(scratch):
    mic = hd.MicFeed(scratch.sub("speech"), "Ahoj, tohle je zkouška diktování.")
    services = hd.Services(TRANSCRIPT)
    target = hd.PasteTarget()
    program = hd.Program(scratch.sub("dictation"), config=SETTINGS, env={**mic.env(), **services.env()},
                         inspector=True).start()
    try:
        program.tray()
        main = program.page("index.html")
        main.wait_status(lambda s: s.startswith("Připraveno."), 30, "the main page to be ready")
        runs = []
        for _ in range(DICTATIONS):
            target.reset()
            services.reset()
            mark = target.mark()
            hd.press("alt+m")
            pasted = target.wait_text(hd.rewrite(PROCESSED), mark, 30)
            transcription = services.requests("/v1/audio/transcriptions")[0]
            chat = services.requests("/v1/chat/completions")[0]
            samples = hd.read_wav(transcription.form()["file"][2])[4]
            offset = mic.align(samples)
            if offset is None:
                say("dictation: the recording does not match the feed; no latency figure")
                continue
            runs.append(hd.latency(mic, offset, len(samples), transcription, chat, pasted))
            main.wait_status(lambda s: s.startswith("Hotovo"), 10, "the completion status")
        for name in runs[0] if runs else []:
            values = [run[name] for run in runs]
            label = "end of speech -> text in target" if name == "total" else f"  {name}"
            goal = " (goal <= 1450 ms: the 1.2 s silence rule + 250 ms)" if name == "total" else ""
            say(f"{label}: {spread(values)}{goal}")

        quiet = main.evaluate(ROUND_TRIPS % 200)
        target.reset()
        mark = target.mark()
        hd.press("alt+m")
        time.sleep(mic.seconds(mic.speech_start))
        busy = main.evaluate(ROUND_TRIPS % 100)
        target.wait_text(hd.rewrite(PROCESSED), mark, 30)
        for label, run in (("no recording", quiet), ("while recording", busy)):
            times = sorted(run["times"])
            say(f"poll_recording page -> native -> page, {label}: mean {run['total'] / len(times):.3f} ms, "
                f"median {statistics.median(times):.1f} ms, p95 {times[int(len(times) * 0.95) - 1]:.1f} ms "
                f"(n={len(times)} in a row; single calls at the page clock's 1 ms resolution)")
        say("not measured: the overlay's own poll rate and round trips (nothing outside the page shows them)")
    finally:
        program.stop()
        target.close()
        services.close()


def main():
    hd.require_program()
    scratch = hd.Scratch("halvoro-bench-")
    try:
        mic = hd.silent_mic(scratch.sub("mic"))
        start_up(scratch, mic)
        idle(scratch, mic)
        dictation(scratch)
    finally:
        scratch.close()


if __name__ == "__main__":
    sys.exit(main())
