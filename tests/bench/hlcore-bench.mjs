// Time per call of the dictionary and the macros over a long transcript (figures only).
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { applyDictionary, applyMacros } = require('../../src/vendor/hlcore.js');

// Deterministic pseudo-random choice, so every run measures the same text.
let seed = 12345;
const rand = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};

const vocabulary = ['dobrý', 'den', 'mikrotik', 'router', 'schůzka', 'zítra', 'v', 'deset', 'hodin', 'prosím',
  'pošli', 'mi', 'zprávu', 'ohledně', 'faktury', 'čtvrtletí', 'ehm', 'takže', 'projekt', 'Halvoro', 'ONT',
  'konfigurace', 'síť', 'server', 'dnešní', 'datum', 'aktuální', 'čas', 'vlož', 'adresa'];
const words = Array.from({ length: 20000 }, () => vocabulary[rand(vocabulary.length)]);
const transcript = words.map((w, i) => (i % 15 === 14 ? w + '.' : w)).join(' ');

// Half of the rules hit words of the transcript, half never match.
const dictionary = Array.from({ length: 200 }, (_, i) =>
  i % 2 === 0 ? `${vocabulary[i % vocabulary.length]} => ${vocabulary[(i + 7) % vocabulary.length]}`
    : `slovo${i} => Slovo ${i}`).join('\n');
const macros = Array.from({ length: 50 }, (_, i) =>
  i % 5 === 0 ? `${vocabulary[i % vocabulary.length]} ${vocabulary[(i + 1) % vocabulary.length]} => makro ${i}`
    : `spouštěč ${i} => text makra ${i}`).join('\n');
const now = new Date(2025, 2, 5, 9, 7);

function measure(name, fn) {
  for (let i = 0; i < 3; i++) fn();
  const times = [];
  const until = performance.now() + 2000;
  while (times.length < 5 || (performance.now() < until && times.length < 200)) {
    const t0 = performance.now();
    fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const median = times[times.length >> 1];
  console.log(`${name}: ${median.toFixed(2)} ms per call (median of ${times.length}, min ${times[0].toFixed(2)} ms)`);
}

console.log(`transcript: ${words.length} words, ${transcript.length} UTF-16 units`);
measure('applyDictionary, 200 rules', () => applyDictionary(transcript, dictionary));
measure('applyMacros, 10 built-in + 50 user rules', () => applyMacros(transcript, { now, lang: 'cs', raw: macros }));
