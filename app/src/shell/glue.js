// The page side of the shell, injected before any page script runs: window.__SHELL__ with
// invoke, the event listener and the page interfaces of the shell's plugins.
(() => {
  'use strict';
  if (window.__SHELL_INTERNALS__ || !window.webkit || !window.webkit.messageHandlers.shell) return;

  // Taken now, so a page script that replaces window.webkit cannot cut the bridge.
  const channel = window.webkit.messageHandlers.shell;
  const post = channel.postMessage.bind(channel);
  const handlers = new Map();  // listener id -> { event, handler }

  // Resolves with the command's JSON value; rejects with its error text (a string).
  const invoke = (cmd, args = {}) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).catch((e) => {
      throw e instanceof Error ? e.message : String(e);
    });
  };

  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw 'the event handler must be a function';
    const id = await invoke('plugin:event|listen', { event });
    handlers.set(id, { event, handler });
    return async () => {
      if (!handlers.delete(id)) return;
      await invoke('plugin:event|unlisten', { event, eventId: id });
    };
  };

  const once = async (event, handler) => {
    const unlisten = await listen(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  };

  // Called by the native side with the listener ids of this page that the event is for.
  const dispatch = (event, payload, ids) => {
    for (const id of ids) {
      const entry = handlers.get(id);
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  const plugin = (name, command, args) => invoke(`plugin:${name}|${command}`, args);

  Object.defineProperty(window, '__SHELL_INTERNALS__', { value: Object.freeze({ dispatch }) });
  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze({
      invoke,
      event: Object.freeze({
        listen,
        once,
        emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
        emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
      }),
      autostart: Object.freeze({
        enable: () => plugin('autostart', 'enable'),
        disable: () => plugin('autostart', 'disable'),
        isEnabled: () => plugin('autostart', 'is_enabled'),
      }),
      globalShortcut: Object.freeze({
        register: (shortcut) => plugin('global-shortcut', 'register', { shortcut }),
        registerAll: (shortcuts) => plugin('global-shortcut', 'register_all', { shortcuts }),
        unregister: (shortcut) => plugin('global-shortcut', 'unregister', { shortcut }),
        unregisterAll: () => plugin('global-shortcut', 'unregister_all'),
        isRegistered: (shortcut) => plugin('global-shortcut', 'is_registered', { shortcut }),
      }),
    }),
  });
})();
