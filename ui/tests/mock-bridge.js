// A scripted stand-in for the launcher's backend, injected before the launcher's own bridge script
// (app/shell/bridge.js, which the test loads next). It plays the window shell's side of the web
// message channel, `window.chrome.webview`, so the page runs through the real `window.wren`.
//
// Every call is recorded in __mock.calls (its arguments parsed from the JSON text the bridge
// sends). What happens to it is taken from __mockScript (set by the test before the page loads):
// for each command a list of outcomes used in call order, each {resolve: value}, {reject: text} or
// {hold: true}; a command without a scripted outcome is held. A held call is settled later from the
// test with __mock.settle(cmd, 'resolve' | 'reject', value). The mock also counts how many calls
// run at once (of the commands that do work; the download speed may be read or changed beside
// them, and a running update paused) and records CSP violations.
(() => {
  const script = window.__mockScript || {};
  const beside = new Set(['download_speed', 'pause']);
  const used = {};
  const mock = {
    calls: [],
    running: 0,
    maxRunning: 0,
    violations: [],
    settle(cmd, kind, value) {
      const call = mock.calls.find((c) => c.cmd === cmd && !c.settled);
      if (!call) throw new Error('no pending call of ' + cmd);
      call.finish(kind, value);
    },
    pending() {
      return mock.calls.filter((c) => !c.settled).map((c) => c.cmd);
    },
  };

  // The shell's side of the channel: answers and events go to the bridge's message listeners.
  const channelListeners = new Set();
  const deliver = (data) => {
    for (const fn of [...channelListeners]) fn({ data, source: null });
  };
  // Answers come on a later task, as from a real shell; events at once, so that a test sees
  // their effect as soon as its emit returns.
  const send = (data) => setTimeout(() => deliver(data), 0);
  mock.emit = (event, payload) => deliver({ event, payload });

  function receive(message) {
    const call = { cmd: message.cmd, args: JSON.parse(message.args), settled: false };
    const counted = !beside.has(call.cmd);
    if (counted) mock.running += 1;
    mock.maxRunning = Math.max(mock.maxRunning, mock.running);
    call.finish = (kind, value) => {
      if (call.settled) return;
      call.settled = true;
      if (counted) mock.running -= 1;
      if (kind === 'reject') send({ id: message.id, ok: false, error: value });
      else send({ id: message.id, ok: true, value });
    };
    mock.calls.push(call);
    const n = (used[call.cmd] = (used[call.cmd] || 0) + 1) - 1;
    const outcome = (script[call.cmd] || [])[n];
    if (!outcome || outcome.hold) return;
    if ('reject' in outcome) call.finish('reject', outcome.reject);
    else call.finish('resolve', outcome.resolve);
  }

  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, 'webview', {
    configurable: true,
    value: {
      postMessage: (message) => receive(structuredClone(message)),
      addEventListener: (type, fn) => type === 'message' && channelListeners.add(fn),
      removeEventListener: (type, fn) => channelListeners.delete(fn),
    },
  });

  document.addEventListener('securitypolicyviolation', (e) => {
    mock.violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  window.__mock = mock;
})();
