// The shared text library of the pages, loaded the way Node and the pages load it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const LIB = new URL('../../src/vendor/hlcore.js', import.meta.url);
const HLCore = require(LIB.pathname);
const { MODES, systemPrompt, langHint, translatePrompt, applyDictionary, applyMacros, chunkPlan, mergeTranscripts } =
  HLCore;

const MEMBERS = ['MODES', 'applyDictionary', 'applyMacros', 'chunkPlan', 'langHint', 'mergeTranscripts',
  'systemPrompt', 'translatePrompt'];

test('loading: module export, page script and no stray globals', () => {
  assert.deepEqual(Object.keys(HLCore).sort(), MEMBERS);
  assert.equal(globalThis.HLCore, undefined);

  // The page gets the file with CR LF line ends.
  const source = readFileSync(LIB, 'utf8').replace(/\n/g, '\r\n');

  const page = vm.createContext({});
  const before = Object.getOwnPropertyNames(page);
  vm.runInContext(source, page, { filename: 'hlcore.js' });
  assert.deepEqual(Object.getOwnPropertyNames(page).filter((n) => !before.includes(n)), ['HLCore']);
  assert.deepEqual(Object.keys(page.HLCore).sort(), MEMBERS);
  assert.equal(page.HLCore.systemPrompt('email', 'en'), systemPrompt('email', 'en'));

  // An element with id="module" is a window property but no export object.
  const withElement = vm.createContext({ module: {} });
  vm.runInContext(source, withElement);
  assert.deepEqual(Object.keys(withElement.HLCore).sort(), MEMBERS);

  const mod = { exports: {} };
  const sandbox = vm.createContext({ module: mod });
  vm.runInContext(source, sandbox);
  assert.deepEqual(Object.keys(mod.exports).sort(), MEMBERS);
  assert.equal(sandbox.HLCore, undefined);
});

test('MODES: ids and labels in button order', () => {
  assert.deepEqual(MODES.map((m) => [m.id, m.label]), [
    ['verbatim', 'Doslova (bez AI)'],
    ['compose', 'Uhladit'],
    ['email', 'E-mail'],
    ['bullets', 'Odrážky'],
    ['executive', 'Executive shrnutí'],
    ['standup', 'Standup'],
    ['translate', 'Překlad'],
  ]);
});

const GENERIC = 'Uprav diktovaný text: doplň interpunkci a velká písmena, zachovej význam.';
const CLOSING = 'Vrať POUZE výsledný text, bez uvozovek a komentáře.';
const HINT_EN = 'The text is in English; reply in English.';
const HINT_CS = 'Text je v češtině; odpověz česky.';
const HINT_ANY = 'Reply in the SAME language as the input.';

test('systemPrompt: base per mode, language hint, closing line', () => {
  assert.equal(systemPrompt('verbatim', 'auto'), GENERIC + '\n' + HINT_ANY + '\n' + CLOSING);
  assert.equal(systemPrompt('email', 'en').split('\n')[1], HINT_EN);

  const bases = [
    ['compose', 'Jsi editor diktovaného textu. Odstraň výplňová slova a zaškobrtnutí, doplň interpunkci a velká písmena, zachovej význam i slovník mluvčího, nic nepřidávej ani neshrnuj, zachovej odstavce.'],
    ['email', 'Ze surového přepisu řeči vytvoř uhlazený e-mail s řádkováním (oslovení, odstavce oddělené prázdným řádkem, závěr). Profesionální, ale přirozený tón; oprav gramatiku; bez předmětu a podpisu, pokud nezazní; zachovej podstatné informace.'],
    ['bullets', 'Ze surového přepisu řeči udělej přehledné odrážky (každá na nový řádek, začni \u201E- \u0022). Odstraň výplňová slova a opakování, zachovej význam, buď stručný.'],
    ['executive', 'Ze surového přepisu vytvoř stručné výkonné shrnutí: 1\u20132 věty podstaty, pak sekci \u201EAkční body:\u0022 s odrážkami. Věcně, bez vaty, zachovej fakta.'],
    ['standup', 'Ze surového přepisu vytvoř denní standup se sekcemi (nadpis + odrážky \u201E- \u0022): Včera:, Dnes:, Blokery:. Roztřiď obsah, buď stručný, nic si nevymýšlej.'],
    // No base of their own: the generic one.
    ['verbatim', GENERIC],
    ['translate', GENERIC],
    ['', GENERIC],
    [undefined, GENERIC],
    ['EMAIL', GENERIC],
    ['constructor', GENERIC],
    ['__proto__', GENERIC],
  ];
  for (const [mode, base] of bases) {
    assert.equal(systemPrompt(mode, 'cs'), base + '\n' + HINT_CS + '\n' + CLOSING, `mode ${mode}`);
  }
});

test('langHint and translatePrompt', () => {
  for (const [lang, hint] of [['en', HINT_EN], ['cs', HINT_CS], ['auto', HINT_ANY], ['', HINT_ANY],
    [undefined, HINT_ANY], ['EN', HINT_ANY], ['de', HINT_ANY]]) {
    assert.equal(langHint(lang), hint, `lang ${lang}`);
  }
  const prompt = (name) =>
    'Translate the text to ' + name + '. Preserve meaning and formatting. Return ONLY the translation, no quotes or comments.';
  for (const [code, name] of [['en', 'English'], ['cs', 'Czech'], ['de', 'German'], ['sk', 'Slovak'],
    ['fr', 'French'], ['es', 'Spanish'], ['pl', 'Polish'], ['it', 'it'], ['Klingon', 'Klingon'],
    ['constructor', 'constructor'], ['', 'English'], [undefined, 'English']]) {
    assert.equal(translatePrompt(code), prompt(name), `code ${code}`);
  }
});

test('applyDictionary: rules, literal patterns, case folding, word boundaries', () => {
  const cases = [
    // [rules, text, expected]
    ['ont => ONT', 'Ont. font ont', 'ONT. font ONT'],
    ['mikrotik => MikroTik', 'MIKROTIK a mikrotik', 'MikroTik a MikroTik'],
    ['dělat => do', 'DĚLAT, Dělat a dělat', 'do, do a do'],
    // Metacharacters are literal.
    ['a.b => X\na+b => Y\nx^2 => x²\nx|y => Z\nf(1)g => F\nb[0]c => B\na\\d => D\ne$f => E\nq*w?r => Q',
      'a.b axb a+b aab x^2 x2 x|y xy f(1)g f1g b[0]c b0c a\\d a1 e$f q*w?r qwr',
      'X axb Y aab x² x2 Z xy F f1g B b0c D a1 E Q qwr'],
    // Word boundaries lie only next to A-Z, a-z, 0-9 and "_".
    ['cat => dog', 'cat cats concat cat_ cat1 (cat) cat-cat', 'dog cats concat cat_ cat1 (dog) dog-dog'],
    ['čaj => tea', 'čaj a Čaj', 'čaj a Čaj'],
    ['čaj => tea', 'xčaj. _čaj', 'xtea. _tea'],
    ['kůň => horse', 'kůň kůňx', 'kůň horsex'],
    // Upper-case forms decide: ſ and ı fold onto S and I; ß (upper "SS") matches only itself;
    // the Kelvin sign is its own upper case.
    ['asa => X\nbit => Y\nstraße => Z\nokay => W', 'aſa ASA bıt BIT STRASSE STRAẞE Straße o\u212Aay OKAY',
      'X X Y Y STRASSE STRAẞE Z o\u212Aay W'],
    // Skipped lines; CR LF breaks; padding trimmed.
    ['a => b => c\nno separator\n => x\n   =>   \r\n  ok   =>   OK  \r\n', 'a ok no x', 'a OK no x'],
    // Empty replacement deletes the word and leaves the spaces around it.
    ['ehm =>', 'no ehm, ehm tak', 'no ,  tak'],
    // Each rule works on the result of the previous one.
    ['a => b\nb => c', 'a b', 'c c'],
    // Dollar forms.
    ['ahoj => $&!', 'Ahoj světe, ahoj', 'Ahoj! světe, ahoj!'],
    ['b => [$`|$\']', 'a b c', 'a [a | c] c'],
    ['cena => $$5 $$$& $1 $< $x $', 'cena', '$5 $cena $1 $< $x $'],
  ];
  for (const [rules, text, expected] of cases) {
    assert.equal(applyDictionary(text, rules), expected, JSON.stringify(rules));
  }
  assert.equal(applyDictionary(undefined, 'a => b'), '');
  assert.equal(applyDictionary(null, undefined), '');
  assert.equal(applyDictionary('beze změny', undefined), 'beze změny');
  assert.equal(applyDictionary('beze změny', ''), 'beze změny');
});

// 5 March 2025, 09:07 local time.
const NOW = new Date(2025, 2, 5, 9, 7, 30);

test('applyMacros: built-ins of both languages, date and time from one moment', () => {
  const cases = [
    // [lang, text, expected]
    ['cs', 'Dnešní datum je dnešní datum', '05.03.2025 je 05.03.2025'],
    ['cs', 'do DNEŠNÍHO DATA, aktuální datum', 'do 05.03.2025, 05.03.2025'],
    ['cs', 'Aktuální čas: Vlož čas', '09:07: 09:07'],
    ['cs', 'vlož časopis', '09:07opis'],
    ['cs', 'xdnešní datumy', 'x05.03.2025y'],
    ['cs', "today's date", "today's date"],
    [undefined, 'vlož čas', '09:07'],
    ['auto', 'vlož čas', '09:07'],
    ['en', "Today's date, todays date, CURRENT DATE", '05.03.2025, 05.03.2025, 05.03.2025'],
    ['en', 'current time / insert time', '09:07 / 09:07'],
    ['en', 'vlož čas', 'vlož čas'],
  ];
  for (const [lang, text, expected] of cases) {
    assert.equal(applyMacros(text, { now: NOW, lang }), expected, `${lang}: ${text}`);
  }
  assert.equal(applyMacros('dnešní datum, vlož čas', { now: new Date(1999, 11, 31, 23, 59) }), '31.12.1999, 23:59');
  assert.equal(applyMacros(undefined, { now: NOW }), '');
});

test('applyMacros: user rules sorted by length, built-ins first among equals', () => {
  const cases = [
    // [raw, text, expected]
    ['vlož čas => NIKDY', 'vlož čas', '09:07'],
    ['datum => D', 'dnešní datum a datum', '05.03.2025 a D'],
    ['ab => X\nabc => Y', 'abc ab', 'Y X'],
    // Equal lengths keep line order; each rule sees the previous one's result.
    ['ab => cd\ncd => ef', 'ab', 'ef'],
    ['cd => ef\nab => cd', 'ab', 'cd'],
    // Length counts UTF-16 units: the emoji is two long, so it goes first by line order.
    ['😀 => ab\nab => X', '😀', 'X'],
    ['adr => Dlouhá 12, Praha\nbad line\nx => y => z', 'Moje ADR: adr.', 'Moje Dlouhá 12, Praha: Dlouhá 12, Praha.'],
    ['podpis => -- $&, $$', 'Podpis', '-- Podpis, $'],
    ['ehm =>', 'ehmhle', 'hle'],
  ];
  for (const [raw, text, expected] of cases) {
    assert.equal(applyMacros(text, { now: NOW, lang: 'cs', raw }), expected, JSON.stringify(raw));
  }
});

test('applyMacros without options: Czech built-ins at the current time', () => {
  const format = (d) => String(d.getDate()).padStart(2, '0') + '.' + String(d.getMonth() + 1).padStart(2, '0') +
    '.' + d.getFullYear();
  const before = format(new Date());
  const got = applyMacros('dnešní datum');
  assert.ok([before, format(new Date())].includes(got), got);
});

test('chunkPlan: windows, defaults, tail merging, bad totals', () => {
  const w = (start, duration) => ({ start, duration });
  const cases = [
    // [arguments, plan]
    [[125], [w(0, 60), w(57, 60), w(114, 11)]],
    [[45], [w(0, 45)]],
    [[60], [w(0, 60)]],
    [[61], [w(0, 60), w(57, 4)]],
    [[61, 60, 0], [w(0, 61)]],
    [[120, 60, 0], [w(0, 60), w(60, 60)]],
    [[121, 60, 0, 2], [w(0, 60), w(60, 61)]],
    [[121, 60, 0, 0], [w(0, 60), w(60, 60), w(120, 1)]],
    [[125, 0, null, 12], [w(0, 60), w(57, 68)]],
    [[125, undefined, -5], [w(0, 60), w(60, 60), w(120, 5)]],
    [[90.5, 30, 1.5], [w(0, 30), w(28.5, 30), w(57, 30), w(85.5, 5)]],
    [[2.5, 0.2, undefined, 0], [w(0, 1), w(0.5, 1), w(1, 1), w(1.5, 1)]],
    [[0], []],
    [[-5], []],
    [[NaN], []],
    [[Infinity], []],
    [['125'], []],
    [[undefined], []],
  ];
  for (const [args, plan] of cases) {
    assert.deepEqual(chunkPlan(...args), plan, JSON.stringify(args));
  }
  // An overlap beyond the window is cut to window - 0.5.
  const plan = chunkPlan(30, 10, 20);
  assert.equal(plan.length, 41);
  assert.deepEqual(plan[1], w(0.5, 10));
  assert.deepEqual(plan.at(-1), w(20, 10));
});

test('mergeTranscripts: seams, normalization, empty pieces', () => {
  const cases = [
    // [pieces, maxOverlapWords, expected]
    [['Ahoj jak se máš.', 'se máš. Dobře'], undefined, 'Ahoj jak se máš. Dobře'],
    [['  ', '\n\t'], undefined, ''],
    [[], undefined, ''],
    [undefined, undefined, ''],
    [[null, '  a  ', undefined, ''], undefined, 'a'],
    [[12, '12 x'], undefined, '12 x'],
    [['Praha', 'PRAHA je'], undefined, 'Praha je'],
    [['a b', 'c d', 'd e'], undefined, 'a b c d e'],
    // The longest overlap wins.
    [['a b a b', 'a b a b c'], undefined, 'a b a b c'],
    // A piece that is wholly repeated adds nothing.
    [['a b c', 'b c'], undefined, 'a b c'],
    [['a b c', 'b c d'], 1, 'a b c b c d'],
    [['a b c', 'b c d'], 0, 'a b c d'],
    [[`${'w '.repeat(12)}z`, `${'w '.repeat(12)}z k`], undefined, `${'w '.repeat(12)}z ${'w '.repeat(12)}z k`],
    [[`${'w '.repeat(12)}z`, `${'w '.repeat(12)}z k`], 13, `${'w '.repeat(12)}z k`],
    // Punctuation and quotes at the word ends do not count; case folds fully.
    [['Řekl: \u201EDobrý den,"', 'dobrý DEN! jak'], undefined, 'Řekl: \u201EDobrý den," jak'],
    [['(ano…)', '\u2019ano\u2019 \u201Cne\u201D'], undefined, '(ano…) \u201Cne\u201D'],
    [['ŽLUŤOUČKÝ', 'žluťoučký kůň'], undefined, 'ŽLUŤOUČKÝ kůň'],
    // A lone dash normalizes to nothing and never overlaps.
    [['a \u2014', '\u2014 b'], undefined, 'a \u2014 \u2014 b'],
    [['a \u2014', 'a \u2014 b'], undefined, 'a \u2014 a \u2014 b'],
    [['a -', '- b'], undefined, 'a - - b'],
    // Words part at space, LF and TAB only; a piece without overlap keeps its own spacing.
    [['a', 'x\n\ny'], undefined, 'a x\n\ny'],
    [['a b', 'b\tc\n d'], undefined, 'a b c d'],
    [['a b\rc', 'b c d'], undefined, 'a b\rc b c d'],
    [['a\u00A0b', 'b c'], undefined, 'a\u00A0b b c'],
  ];
  for (const [pieces, max, expected] of cases) {
    assert.equal(mergeTranscripts(pieces, max), expected, JSON.stringify([pieces, max]));
  }
});
