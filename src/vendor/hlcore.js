// Shared text logic of the pages: output modes and their system prompts, the user's
// dictionary and text macros, and the window plan and transcript joining for long
// recordings. Pure functions of their arguments; no state, no I/O.
//
// Loaded as a page script it defines the global HLCore; loaded as a CommonJS module it
// becomes module.exports and leaves the global scope alone.
(function (root, factory) {
  'use strict';
  const core = factory();
  // An element with id="module" is a window property too; only a real export object counts.
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = core;
  } else {
    root.HLCore = core;
  }
})(globalThis, function () {
  'use strict';

  const MODES = Object.freeze([
    { id: 'verbatim', label: 'Doslova (bez AI)' },
    { id: 'compose', label: 'Uhladit' },
    { id: 'email', label: 'E-mail' },
    { id: 'bullets', label: 'Odrážky' },
    { id: 'executive', label: 'Executive shrnutí' },
    { id: 'standup', label: 'Standup' },
    { id: 'translate', label: 'Překlad' },
  ].map(Object.freeze));

  const GENERIC_BASE = 'Uprav diktovaný text: doplň interpunkci a velká písmena, zachovej význam.';

  // "verbatim", "translate" and unknown modes have no base of their own.
  const PROMPT_BASES = new Map([
    ['compose', 'Jsi editor diktovaného textu. Odstraň výplňová slova a zaškobrtnutí, doplň interpunkci a velká písmena, zachovej význam i slovník mluvčího, nic nepřidávej ani neshrnuj, zachovej odstavce.'],
    ['email', 'Ze surového přepisu řeči vytvoř uhlazený e-mail s řádkováním (oslovení, odstavce oddělené prázdným řádkem, závěr). Profesionální, ale přirozený tón; oprav gramatiku; bez předmětu a podpisu, pokud nezazní; zachovej podstatné informace.'],
    ['bullets', 'Ze surového přepisu řeči udělej přehledné odrážky (každá na nový řádek, začni „- "). Odstraň výplňová slova a opakování, zachovej význam, buď stručný.'],
    ['executive', 'Ze surového přepisu vytvoř stručné výkonné shrnutí: 1–2 věty podstaty, pak sekci „Akční body:" s odrážkami. Věcně, bez vaty, zachovej fakta.'],
    ['standup', 'Ze surového přepisu vytvoř denní standup se sekcemi (nadpis + odrážky „- "): Včera:, Dnes:, Blokery:. Roztřiď obsah, buď stručný, nic si nevymýšlej.'],
  ]);

  const CLOSING_LINE = 'Vrať POUZE výsledný text, bez uvozovek a komentáře.';

  const LANG_NAMES = new Map([
    ['en', 'English'],
    ['cs', 'Czech'],
    ['de', 'German'],
    ['sk', 'Slovak'],
    ['fr', 'French'],
    ['es', 'Spanish'],
    ['pl', 'Polish'],
  ]);

  const BUILTIN_MACROS = {
    en: [
      ["today's date", 'date'],
      ['todays date', 'date'],
      ['current date', 'date'],
      ['current time', 'time'],
      ['insert time', 'time'],
    ],
    cs: [
      ['dnešní datum', 'date'],
      ['dnešního data', 'date'],
      ['aktuální datum', 'date'],
      ['aktuální čas', 'time'],
      ['vlož čas', 'time'],
    ],
  };

  function asText(value) {
    return value == null ? '' : String(value);
  }

  function langHint(lang) {
    if (lang === 'en') return 'The text is in English; reply in English.';
    if (lang === 'cs') return 'Text je v češtině; odpověz česky.';
    return 'Reply in the SAME language as the input.';
  }

  function systemPrompt(mode, lang) {
    const base = PROMPT_BASES.get(mode) || GENERIC_BASE;
    return base + '\n' + langHint(lang) + '\n' + CLOSING_LINE;
  }

  function translatePrompt(targetLang) {
    const code = asText(targetLang);
    const name = code === '' ? 'English' : LANG_NAMES.get(code) || code;
    return 'Translate the text to ' + name +
      '. Preserve meaning and formatting. Return ONLY the translation, no quotes or comments.';
  }

  // Rule lines "pattern => replacement"; a line with no or several separators, or with an
  // empty pattern, is skipped.
  function parseRules(raw) {
    const rules = [];
    for (const line of asText(raw).split(/\r?\n/)) {
      const parts = line.split('=>');
      if (parts.length !== 2) continue;
      const pattern = parts[0].trim();
      if (pattern !== '') rules.push([pattern, parts[1].trim()]);
    }
    return rules;
  }

  // A literal, case-insensitive pattern. Without the "u" flag the "i" flag compares the
  // single-character upper-case forms of two characters, except that it never folds a
  // non-ASCII character onto ASCII; ı and ſ (upper-case I and S) are the only two such
  // letters, so they join their ASCII partners by hand. "\b" is ASCII-only in this mode.
  function literalRegExp(pattern, wholeWord) {
    const body = pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
      .replace(/[iı]/gi, '[iı]')
      .replace(/[sſ]/gi, '[sſ]');
    return new RegExp(wholeWord ? '\\b' + body + '\\b' : body, 'gi');
  }

  // Only $$, $&, $` and $' are special in a replacement; group references are not, since a
  // literal pattern has no groups. Returns a string (no dollar forms) or a replacer function.
  function compileReplacement(replacement) {
    if (!replacement.includes('$')) return replacement;
    const parts = replacement.split(/(\$[$&`'])/);
    return function (match, offset, input) {
      let out = '';
      for (let i = 0; i < parts.length; i++) {
        const part = parts[i];
        if (i % 2 === 0) out += part;
        else if (part === '$$') out += '$';
        else if (part === '$&') out += match;
        else if (part === '$`') out += input.slice(0, offset);
        else out += input.slice(offset + match.length);
      }
      return out;
    };
  }

  function replaceAll(text, pattern, replacement, wholeWord) {
    return text.replace(literalRegExp(pattern, wholeWord), compileReplacement(replacement));
  }

  function applyDictionary(text, raw) {
    let out = asText(text);
    for (const [pattern, replacement] of parseRules(raw)) {
      out = replaceAll(out, pattern, replacement, true);
    }
    return out;
  }

  function pad2(n) {
    return String(n).padStart(2, '0');
  }

  function applyMacros(text, opts) {
    const options = opts || {};
    const now = options.now == null ? new Date() : new Date(options.now);
    const values = {
      date: pad2(now.getDate()) + '.' + pad2(now.getMonth() + 1) + '.' + now.getFullYear(),
      time: pad2(now.getHours()) + ':' + pad2(now.getMinutes()),
    };
    const builtins = BUILTIN_MACROS[options.lang === 'en' ? 'en' : 'cs']
      .map(([trigger, kind]) => [trigger, values[kind]]);
    // Array sort is stable: equal lengths keep built-ins first, then the user's line order.
    const macros = builtins.concat(parseRules(options.raw))
      .sort((a, b) => b[0].length - a[0].length);
    let out = asText(text);
    for (const [trigger, replacement] of macros) {
      out = replaceAll(out, trigger, replacement, false);
    }
    return out;
  }

  function chunkPlan(totalSeconds, window, overlap, minTail) {
    // A non-finite total would never end the plan.
    if (typeof totalSeconds !== 'number' || !Number.isFinite(totalSeconds) || totalSeconds <= 0) {
      return [];
    }
    const win = Math.max(1, window == null || window === 0 ? 60 : window);
    const ov = Math.min(Math.max(overlap == null ? 3 : overlap, 0), win - 0.5);
    const tail = minTail == null ? 2 : minTail;
    if (totalSeconds <= win) return [{ start: 0, duration: totalSeconds }];

    const plan = [];
    const step = win - ov;
    for (let start = 0; start < totalSeconds; start += step) {
      const remainder = totalSeconds - start;
      if (remainder <= win) {
        plan.push({ start, duration: remainder });
        break;
      }
      plan.push({ start, duration: win });
    }
    if (plan.length >= 2 && plan[plan.length - 1].duration < tail) {
      const last = plan.pop();
      const prev = plan[plan.length - 1];
      const end = Math.max(prev.start + prev.duration, last.start + last.duration);
      prev.duration = end - prev.start;
    }
    return plan;
  }

  function wordsOf(text) {
    return text.split(/[ \n\t]+/).filter((w) => w !== '');
  }

  const EDGE_PUNCTUATION = /^[.,!?;:\u2026"'\u201C\u201D\u201E\u201A\u2019()[\]{}\u2014\u2013-]+|[.,!?;:\u2026"'\u201C\u201D\u201E\u201A\u2019()[\]{}\u2014\u2013-]+$/g;

  function normalizeWord(word) {
    return word.toLowerCase().replace(EDGE_PUNCTUATION, '');
  }

  // The number of words that the tail of `tailWords` and the head of `headWords` share,
  // compared after normalizing; a tail word that normalizes to nothing never overlaps.
  function seamOverlap(tailWords, headWords, maxWords) {
    for (let k = Math.min(maxWords, tailWords.length, headWords.length); k >= 1; k--) {
      const tail = tailWords.slice(tailWords.length - k).map(normalizeWord);
      let same = true;
      for (let i = 0; i < k && same; i++) {
        same = tail[i] !== '' && tail[i] === normalizeWord(headWords[i]);
      }
      if (same) return k;
    }
    return 0;
  }

  function mergeTranscripts(pieces, maxOverlapWords) {
    const maxWords = Math.floor(maxOverlapWords || 12);
    const texts = Array.from(pieces || [], (p) => asText(p).trim()).filter((t) => t !== '');
    if (texts.length === 0) return '';

    let result = texts[0];
    let resultWords = wordsOf(result);
    for (const piece of texts.slice(1)) {
      const pieceWords = wordsOf(piece);
      if (resultWords.length === 0) {
        result = piece;
        resultWords = pieceWords;
        continue;
      }
      if (pieceWords.length === 0) continue;
      const k = seamOverlap(resultWords, pieceWords, maxWords);
      if (k === 0) {
        result += ' ' + piece;
        resultWords = resultWords.concat(pieceWords);
      } else if (k < pieceWords.length) {
        const rest = pieceWords.slice(k);
        result += ' ' + rest.join(' ');
        resultWords = resultWords.concat(rest);
      }
    }
    return result;
  }

  return Object.freeze({
    MODES,
    systemPrompt,
    langHint,
    translatePrompt,
    applyDictionary,
    applyMacros,
    chunkPlan,
    mergeTranscripts,
  });
});
