// The page's side of the command bridge, run before the page's own script by both window shells
// (and by the page tests in Chromium). It defines a frozen `window.wren`:
//   invoke(cmd, args)      a promise of the command's JSON result; rejects with a plain string
//   listen(event, handler) calls handler({event, payload}) for each event; resolves with an
//                          unlisten function
// A call goes out as {id, cmd, args}, with args as JSON text. Only the transport differs:
// - WebKitGTK: calls are posted to window.webkit.messageHandlers.wren; the shell answers by calling
//   __wrenSettle(id, ok, value) (value: the result as JSON text, or the error text) and
//   __wrenDeliver(event, payload) in the page.
// - WebView2: calls are posted with window.chrome.webview.postMessage; the shell answers with web
//   messages {id, ok: true, value}, {id, ok: false, error} and {event, payload}.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const gtk = handlers && handlers.wren;
  const webview = !gtk && window.chrome && window.chrome.webview;
  if (!gtk && !webview) return;

  const listeners = new Map();
  const calls = new Map();
  let nextId = 1;
  let nextCall = 1;
  const text = (e) => (e instanceof Error ? e.message : String(e));

  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const encoded = JSON.stringify(args === undefined ? {} : args);
    const id = String(nextCall++);
    calls.set(id, { resolve, reject });
    try {
      (gtk || webview).postMessage({ id, cmd: String(cmd), args: encoded === undefined ? 'null' : encoded });
    } catch (e) {
      calls.delete(id);
      throw e;
    }
  }).catch((e) => { throw text(e); });

  // Settles call `id` with a value (ok) or an error text; false when no such call waits.
  const settle = (id, ok, value) => {
    const call = calls.get(id);
    if (!call) return false;
    calls.delete(id);
    if (ok) call.resolve(value); else call.reject(String(value));
    return true;
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(id); });
  };

  // Hands an event to every listener of it; gives how many there were.
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return 0;
    for (const handler of [...set.values()]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
    return set.size;
  };

  Object.defineProperty(window, 'wren', { value: Object.freeze({ invoke, listen }), enumerable: true });

  if (gtk) {
    // The GTK shell passes the result as JSON text.
    Object.defineProperty(window, '__wrenDeliver', { value: deliver });
    Object.defineProperty(window, '__wrenSettle', {
      value: (id, ok, value) => settle(id, ok, ok ? JSON.parse(value) : value),
    });
    return;
  }

  webview.addEventListener('message', (e) => {
    const m = e.data;
    if (m === null || typeof m !== 'object') return;
    if (typeof m.event === 'string') deliver(m.event, m.payload);
    else if (typeof m.id === 'string') settle(m.id, m.ok === true, m.ok === true ? m.value : m.error);
  });
  // The page itself needs only window.wren; the channel stays reachable through this closure.
  try { delete window.chrome.webview; } catch { /* not configurable in this runtime */ }
})();
