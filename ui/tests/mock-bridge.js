// A scripted stand-in for the launcher's bridge, injected before the page's own script runs.
//
// Every invoke is recorded in __mock.calls. What happens to it is taken from __mockScript (set by
// the test before the page loads): for each command a list of outcomes used in call order, each
// {resolve: value}, {reject: text} or {hold: true}; a command without a scripted outcome is held.
// A held call is settled later from the test with __mock.settle(cmd, 'resolve' | 'reject', value).
// The mock also counts how many calls run at once and records CSP violations.
(() => {
  const script = window.__mockScript || {};
  const used = {};
  const listeners = {};
  const mock = {
    calls: [],
    running: 0,
    maxRunning: 0,
    violations: [],
    emit(event, payload) {
      for (const handler of listeners[event] || []) handler({ event, payload });
    },
    settle(cmd, kind, value) {
      const call = mock.calls.find((c) => c.cmd === cmd && !c.settled);
      if (!call) throw new Error('no pending call of ' + cmd);
      call.finish(kind, value);
    },
    pending() {
      return mock.calls.filter((c) => !c.settled).map((c) => c.cmd);
    },
    listenerCount(event) {
      return (listeners[event] || []).length;
    },
  };

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const call = { cmd, args: args === undefined ? null : args, settled: false };
      mock.running += 1;
      mock.maxRunning = Math.max(mock.maxRunning, mock.running);
      call.finish = (kind, value) => {
        if (call.settled) return;
        call.settled = true;
        mock.running -= 1;
        if (kind === 'reject') reject(value);
        else resolve(value);
      };
      mock.calls.push(call);
      const n = (used[cmd] = (used[cmd] || 0) + 1) - 1;
      const outcome = (script[cmd] || [])[n];
      if (!outcome || outcome.hold) return;
      // Answer on a later task, as a real bridge does.
      setTimeout(() => {
        if ('reject' in outcome) call.finish('reject', outcome.reject);
        else call.finish('resolve', outcome.resolve);
      }, 0);
    });
  }

  function listen(event, handler) {
    (listeners[event] = listeners[event] || []).push(handler);
    return Promise.resolve(() => {
      listeners[event] = listeners[event].filter((h) => h !== handler);
    });
  }

  document.addEventListener('securitypolicyviolation', (e) => {
    mock.violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  window.__mock = mock;
  window.wren = Object.freeze({ invoke, listen });
})();
