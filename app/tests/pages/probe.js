// The window tests' probe: runs in the launcher's window under the page policy, does what the
// location's fragment asks (mode=csp|bridge|update|timing|navigate|move|check|idle, port=N of the
// loopback server, path and marks for a move) and reports each result as one line
// "WRENTEST <json>" through the test build's log channel.
(() => {
  'use strict';
  const report = (what, value) =>
    window.webkit.messageHandlers.wrenlog.postMessage('WRENTEST ' + JSON.stringify({ what, value }));
  const params = new URLSearchParams(location.hash.slice(1));
  const mode = params.get('mode') || 'idle';
  const port = params.get('port');
  const settle = (promise) => promise.then((v) => ({ ok: v }), (e) => ({ err: e }));
  report('loaded', { mode, hasWren: typeof window.wren === 'object' });

  async function csp() {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    // A script from another origin (the loopback server) must be refused without a request.
    const foreign = document.createElement('script');
    foreign.src = 'http://127.0.0.1:' + port + '/evil.js';
    const foreignDone = new Promise((resolve) => {
      foreign.onload = () => resolve('loaded');
      foreign.onerror = () => resolve('blocked');
    });
    document.head.appendChild(foreign);
    let evalRan = false;
    try { eval('evalRan = true'); } catch (e) { /* refused by the policy */ }
    const foreignResult = await foreignDone;
    await document.fonts.ready;
    await Promise.all([document.fonts.load('700 16px Cinzel'), document.fonts.load('600 16px "Source Sans 3"')]);
    const licence = await fetch('/fonts/OFL-Cinzel.txt').then((r) => r.text()).catch(() => '');
    report('csp', {
      inlineRan: window.inlineRan === true,
      evilRan: window.evilRan === true,
      foreign: foreignResult,
      evalRan,
      violations: [...new Set(violations)].sort(),
      cinzel: document.fonts.check('700 16px Cinzel'),
      sourceSans: document.fonts.check('600 16px "Source Sans 3"'),
      licence: licence.includes('SIL OPEN FONT LICENSE'),
    });
  }

  async function bridge() {
    const wren = window.wren;
    let replaced = false;
    try { window.wren = {}; replaced = window.wren !== wren; } catch (e) { /* strict: read-only */ }
    try { wren.invoke = null; } catch (e) { /* frozen */ }
    report('bridge', {
      frozen: Object.isFrozen(wren),
      replaced,
      invokeIntact: typeof wren.invoke === 'function',
      check: await settle(wren.invoke('check')),
      unknown: await settle(wren.invoke('plugin:updater|check', {})),
      missingRepair: await settle(wren.invoke('update')),
      wrongRepair: await settle(wren.invoke('update', { repair: 'yes' })),
      selfUpdate: await settle(wren.invoke('self_update')),
    });
  }

  async function update() {
    const events = [];
    const unlisten = await window.wren.listen('progress', (e) => events.push({ event: e.event, keys: Object.keys(e.payload), ...e.payload, at: Date.now() }));
    report('update-started', {});
    // The call's start and end: every event of the update is sent between the two.
    const started = Date.now();
    const result = await settle(window.wren.invoke('update', { repair: false }));
    const ended = Date.now();
    unlisten();
    report('update', { result, events, started, ended });
  }

  // Start-up timing for the benchmark: the page's first script, its first painted frame, and the
  // first `check` answer, as wall-clock milliseconds.
  async function timing() {
    const script = Date.now();
    const paint = await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(Date.now()))));
    const check = await settle(window.wren.invoke('check'));
    report('timing', { script, paint, check: Date.now(), result: check });
  }

  // Leaving the app's own origin must be refused: the page stays where it is.
  async function navigate() {
    location.href = 'http://127.0.0.1:' + port + '/evil.js';
    await new Promise((r) => setTimeout(r, 1500));
    report('navigate', { href: location.href });
  }

  // A move of the game to the folder `path` names: reports "moving" progress as it passes the
  // fractions of the total that `marks` lists ("0,0.5": the first bytes, half), then the answer.
  async function move() {
    const marks = (params.get('marks') || '0').split(',').map(Number);
    const unlisten = await window.wren.listen('progress', (e) => {
      const { phase, done, total } = e.payload;
      while (marks.length > 0 && phase === 'moving' && done > 0 && done >= marks[0] * total) {
        report('move-progress', { mark: marks.shift(), done, total });
      }
    });
    const result = await settle(window.wren.invoke('move_game', { path: params.get('path') }));
    unlisten();
    report('move', { result });
  }

  async function check() {
    report('check', { result: await settle(window.wren.invoke('check')) });
  }

  const run = { csp, bridge, update, timing, navigate, move, check, idle: async () => {} }[mode];
  run().then(() => report('done', mode), (e) => report('error', String(e)));
})();
