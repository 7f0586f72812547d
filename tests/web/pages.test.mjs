// The settings page, the dictation flow and the recording overlay in real Chromium, served under
// the application's real policy, with a stand-in shell on the native side.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { closeSpares, launchBrowser, openPage } from './pages-harness.mjs';
import { startPagesServer } from './pages-server.mjs';

const HLCore = createRequire(import.meta.url)('../../src/vendor/hlcore.js');
const ARTIFACTS = fileURLToPath(new URL('../../build/artifacts/web/', import.meta.url));

const MODEL_IDS = ['tiny', 'base', 'small', 'medium', 'large-v3'];
const CONFIG = {
  hotkey: 'Alt+M',
  provider: 'local',
  mode: 'compose',
  lang: 'auto',
  whisper_model_path: null,
  openai_api_key: 'sk-test',
  elevenlabs_api_key: 'el-test',
  elevenlabs_voice_id: 'VOICE0123456789ABCDE',
  toggle_mode: false,
  dictionary: '',
  macros: '',
  mic_device: '',
  auto_stop: true,
};
// 09:07 in the browser's time zone (UTC), for the time macros.
const CLOCK = { time: new Date('2025-03-05T09:07:00Z') };

const replies = (cfg = {}, over = {}) => ({
  get_config: { ok: { ...CONFIG, ...cfg } },
  list_mics: { ok: ['Built-in Audio', 'USB Mic'] },
  list_models: { ok: MODEL_IDS },
  set_config: { ok: null },
  start_dictation: { ok: null },
  poll_recording: { ok: { rms: 0, ended: false, recording: true } },
  stop_dictation: { ok: 'ahoj' },
  compose_text: { ok: 'Ahoj.' },
  inject_text: { ok: null },
  ...over,
});

const recStatus = (hotkey = 'Alt+M', autoStop = true) =>
  autoStop ? `🔴 Nahrávám… (ztichni nebo stiskni ${hotkey})` : `🔴 Nahrávám… (stiskni ${hotkey} pro konec)`;

let browser;
let server;
before(async () => {
  [browser, server] = await Promise.all([launchBrowser(), startPagesServer()]);
});
after(async () => {
  if (browser) await closeSpares(browser);
  await browser?.close();
  await server?.close();
});

// Opens a page, runs `fn`, and fails on any policy violation or script error on the way.
async function withPage(pageName, opts, fn) {
  const p = await openPage(browser, server, pageName, opts);
  try {
    await fn(p);
    assert.deepEqual(await p.problems(), []);
  } finally {
    await p.close();
  }
}

const options = (p, sel) =>
  p.page.$$eval(`${sel} option`, (os) => os.map((o) => [o.value, o.textContent, o.selected]));
const selectedIndex = (p, sel) => p.page.$eval(sel, (s) => s.selectedIndex);
const lastArgs = async (p, cmd) => (await p.calls(cmd)).at(-1)?.args;

describe('settings page', () => {
  test('start-up fills the form from the settings, device names as text', async () => {
    const markupName = '<b>Mic</b> & "2"';
    const cfg = {
      hotkey: 'Ctrl+Shift+D',
      provider: 'cloud',
      lang: 'en',
      mode: 'email',
      auto_stop: false,
      dictionary: 'ont => ONT',
      macros: 'adresa => Dlouhá 12',
      mic_device: markupName,
      whisper_model_path: '/home/u/.config/Halvoro/models/ggml-large-v3.bin',
    };
    const r = replies(cfg, { list_mics: { ok: ['Built-in Audio', markupName] } });
    await withPage('index.html', { replies: r }, async (p) => {
      assert.equal(await p.status(), 'Připraveno. Stiskni Ctrl+Shift+D.');
      assert.deepEqual(
        (await p.calls()).map((c) => c.cmd),
        ['listen', 'get_config', 'list_mics', 'list_models'],
      );
      assert.deepEqual((await p.calls('listen'))[0].args, { event: 'toggle-dictation' });

      const form = await p.page.evaluate(() => ({
        hkLabel: document.getElementById('hkLabel').textContent,
        hotkey: document.getElementById('hotkey').value,
        provider: document.getElementById('provider').value,
        lang: document.getElementById('lang').value,
        autoStop: document.getElementById('autoStop').checked,
        dictionary: document.getElementById('dictionary').value,
        macros: document.getElementById('macros').value,
        markup: document.querySelectorAll('#mic b').length,
      }));
      assert.deepEqual(form, {
        hkLabel: 'Ctrl+Shift+D',
        hotkey: 'Ctrl+Shift+D',
        provider: 'cloud',
        lang: 'en',
        autoStop: false,
        dictionary: 'ont => ONT',
        macros: 'adresa => Dlouhá 12',
        markup: 0,
      });
      assert.deepEqual(await options(p, '#mic'), [
        ['', 'Výchozí mikrofon', false],
        ['Built-in Audio', 'Built-in Audio', false],
        [markupName, markupName, true],
      ]);
      assert.deepEqual(await options(p, '#model'), [
        ['', '— vyber model —', false],
        ...MODEL_IDS.map((id) => [id, id, id === 'large-v3']),
      ]);

      const modeButtons = () =>
        p.page.$$eval('#modes button', (bs) => bs.map((b) => [b.textContent, b.className]));
      assert.deepEqual(await modeButtons(), HLCore.MODES.map((m) => [m.label, m.id === 'email' ? 'on' : '']));
      await p.page.click('#modes button:text-is("Odrážky")');
      assert.deepEqual(await modeButtons(), HLCore.MODES.map((m) => [m.label, m.id === 'bullets' ? 'on' : '']));
      assert.equal((await p.calls()).length, 4, 'a mode click calls nothing');
      assert.equal(await p.status(), 'Připraveno. Stiskni Ctrl+Shift+D.');
    });
  });

  test('the model select shows the model named by the stored path', async () => {
    const cases = [
      [null, ''],
      ['/home/u/.config/Halvoro/models/ggml-tiny.bin', 'tiny'],
      ['C:\\Users\\u\\AppData\\Roaming\\Halvoro\\models\\ggml-large-v3.bin', 'large-v3'],
      ['/models/ggml-medium.bin/ggml-base.bin', 'medium'],
      ['/models/GGML-SMALL.BIN', ''], // the id as written, "SMALL", is no option
      ['/models/whisper-base.bin', ''],
    ];
    for (const [path, id] of cases) {
      await withPage('index.html', { replies: replies({ whisper_model_path: path }) }, async (p) => {
        await p.settle();
        assert.equal(await p.page.inputValue('#model'), id, `path ${path}`);
        assert.equal(await selectedIndex(p, '#model'), id ? MODEL_IDS.indexOf(id) + 1 : 0, `path ${path}`);
      });
    }
  });

  test('stored values that match no option are saved as empty text', async () => {
    const cfg = { mic_device: 'Unplugged Mic', provider: 'whisper', lang: 'de' };
    await withPage('index.html', { replies: replies(cfg) }, async (p) => {
      await p.settle();
      assert.equal(await selectedIndex(p, '#mic'), 0);
      assert.equal(await selectedIndex(p, '#provider'), -1);
      assert.equal(await selectedIndex(p, '#lang'), -1);
      await p.page.click('#save');
      const sent = (await lastArgs(p, 'set_config')).new;
      assert.deepEqual([sent.mic_device, sent.provider, sent.lang], ['', '', '']);
    });
  });

  test('a start-up failure stops the filling there and shows "Chyba init: "', async () => {
    const cases = [
      { over: { get_config: { err: 'boom' } }, status: 'Chyba init: boom', mics: 0, modes: 0 },
      {
        over: { list_models: { err: 'Command list_models not found' } },
        status: 'Chyba init: Command list_models not found',
        mics: 3,
        modes: HLCore.MODES.length,
      },
      // Without the listener no shortcut reaches the page: not "ready".
      { over: { listen: { err: 'not allowed' } }, status: 'Chyba init: not allowed', mics: 3, modes: 7 },
    ];
    for (const c of cases) {
      await withPage('index.html', { replies: replies({}, c.over) }, async (p) => {
        assert.equal(await p.status(), c.status);
        assert.equal(await p.page.locator('#mic option').count(), c.mics);
        assert.equal(await p.page.locator('#modes button').count(), c.modes);
        if (c.over.get_config) assert.equal(await p.count('list_mics'), 0);
      });
    }
  });

  test('save sends the whole settings with the form copied in, and reports a failure', async () => {
    await withPage('index.html', { replies: replies() }, async (p) => {
      await p.settle();
      await p.page.selectOption('#provider', 'cloud');
      await p.page.selectOption('#lang', 'cs');
      await p.page.selectOption('#mic', 'USB Mic');
      await p.page.fill('#hotkey', ' Ctrl+K ');
      await p.page.uncheck('#autoStop');
      await p.page.fill('#dictionary', 'mikrotik => MikroTik\nont => ONT');
      await p.page.fill('#macros', 'moje adresa => Dlouhá 12, Praha');
      await p.page.click('#save');
      const expected = {
        ...CONFIG,
        provider: 'cloud',
        lang: 'cs',
        mic_device: 'USB Mic',
        hotkey: ' Ctrl+K ',
        auto_stop: false,
        dictionary: 'mikrotik => MikroTik\nont => ONT',
        macros: 'moje adresa => Dlouhá 12, Praha',
      };
      assert.deepEqual(await lastArgs(p, 'set_config'), { new: expected });
      assert.equal(await p.status(), 'Uloženo. (Změnu zkratky aplikuje restart.)');
      assert.equal(await p.page.textContent('#hkLabel'), ' Ctrl+K ');

      await p.reply('set_config', { err: 'Permission denied (os error 13)' });
      await p.page.fill('#hotkey', 'Alt+J');
      await p.page.click('#save');
      assert.equal(await p.status(), 'Chyba uložení: Permission denied (os error 13)');
      assert.equal(await p.page.textContent('#hkLabel'), ' Ctrl+K ');

      await p.reply('set_config', { ok: null });
      await p.page.click('#save');
      assert.deepEqual(await lastArgs(p, 'set_config'), { new: { ...expected, hotkey: 'Alt+J' } });
      assert.equal(await p.page.textContent('#hkLabel'), 'Alt+J');
    });
  });

  test('save before the settings have loaded sends nothing', async () => {
    await withPage('index.html', { replies: replies({}, { get_config: { hold: true } }) }, async (p) => {
      await p.page.click('#save');
      assert.equal(await p.count('set_config'), 0);
      assert.match(await p.status(), /^Chyba uložení: /);
    });
  });

  test('model download: none chosen, failure, then success recorded by the next save', async () => {
    const path = '/home/u/.config/Halvoro/models/ggml-small.bin';
    await withPage('index.html', { replies: replies({ provider: 'cloud' }) }, async (p) => {
      await p.settle();
      await p.page.click('#dlModel');
      assert.equal(await p.status(), 'Vyber model k stažení.');
      assert.equal(await p.count('download_model'), 0);

      await p.page.selectOption('#model', 'small');
      await p.reply('download_model', { err: 'neznámý model: small' });
      await p.page.click('#dlModel');
      assert.equal(await p.status(), 'Stažení selhalo: neznámý model: small');
      assert.equal(await p.page.inputValue('#provider'), 'cloud');

      await p.reply('download_model', { hold: true });
      await p.page.click('#dlModel');
      assert.equal(await p.status(), 'Stahuji model „small“… (může chvíli trvat)');
      assert.deepEqual(await lastArgs(p, 'download_model'), { id: 'small' });
      await p.release('download_model', { ok: path });
      assert.equal(await p.status(), 'Model „small“ stažen a aktivní.');
      assert.equal(await p.page.inputValue('#provider'), 'local');

      await p.page.click('#save');
      const sent = (await lastArgs(p, 'set_config')).new;
      assert.deepEqual([sent.provider, sent.whisper_model_path], ['local', path]);
    });
  });
});

describe('dictation flow', () => {
  test('toggle, polls until ended, rewrite and paste; toggles while finalizing are ignored', async () => {
    const cfg = { mode: 'email', lang: 'en', dictionary: 'ont => ONT' };
    const r = replies(cfg, { poll_recording: { err: 'poll failed' }, stop_dictation: { hold: true } });
    await withPage('index.html', { replies: r, clock: CLOCK }, async (p) => {
      await p.toggle();
      assert.equal(await p.status(), recStatus());
      assert.equal(await p.count('start_dictation'), 1);

      await p.tick(200); // a failed poll is ignored
      await p.reply('poll_recording', { ok: { rms: 0.1, ended: false, recording: true } });
      await p.tick(200);
      assert.equal(await p.count('poll_recording'), 2);
      assert.equal(await p.count('stop_dictation'), 0);

      await p.reply('poll_recording', { ok: { rms: 0, ended: true, recording: true } });
      await p.reply('compose_text', { hold: true });
      await p.tick(200);
      assert.equal(await p.status(), 'Přepisuji…');
      await p.toggle();
      await p.release('stop_dictation', { ok: 'the ont is up, insert time' });
      assert.equal(await p.status(), 'Upravuji (email)…');
      assert.deepEqual(await lastArgs(p, 'compose_text'), {
        raw: 'the ONT is up, 09:07',
        system: HLCore.systemPrompt('email', 'en'),
        mode: 'email',
      });
      await p.toggle();
      await p.tick(1000);
      assert.equal(await p.count('start_dictation'), 1, 'toggles while finalizing start nothing');
      assert.equal(await p.count('poll_recording'), 3, 'the poll timer stopped at the finalize');

      await p.release('compose_text', { ok: 'Hi 👋 there' });
      assert.deepEqual(await lastArgs(p, 'inject_text'), { text: 'Hi 👋 there' });
      assert.deepEqual((await p.statuses()).slice(2), [
        recStatus(),
        'Přepisuji…',
        'Upravuji (email)…',
        'Hotovo ✅ Vloženo (11 znaků).',
      ]);

      await p.toggle();
      assert.equal(await p.count('start_dictation'), 2, 'idle again');
    });
  });

  test('a toggle while the start is pending stops, and no poll timer is left behind', async () => {
    const r = replies({ auto_stop: false, hotkey: 'Ctrl+D', mode: 'verbatim' }, { start_dictation: { hold: true } });
    await withPage('index.html', { replies: r, clock: true }, async (p) => {
      await p.toggle();
      assert.equal(await p.status(), recStatus('Ctrl+D', false));
      await p.toggle();
      assert.equal(await p.count('stop_dictation'), 1);
      await p.release('start_dictation', { ok: null });
      await p.tick(2000);
      assert.equal(await p.count('poll_recording'), 0);
      assert.deepEqual((await p.statuses()).slice(2), [
        recStatus('Ctrl+D', false),
        'Přepisuji…',
        'Hotovo ✅ Vloženo (4 znaků).',
      ]);
    });
  });

  test('toggles before the settings have loaded are ignored', async () => {
    const r = replies({}, { get_config: { hold: true } });
    await withPage('index.html', { replies: r, clock: true }, async (p) => {
      await p.toggle();
      assert.equal(await p.count('start_dictation'), 0);
      assert.equal(await p.status(), 'Připraveno.');
      await p.release('get_config', { ok: CONFIG });
      await p.toggle();
      assert.equal(await p.count('start_dictation'), 1);
      assert.equal(await p.status(), recStatus());
    });
  });

  test('verbatim and empty modes paste without a rewrite; macros follow the language', async () => {
    const cases = [
      { cfg: { mode: 'verbatim', lang: 'auto' }, transcript: 'Vlož čas, insert time', pasted: '09:07, insert time' },
      { cfg: { mode: '', lang: 'en' }, transcript: 'insert time, vlož čas', pasted: '09:07, vlož čas' },
      {
        cfg: { mode: 'verbatim', lang: 'cs', dictionary: 'mikrotik => MikroTik', macros: 'podpis => S pozdravem' },
        transcript: 'MIKROTIK podpis',
        pasted: 'MikroTik S pozdravem',
      },
    ];
    for (const c of cases) {
      const r = replies(c.cfg, { stop_dictation: { ok: c.transcript } });
      await withPage('index.html', { replies: r, clock: CLOCK }, async (p) => {
        await p.toggle();
        await p.toggle();
        assert.equal(await p.count('compose_text'), 0);
        assert.deepEqual(await lastArgs(p, 'inject_text'), { text: c.pasted });
        assert.deepEqual((await p.statuses()).slice(2), [
          recStatus(),
          'Přepisuji…',
          `Hotovo ✅ Vloženo (${c.pasted.length} znaků).`,
        ]);
      });
    }
  });

  test('every failure ends idle with its status, and a rewrite failure still pastes', async () => {
    const pasteError = { inject_text: { err: 'schránka nedostupná' } };
    const cases = [
      {
        name: 'start',
        over: { start_dictation: { err: 'žádné vstupní zařízení' } },
        toggles: 1,
        statuses: [recStatus(), 'Chyba mikrofonu: žádné vstupní zařízení'],
        pasted: [],
      },
      {
        name: 'stop',
        over: { stop_dictation: { err: 'nic se nenahrává' } },
        statuses: [recStatus(), 'Přepisuji…', 'Chyba: nic se nenahrává'],
        pasted: [],
      },
      {
        name: 'rewrite',
        cfg: { dictionary: 'ont => ONT' },
        over: { stop_dictation: { ok: 'ont běží' }, compose_text: { err: 'HTTP 401 Unauthorized' } },
        statuses: [recStatus(), 'Přepisuji…', 'Upravuji (compose)…', 'Vloženo doslova. HTTP 401 Unauthorized'],
        pasted: ['ONT běží'],
      },
      {
        name: 'rewrite and paste',
        over: { compose_text: { err: 'HTTP 500 Internal Server Error' }, ...pasteError },
        statuses: [recStatus(), 'Přepisuji…', 'Upravuji (compose)…', 'Chyba: schránka nedostupná'],
        pasted: ['ahoj'],
      },
      {
        name: 'paste',
        cfg: { mode: 'verbatim' },
        over: pasteError,
        statuses: [recStatus(), 'Přepisuji…', 'Chyba: schránka nedostupná'],
        pasted: ['ahoj'],
      },
      {
        name: 'empty transcript',
        cfg: { mode: 'verbatim' },
        over: { stop_dictation: { ok: '' } },
        statuses: [recStatus(), 'Přepisuji…', 'Hotovo ✅ Vloženo (0 znaků).'],
        pasted: [''],
      },
    ];
    for (const c of cases) {
      await withPage('index.html', { replies: replies(c.cfg, c.over), clock: true }, async (p) => {
        for (let i = 0; i < (c.toggles ?? 2); i += 1) await p.toggle();
        await p.tick(1000);
        assert.deepEqual((await p.statuses()).slice(2), c.statuses, c.name);
        assert.deepEqual((await p.calls('inject_text')).map((x) => x.args.text), c.pasted, c.name);
        if (c.toggles === 1) assert.equal(await p.count('poll_recording'), 0, 'no timer after a failed start');
        await p.toggle();
        assert.equal(await p.count('start_dictation'), 2, `${c.name}: the next toggle starts again`);
      });
    }
  });

  test('the flow follows saved settings and a clicked mode, not unsaved edits', async () => {
    await withPage('index.html', { replies: replies(), clock: true }, async (p) => {
      await p.settle();
      await p.page.fill('#hotkey', 'Ctrl+Alt+D');
      await p.page.click('#save');
      await p.page.fill('#dictionary', 'ahoj => nazdar');
      await p.page.click('#modes button:text-is("Doslova (bez AI)")');
      await p.toggle();
      assert.equal(await p.status(), recStatus('Ctrl+Alt+D'));
      await p.toggle();
      assert.equal(await p.count('compose_text'), 0);
      assert.deepEqual(await lastArgs(p, 'inject_text'), { text: 'ahoj' });
    });
  });
});

describe('recording overlay', () => {
  test('the level bar is rms × 600 per cent, limited to 0–100', async () => {
    const poll = (status) => ({ ok: { ended: false, recording: true, ...status } });
    await withPage('overlay.html', { replies: { poll_recording: poll({}) }, clock: true, viewport: { width: 220, height: 72 } }, async (p) => {
      const width = () => p.page.$eval('#lvl', (e) => e.style.width);
      const steps = [
        [poll({ rms: 0.05 }), '30%'],
        [poll({ rms: 0.2 }), '100%'],
        [poll({}), '0%'],
        [poll({ rms: 6.5 / 600 }), '7%'], // halves round up
        [{ err: 'poll failed' }, '7%'],
        [poll({ rms: -0.1 }), '0%'],
      ];
      for (const [setup_desc, expected] of steps) {
        await p.reply('poll_recording', setup_desc);
        await p.tick(120);
        assert.equal(await width(), expected, JSON.stringify(setup_desc));
      }
      const calls = await p.calls();
      assert.equal(calls.length, steps.length);
      assert.ok(calls.every((c) => c.cmd === 'poll_recording'));
    });
  });

  test('the clock counts seconds from page load; without the shell it still runs', async () => {
    await withPage('overlay.html', { noShell: true, clock: true, viewport: { width: 220, height: 72 } }, async (p) => {
      const clock = () => p.page.textContent('#t');
      assert.equal(await clock(), '0:00');
      await p.tick(7_000);
      assert.equal(await clock(), '0:07');
      await p.tick(53_000);
      assert.equal(await clock(), '1:00');
      await p.tick(3_540_000);
      assert.equal(await clock(), '60:00');
    });
  });
});

describe('policy', () => {
  test('the pages run under the real policy, which still blocks inline style attributes', async () => {
    const p = await openPage(browser, server, 'index.html', { replies: replies() });
    try {
      await p.settle();
      assert.deepEqual(await p.problems(), []);
      await p.page.evaluate(() => document.body.setAttribute('style', 'color: red'));
      await p.settle();
      assert.ok((await p.problems()).some((x) => x.includes('style-src')), 'the policy is enforced');
    } finally {
      await p.close();
    }
  });
});

describe('screenshots', () => {
  test('settings page and overlay', async () => {
    await mkdir(ARTIFACTS, { recursive: true });
    const cfg = { mic_device: 'USB Mic', whisper_model_path: '/m/ggml-base.bin', dictionary: 'ont => ONT' };
    await withPage('index.html', { replies: replies(cfg) }, async (p) => {
      await p.settle();
      await p.page.screenshot({ path: `${ARTIFACTS}settings.png` });
      await p.page.screenshot({ path: `${ARTIFACTS}settings-full.png`, fullPage: true });
    });
    const r = { poll_recording: { ok: { rms: 0.09, ended: false, recording: true } } };
    await withPage('overlay.html', { replies: r, viewport: { width: 220, height: 72 } }, async (p) => {
      await p.page.evaluate(() => {
        document.documentElement.style.background = '#20242b';
      });
      await p.page.waitForFunction(() => document.getElementById('lvl').style.width === '54%');
      await p.page.waitForTimeout(300); // let the width transition finish
      await p.page.screenshot({ path: `${ARTIFACTS}overlay.png` });
    });
  });
});
