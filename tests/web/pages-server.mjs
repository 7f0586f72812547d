// Serves src/ on loopback the way the shell serves its embedded pages: CR LF line ends, the
// application's policy with the script hashes and a fresh style nonce, the nonce placeholder
// in the page replaced.
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const SRC = path.join(ROOT, 'src');
const NONCE_PLACEHOLDER = '__SHELL_STYLE_NONCE__';
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

const toLf = (text) => text.replace(/\r\n/g, '\n');
const toCrLf = (text) => toLf(text).replace(/\n/g, '\r\n');
const hashSource = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

async function readSrc(rel) {
  return readFile(path.join(SRC, rel), 'utf8');
}

// The policy the shell sends with `page`: the configured text, style-src with the nonce, and
// script-src admitting the page scripts by hash (the overlay's inline script too).
export async function pagePolicy(page, nonce) {
  const shellJson = JSON.parse(await readFile(path.join(ROOT, 'app', 'shell.json'), 'utf8'));
  const scripts = [await readSrc('app.js'), await readSrc('vendor/hlcore.js')].map((t) => hashSource(toLf(t)));
  if (page === '/overlay.html') {
    const inline = /<script>([\s\S]*?)<\/script>/.exec(toLf(await readSrc('overlay.html')));
    if (inline) scripts.push(hashSource(inline[1]));
  }
  const directives = shellJson.app.security.csp
    .split(';')
    .map((d) => d.trim())
    .filter(Boolean)
    .map((d) => (d.startsWith('style-src ') ? `${d} 'nonce-${nonce}'` : d));
  directives.push(`script-src 'self' ${scripts.join(' ')}`);
  return directives.join('; ');
}

export async function startPagesServer() {
  const server = http.createServer(async (req, res) => {
    const rel = path.posix.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const type = TYPES[path.extname(rel)];
    let text;
    try {
      if (!type || rel.includes('..')) throw new Error('not served');
      text = toCrLf(await readSrc(rel.slice(1)));
    } catch {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (rel.endsWith('.html')) {
      const nonce = randomBytes(16).toString('base64');
      headers['Content-Security-Policy'] = await pagePolicy(rel, nonce);
      text = text.replaceAll(NONCE_PLACEHOLDER, nonce);
    }
    res.writeHead(200, headers).end(text);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: (page) => `http://127.0.0.1:${port}/${page}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
