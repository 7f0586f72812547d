#!/usr/bin/python3
"""Whole-program figures of the real program under Xvfb; they are printed, never judged.

- start-up: from the spawn to the tray menu on D-Bus, and to each page's load event (the
  pages' own navigation timing, read through WebKit's remote inspector);
- at rest: the program in the tray and the reference program (tests/bench/reference.cpp: the
  toolkit alone doing what the pages ask at rest) side by side over the same
  HALVORO_BENCH_IDLE_SECONDS (default 60): CPU and memory of each process and of the whole
  process group (tests/bench/footprint.py), and the ratios program / reference;
- dictation: from the end of speech to the text in the target, split into its stages, beside
  the floor that the program's own timings give;
- the page -> native -> page round trip of poll_recording, timed inside the main page;
- JSON nested past any use: the peak and the later memory of the program's own process
  (not the WebKit processes) beside its resting figure, when a transcription reply or a chat
  reply is 16 MiB of "[" and when the main page posts an invoke message of 8 MiB of "[".

Run by tests/bench/desktop.sh under tests/desktop/with-display.
"""
import os
import select
import statistics
import subprocess
import sys
import time

import halvoro_desktop as hd
from halvoro_desktop import footprint

IDLE_SECONDS = float(os.environ.get("HALVORO_BENCH_IDLE_SECONDS", "60"))
STARTS = int(os.environ.get("HALVORO_BENCH_STARTS", "3"))
DICTATIONS = int(os.environ.get("HALVORO_BENCH_DICTATIONS", "3"))
REFERENCE = os.path.join(hd.BUILD_DIR, "bin", "desktop_reference")
GOAL_CPU, GOAL_MEMORY, GOAL_LATENCY = 1.1, 1.05, 1.05

# The floor of "end of speech -> text in target", from the program's own timings: the silence
# the auto-stop waits for (kSilenceTime), the level window it judges (kAutoStopWindow samples at
# the device's rate, here the test microphone's), and on average half a period of the page's
# recording poll (app.js) and of the capture thread's loop (kLoopPeriod).
SILENCE_RULE, LEVEL_WINDOW_SAMPLES, PAGE_POLL, CAPTURE_LOOP = 1.2, 4000, 0.2, 0.05
LATENCY_FLOOR = SILENCE_RULE + LEVEL_WINDOW_SAMPLES / hd.MIC_RATE + PAGE_POLL / 2 + CAPTURE_LOOP / 2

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


def ratio(program, reference, goal=None):
    if program is None or reference is None or reference <= 0:
        return "     -"
    return f"{program / reference:6.2f}" + (f"  (goal <= {goal:.2f})" if goal else "")


def figure(value, digits):
    return f"{value:9.{digits}f}" if value is not None else "        -"


def rest(scratch, mic):
    """The program and the reference at rest, side by side in the same window of time."""
    program = hd.Program(scratch.sub("rest"), env=mic).start()
    reference = None
    try:
        program.tray()
        if os.access(REFERENCE, os.X_OK):
            reference = hd.spawn([REFERENCE], env=program.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
            if not select.select([reference.stdout], [], [], 30)[0] or reference.stdout.readline().strip() != "ready":
                say("the reference program did not load its pages; the program is measured alone")
                hd.stop_process(reference)
                reference = None
            reference_ready = time.monotonic()
        # The pages load and settle (the first seconds also fill caches); then the window.
        time.sleep(5)
        runs = [footprint.Rest("program", program.pid)]
        if reference is not None:
            runs.append(footprint.Rest("reference", reference.pid))
        now = time.monotonic()
        for run in runs:
            run.begin(now)
        time.sleep(IDLE_SECONDS)
        now = time.monotonic()
        for run in runs:
            run.end(now)
    finally:
        program.stop()
        answered = None
        if reference is not None:
            reference.terminate()
            reference_lived = time.monotonic() - reference_ready
            try:
                answered = int(reference.communicate(timeout=10)[0].split()[-1])
            except (subprocess.TimeoutExpired, ValueError, IndexError):
                reference.kill()

    ours, floor = runs[0], runs[1] if len(runs) > 1 else None
    kinds = [k for k in footprint.KINDS if ours.count(k) or (floor and floor.count(k))]

    def row(label, value, digits, of=None, goal=None):
        mine, theirs = value(ours, of), value(floor, of) if floor else None
        return f"{label:<22}{figure(mine, digits)}{figure(theirs, digits)}   {ratio(mine, theirs, goal)}"

    def name(of):
        counts = f"{ours.count(of)}" + (f"|{floor.count(of)}" if floor else "")
        return f"  {of} ({counts})"

    say(f"at rest over {ours.elapsed:.0f} s, side by side:  program  reference   program / reference")
    say("CPU, % of one core")
    for of in kinds:
        say(row(name(of), footprint.Rest.cpu, 2, of))
    say(row("  total", footprint.Rest.cpu, 2, None, GOAL_CPU))
    say("memory, MiB, every physical page counted once")
    for of in kinds:
        say(row(name(of), footprint.Rest.mib, 1, of))
    say(row("  total", footprint.Rest.mib, 1, None, GOAL_MEMORY))
    say(row("  (PSS, total)", footprint.Rest.pss_mib, 1))
    for run in runs:
        busiest = ", ".join(f"{k}/{t} {c:.2f}" for k, t, c in run.busiest_threads())
        say(f"busiest threads of the {run.label}, % of one core: {busiest}")
    if floor is None and not os.access(REFERENCE, os.X_OK):
        say(f"no reference: {REFERENCE} is not built")
    elif answered is not None:
        say(f"the reference's page was answered {answered / reference_lived:.1f} times a second "
            f"(every 120 ms: {1 / 0.12:.1f})")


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
            say(f"{label}: {spread(values)}")
        if runs:
            measured = statistics.median(run["total"] for run in runs)
            say(f"  floor {ms(LATENCY_FLOOR)}: silence rule {ms(SILENCE_RULE)} + level window "
                f"{ms(LEVEL_WINDOW_SAMPLES / hd.MIC_RATE)} ({LEVEL_WINDOW_SAMPLES} samples at {hd.MIC_RATE} Hz) "
                f"+ half the page's poll {ms(PAGE_POLL / 2)} + half the capture loop {ms(CAPTURE_LOOP / 2)}; "
                f"measured / floor {measured / LATENCY_FLOOR:.2f} (goal <= {GOAL_LATENCY:.2f})")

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


# A reply as large as the program takes, every byte one level deeper; and a message from
# a page's own script straight to the bridge, with the promise's outcome as its value.
DEEP_REPLY = b"[" * (16 << 20)
DEEP_INVOKE = """window.webkit.messageHandlers.shell.postMessage("[".repeat(8 << 20))
  .then(() => "answered", (e) => "rejected: " + String((e && e.message) || e).slice(0, 120))"""
SETTLE_SECONDS = 5


def status_mib(pid, field):
    """A memory line of /proc/<pid>/status (VmRSS, VmHWM) in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return None


def reset_peak(pid):
    """Sets the process's VmHWM to its present RSS (clear_refs, Linux 4.0)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def deep_json(scratch):
    """Each case in a program of its own, so that what one holds afterwards is not the next
    one's resting figure."""
    mic = hd.MicFeed(scratch.sub("deep-speech"), "Ahoj, tohle je zkouška.")
    services = hd.Services(TRANSCRIPT)
    target = hd.PasteTarget()

    def dictate(main, status):
        target.reset()
        services.reset()
        hd.press("alt+m")
        return main.wait_status(status, 120, "the dictation's end")

    cases = (
        ("transcription reply of 16 MiB of '['", "transcription_body",
         lambda main: dictate(main, lambda s: s.startswith("Chyba: "))),
        ("chat reply of 16 MiB of '[' (mode compose)", "chat_body",
         lambda main: dictate(main, lambda s: s.startswith("Vloženo doslova. "))),
        ("invoke message of 8 MiB of '[' from the main page", None, lambda main: main.evaluate(DEEP_INVOKE)),
    )
    say(f"JSON nested past any use, the program's own process (VmRSS at rest, VmHWM, VmRSS {SETTLE_SECONDS} s "
        "later; goal: peak under 400 MiB, later within 20 MiB of rest):")
    try:
        for n, (label, body, run) in enumerate(cases):
            program = hd.Program(scratch.sub(f"deep{n}"), config=SETTINGS, env={**mic.env(), **services.env()},
                                 inspector=True).start()
            try:
                program.tray()
                main = program.page("index.html")
                main.wait_status(lambda s: s.startswith("Připraveno."), 30, "the main page to be ready")
                time.sleep(SETTLE_SECONDS)
                resting = status_mib(program.pid, "VmRSS")
                reset_peak(program.pid)
                if body:
                    setattr(services, body, DEEP_REPLY)
                try:
                    outcome = run(main)
                finally:
                    if body:
                        setattr(services, body, None)
                peak = status_mib(program.pid, "VmHWM")
                time.sleep(SETTLE_SECONDS)
                later = status_mib(program.pid, "VmRSS")
            finally:
                program.stop()
            say(f"  {label}: at rest {resting:.0f} MiB, peak {peak:.0f} MiB, {SETTLE_SECONDS} s later {later:.0f} MiB "
                f"({later - resting:+.0f} MiB); the page saw {outcome[:150]!r}")
    finally:
        target.close()
        services.close()


def main():
    hd.require_program()
    scratch = hd.Scratch("halvoro-bench-")
    try:
        mic = hd.silent_mic(scratch.sub("mic"))
        start_up(scratch, mic)
        rest(scratch, mic)
        dictation(scratch)
        deep_json(scratch)
    finally:
        scratch.close()


if __name__ == "__main__":
    sys.exit(main())
