// The main page: the settings form and the dictation flow, one script sharing `cfg` and the status line.
'use strict';

(() => {
  const shell = window.__SHELL__;
  // Dereferenced only where used, so a library that failed to load shows up in the status line.
  const core = window.HLCore;

  const byId = (id) => document.getElementById(id);
  const ui = {
    hkLabel: byId('hkLabel'),
    modes: byId('modes'),
    provider: byId('provider'),
    lang: byId('lang'),
    model: byId('model'),
    dlModel: byId('dlModel'),
    mic: byId('mic'),
    autoStop: byId('autoStop'),
    hotkey: byId('hotkey'),
    dictionary: byId('dictionary'),
    macros: byId('macros'),
    save: byId('save'),
    status: byId('status'),
  };

  let cfg = null;
  let busy = false;
  let recording = false;
  let pollTimer = null;
  // Bumped by every start, so answers that belong to an earlier recording are recognised and dropped.
  let recordingId = 0;

  const invoke = (command, args = {}) => shell.invoke(command, args);
  const errorText = (e) => (e instanceof Error ? e.message : String(e));
  const setStatus = (text) => {
    ui.status.textContent = text;
  };

  // ---- settings form ----

  const MODEL_FILE = /ggml-([a-z0-9.-]+)\.bin/i;

  const modelIdFromPath = (path) => {
    if (!path) return '';
    const found = MODEL_FILE.exec(path);
    return found ? found[1] : '';
  };

  const fillSelect = (select, placeholder, items, wanted) => {
    const options = [new Option(placeholder, ''), ...items.map((item) => new Option(item, item))];
    select.replaceChildren(...options);
    const index = options.findIndex((option, i) => i > 0 && option.value === wanted);
    select.selectedIndex = index > 0 ? index : 0;
  };

  const drawModes = () => {
    const buttons = core.MODES.map(({ id, label }) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = label;
      if (cfg.mode === id) button.className = 'on';
      button.addEventListener('click', () => {
        cfg.mode = id;
        drawModes();
      });
      return button;
    });
    ui.modes.replaceChildren(...buttons);
  };

  const showConfig = () => {
    ui.provider.value = cfg.provider;
    ui.lang.value = cfg.lang;
    ui.hotkey.value = cfg.hotkey;
    ui.hkLabel.textContent = cfg.hotkey;
    ui.autoStop.checked = cfg.auto_stop === true;
    ui.dictionary.value = cfg.dictionary ?? '';
    ui.macros.value = cfg.macros ?? '';
  };

  const startUp = async (listening) => {
    try {
      cfg = await invoke('get_config');
      showConfig();
      drawModes();
      fillSelect(ui.mic, 'Výchozí mikrofon', await invoke('list_mics'), cfg.mic_device);
      fillSelect(ui.model, '— vyber model —', await invoke('list_models'), modelIdFromPath(cfg.whisper_model_path));
      // "Ready" would be a lie if the shortcut can never reach this page.
      await listening;
      setStatus(`Připraveno. Stiskni ${cfg.hotkey}.`);
    } catch (e) {
      setStatus(`Chyba init: ${errorText(e)}`);
    }
  };

  const save = async () => {
    // Without the loaded settings the form holds only defaults; sending them would wipe the stored keys.
    if (!cfg) {
      setStatus('Chyba uložení: nastavení ještě nejsou načtena');
      return;
    }
    cfg.provider = ui.provider.value;
    cfg.lang = ui.lang.value;
    cfg.hotkey = ui.hotkey.value;
    cfg.auto_stop = ui.autoStop.checked;
    cfg.dictionary = ui.dictionary.value;
    cfg.macros = ui.macros.value;
    cfg.mic_device = ui.mic.value;
    try {
      await invoke('set_config', { new: cfg });
      ui.hkLabel.textContent = cfg.hotkey;
      setStatus('Uloženo. (Změnu zkratky aplikuje restart.)');
    } catch (e) {
      setStatus(`Chyba uložení: ${errorText(e)}`);
    }
  };

  const downloadModel = async () => {
    const id = ui.model.value;
    if (!id) {
      setStatus('Vyber model k stažení.');
      return;
    }
    setStatus(`Stahuji model „${id}“… (může chvíli trvat)`);
    try {
      const path = await invoke('download_model', { id });
      if (cfg) {
        cfg.provider = 'local';
        cfg.whisper_model_path = path;
      }
      ui.provider.value = 'local';
      setStatus(`Model „${id}“ stažen a aktivní.`);
    } catch (e) {
      setStatus(`Stažení selhalo: ${errorText(e)}`);
    }
  };

  // ---- dictation flow ----

  const stopPolling = () => {
    if (pollTimer !== null) clearInterval(pollTimer);
    pollTimer = null;
  };

  const start = async () => {
    recording = true;
    const id = ++recordingId;
    const tail = cfg.auto_stop ? ` (ztichni nebo stiskni ${cfg.hotkey})` : ` (stiskni ${cfg.hotkey} pro konec)`;
    setStatus(`🔴 Nahrávám…${tail}`);
    try {
      await invoke('start_dictation');
    } catch (e) {
      if (id !== recordingId) return;
      recording = false;
      setStatus(`Chyba mikrofonu: ${errorText(e)}`);
      return;
    }
    // Finalized while the start was pending: a timer now would poll for nothing.
    if (id !== recordingId || !recording) return;
    pollTimer = setInterval(async () => {
      let status;
      try {
        status = await invoke('poll_recording');
      } catch {
        return;
      }
      if (status?.ended === true && recording && !busy && id === recordingId) finalize();
    }, 200);
  };

  const finalize = async () => {
    if (!recording) return;
    recording = false;
    busy = true;
    stopPolling();
    setStatus('Přepisuji…');
    try {
      const transcript = await invoke('stop_dictation');
      let text = core.applyDictionary(transcript, cfg.dictionary ?? '');
      text = core.applyMacros(text, { lang: cfg.lang === 'en' ? 'en' : 'cs', raw: cfg.macros ?? '' });
      const mode = cfg.mode;
      if (mode && mode !== 'verbatim') {
        const system = core.systemPrompt(mode, cfg.lang);
        setStatus(`Upravuji (${mode})…`);
        let rewritten;
        try {
          rewritten = await invoke('compose_text', { raw: text, system, mode });
        } catch (e) {
          // The dictation must not be lost to a rewrite error: paste it as it stands.
          await invoke('inject_text', { text });
          setStatus(`Vloženo doslova. ${errorText(e)}`);
          return;
        }
        text = rewritten;
      }
      await invoke('inject_text', { text });
      setStatus(`Hotovo ✅ Vloženo (${text.length} znaků).`);
    } catch (e) {
      setStatus(`Chyba: ${errorText(e)}`);
    } finally {
      busy = false;
    }
  };

  const onToggle = () => {
    // Before the settings arrive there is no hotkey, dictionary or mode to work with.
    if (busy || !cfg) return;
    if (recording) finalize();
    else start();
  };

  ui.save.addEventListener('click', save);
  ui.dlModel.addEventListener('click', downloadModel);

  // Registered before the settings load; a failure to listen is reported by startUp.
  const listening = (async () => shell.event.listen('toggle-dictation', onToggle))();
  listening.catch(() => {});
  startUp(listening);
})();
