// Browser side of the page tests: one shared Chromium, and per test a fresh page with a
// stand-in `window.__SHELL__` that records every invoke and answers as the test says.
import { chromium } from 'playwright-core';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Playwright starts Chromium on a new, empty profile of its own.
export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
}

// Runs in the page before its own scripts. Replies: command → { ok: value } | { err: text } |
// { hold: true } (kept until the test releases it); an unknown command rejects like the shell.
function stubShell(opts) {
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const stub = { calls: [], replies: opts.replies ?? {}, held: [], listeners: new Map(), problems: [], statuses: [] };
  const answer = (setup_desc, resolve, reject) => ('err' in setup_desc ? reject(setup_desc.err) : resolve(copy(setup_desc.ok)));
  stub.release = (cmd, setup_desc) => {
    const i = stub.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [held] = stub.held.splice(i, 1);
    answer(setup_desc, held.resolve, held.reject);
  };
  stub.fire = (name) => {
    for (const handler of stub.listeners.get(name) ?? []) handler({ event: name, payload: null });
  };
  stub.count = (cmd) => stub.calls.filter((c) => c.cmd === cmd).length;
  document.addEventListener(
    'securitypolicyviolation',
    (e) => stub.problems.push(`CSP ${e.violatedDirective}: ${e.blockedURI} ${e.sample}`),
    true,
  );
  // Every text the status line takes, in order (setting textContent adds a new text node).
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.target.id !== 'status') continue;
      for (const node of r.addedNodes) if (node.nodeType === Node.TEXT_NODE) stub.statuses.push(node.data);
    }
  }).observe(document, { childList: true, subtree: true });
  window.__stub = stub;
  if (opts.noShell) return;
  window.__SHELL__ = {
    invoke(cmd, args) {
      stub.calls.push({ cmd, args: copy(args) });
      return new Promise((resolve, reject) => {
        const setup_desc = stub.replies[cmd];
        if (!setup_desc) reject(`Command ${cmd} not found`);
        else if (setup_desc.hold) stub.held.push({ cmd, resolve, reject });
        else answer(setup_desc, resolve, reject);
      });
    },
    event: {
      listen(name, handler) {
        stub.calls.push({ cmd: 'listen', args: { event: name } });
        if (stub.replies.listen?.err) return Promise.reject(stub.replies.listen.err);
        const list = stub.listeners.get(name) ?? [];
        list.push(handler);
        stub.listeners.set(name, list);
        return Promise.resolve(() => list.splice(list.indexOf(handler), 1));
      },
    },
  };
}

// A new context costs a renderer start (most of a page open), so the next one is made while a
// test runs.
const spare = new WeakMap();
function freshPage(browser, viewport) {
  const make = async () => {
    const context = await browser.newContext({ viewport, timezoneId: 'UTC', locale: 'cs-CZ' });
    return { context, page: await context.newPage() };
  };
  const key = JSON.stringify(viewport);
  const pool = spare.get(browser) ?? new Map();
  spare.set(browser, pool);
  const ready = pool.get(key) ?? make();
  pool.set(key, make());
  return ready;
}

export async function closeSpares(browser) {
  for (const ready of spare.get(browser)?.values() ?? []) await (await ready).context.close();
  spare.delete(browser);
}

// Opens `pageName` with the stand-in shell. `clock`: Playwright's fake clock, paused, so timers
// fire only on `tick` (true, or { time } to start from). Returns the page and helpers bound to it.
export async function openPage(browser, server, pageName, opts = {}) {
  const { context, page } = await freshPage(browser, opts.viewport ?? { width: 420, height: 560 });
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(stubShell, { replies: opts.replies, noShell: opts.noShell });
  if (opts.clock) {
    const start = new Date(opts.clock.time ?? Date.now());
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  await page.goto(server.url(pageName));

  // Lets every pending promise chain of the page run to its next real wait.
  const settle = () => page.evaluate(async () => {
    for (let i = 0; i < 50; i += 1) await null;
  });
  const h = {
    page,
    settle,
    status: async () => {
      await settle();
      return page.evaluate(() => document.getElementById('status').textContent);
    },
    statuses: async () => {
      await settle();
      return page.evaluate(() => window.__stub.statuses);
    },
    calls: async (cmd) => {
      await settle();
      return page.evaluate((c) => window.__stub.calls.filter((x) => !c || x.cmd === c), cmd);
    },
    count: async (cmd) => {
      await settle();
      return page.evaluate((c) => window.__stub.count(c), cmd);
    },
    reply: (cmd, setup_desc) => page.evaluate(([c, s]) => { window.__stub.replies[c] = s; }, [cmd, setup_desc]),
    release: async (cmd, setup_desc) => {
      await page.evaluate(([c, s]) => window.__stub.release(c, s), [cmd, setup_desc]);
      await settle();
    },
    toggle: async () => {
      await page.evaluate(() => window.__stub.fire('toggle-dictation'));
      await settle();
    },
    tick: async (ms) => {
      await page.clock.runFor(ms);
      await settle();
    },
    // Every CSP violation, console error and uncaught error seen so far.
    problems: async () => [...problems, ...(await page.evaluate(() => window.__stub.problems))],
    close: () => context.close(),
  };
  return h;
}
