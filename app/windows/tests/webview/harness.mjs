// The other end of the stand-in WebView2Loader.dll: a TCP server on 127.0.0.1 that plays the
// WebView2 runtime with Debian's Chromium, driven by playwright-core.
//
// Each connection is one session: one CreateCoreWebView2EnvironmentWithOptions of a process under
// wine. Every controller of that environment is one Chromium page. The relay is one JSON object a
// line, both ways:
//   stand-in -> harness  {t: 'hello' | 'createController' | 'addScript', id, ...}  (answered)
//                        {t: 'setting' | 'bounds' | 'visible' | 'background' | 'moveFocus' |
//                            'navigate' | 'removeScript' | 'addFilter' | 'removeFilter' |
//                            'postMessage' | 'close' | 'notImplemented' | 'wrongThread', ...}
//                                                                           (not answered)
//                        {t: 'reply', id, ...}  the answer to an event
//   harness -> stand-in  {t: 'reply', id, ...}  the answer to a request
//                        {t: 'event', id, view, kind: 'navigationStarting' | 'request' |
//                            'newWindow' | 'webMessage', ...}  (answered once the shell's handlers
//                            have run on its UI thread)
// Messages of a session are handled in order; the answers to events are not queued behind them,
// because a navigation in progress waits for them.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(
  path.resolve(here, '../../../../ui/tests/node_modules/playwright-core/index.mjs'));

const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Playwright's resource types as COREWEBVIEW2_WEB_RESOURCE_CONTEXT values.
const resourceContexts = {
  document: 1, stylesheet: 2, image: 3, media: 4, font: 5, script: 6, xhr: 7, fetch: 8,
  texttrack: 9, eventsource: 10, websocket: 11, manifest: 12, signedexchange: 13, ping: 14,
  cspviolationreport: 15, other: 16,
};
const CONTEXT_ALL = 0;

const deliverKey = 'wren.standin.deliver';
const bindingName = '__wrenStandinPost';

// window.chrome.webview for every document, before any script of the shell or the page.
// postMessage goes out through the binding, messages come in through a function under a symbol
// that the page does not enumerate. The property is configurable, so that a bridge script may
// delete it after taking its own reference.
const shim = `(() => {
  const post = globalThis[${JSON.stringify(bindingName)}];
  if (typeof post !== 'function') return;
  try { delete globalThis[${JSON.stringify(bindingName)}]; } catch {}
  const webview = new EventTarget();
  webview.postMessage = (value) => {
    const json = JSON.stringify(value);
    if (json === undefined) throw new TypeError('postMessage: the value has no JSON form');
    post(json).catch(() => {});
  };
  Object.defineProperty(globalThis, Symbol.for(${JSON.stringify(deliverKey)}), {
    value: (json) => {
      const event = new MessageEvent('message', { data: JSON.parse(json) });
      Object.defineProperty(event, 'source', { value: webview });
      webview.dispatchEvent(event);
    },
  });
  if (!globalThis.chrome) {
    Object.defineProperty(globalThis, 'chrome', { value: {}, configurable: true, writable: true });
  }
  Object.defineProperty(globalThis.chrome, 'webview', {
    value: webview, configurable: true, enumerable: true, writable: false,
  });
})();`;

// The filter's wildcard: '*' is any run of characters, '?' one character, and a backslash before
// either makes it literal. It is matched against the whole URI.
export function wildcardToRegExp(filter) {
  let source = '';
  for (let i = 0; i < filter.length; i++) {
    const c = filter[i];
    if (c === '\\' && (filter[i + 1] === '*' || filter[i + 1] === '?')) {
      source += '\\' + filter[++i];
    } else if (c === '*') {
      source += '.*';
    } else if (c === '?') {
      source += '.';
    } else {
      source += c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
    }
  }
  return new RegExp(`^${source}$`, 's');
}

// "Name: value\r\n..." as an object for route.fulfill; a repeated header is joined.
export function parseHeaders(text) {
  const headers = {};
  for (const line of text.split(/\r?\n/)) {
    const colon = line.indexOf(':');
    if (colon <= 0) continue;
    const name = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    const key = Object.keys(headers).find((k) => k.toLowerCase() === name.toLowerCase()) ?? name;
    headers[key] = key in headers
      ? headers[key] + (key.toLowerCase() === 'set-cookie' ? '\n' : ', ') + value : value;
  }
  return headers;
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// What the shell did, for the tests: per session (session.records) and for all sessions together
// (harness.records).
//   environments   [{pid, browserExecutableFolder, userDataFolder, envBrowserExecutableFolder,
//                    options: {additionalBrowserArguments, language, ...} | null}]
//   settings       {name: value} for every put on the settings (the last value wins)
//   controller     {bounds: {left, top, right, bottom, width, height}, visible, background:
//                   {a, r, g, b}, focus: ['programmatic' | 'next' | 'previous', ...]}
//   navigations    [{uri, cancelled, frame}] in the order NavigationStarting and
//                  FrameNavigationStarting were raised
//   newWindows     [{uri, handled}]
//   resources      [{url, method, status, reason, headers}] for every request routed to the shell
//                  (status null: no response, the request went on to the network)
//   notImplemented, wrongThread   names of the methods called that the stand-in leaves out, or
//                  that were called from a thread other than the UI thread
//   scripts        [{id, length}] for AddScriptToExecuteOnDocumentCreated
//   messages       [{dir: 'in', source, json, delivered} | {dir: 'out', json}] in order
//   posted         what PostWebMessageAsJson/AsString sent, parsed
//   messagesIn, messagesOut   web messages that reached the shell's handlers / the page
function emptyRecords() {
  return {
    environments: [],
    settings: {},
    controller: { bounds: null, visible: true, background: null, focus: [] },
    navigations: [],
    newWindows: [],
    resources: [],
    notImplemented: [],
    wrongThread: [],
    scripts: [],
    messages: [],
    posted: [],
    messagesIn: 0,
    messagesOut: 0,
  };
}

class Session {
  constructor(harness, socket, id) {
    this.harness = harness;
    this.socket = socket;
    this.id = id;
    this.records = emptyRecords();
    this.views = new Map();
    this.pending = new Map();
    this.lastEvent = 0;
    this.chain = Promise.resolve();
    this.closed = false;
    this.navigated = deferred();
    this.navigated.promise.catch(() => {});
    this.ended = deferred();

    socket.setNoDelay(true);
    socket.setEncoding('utf8');
    let buffer = '';
    socket.on('data', (chunk) => {
      buffer += chunk;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        let message;
        try {
          message = JSON.parse(line);
        } catch {
          this.log(`unreadable line: ${line.slice(0, 200)}`);
          continue;
        }
        this.receive(message);
      }
    });
    socket.on('error', (e) => this.log(`socket: ${e.message}`));
    socket.on('close', () => this.end());
  }

  log(line) { this.harness.log(`session ${this.id}: ${line}`); }

  // The page of this session's first navigation.
  page(ms = 30000) { return withTimeout(this.navigated.promise, ms, 'the first Navigate'); }

  // Updates this session's records and the harness's.
  record(fn) {
    fn(this.records);
    fn(this.harness.records);
  }

  send(message) {
    if (!this.closed) this.socket.write(JSON.stringify(message) + '\n');
  }

  // Sends an event to the shell's handlers and waits for its answer ({gone: true} when the
  // session ends first).
  event(view, kind, members) {
    const id = ++this.lastEvent;
    const answer = deferred();
    if (this.closed) return Promise.resolve({ gone: true });
    this.pending.set(id, answer);
    this.send({ t: 'event', id, view: view.id, kind, ...members });
    return answer.promise;
  }

  receive(message) {
    if (message.t === 'reply') {
      const answer = this.pending.get(message.id);
      this.pending.delete(message.id);
      answer?.resolve(message);
    } else if (message.t === 'notImplemented' || message.t === 'wrongThread') {
      // Recorded at once: they may come from any thread of the shell.
      this.log(`${message.t}: ${message.name}`);
      this.record((r) => r[message.t].push(message.name));
    } else {
      this.chain = this.chain.then(() => this.handle(message)).catch((e) => {
        this.log(`${message.t} failed: ${e.stack || e}`);
      });
    }
  }

  async handle(m) {
    const view = this.views.get(m.view);
    switch (m.t) {
      case 'hello': {
        this.environment = true;
        this.harness.helloed(this);
        const environment = {
          pid: m.pid,
          browserExecutableFolder: m.browserExecutableFolder,
          userDataFolder: m.userDataFolder,
          envBrowserExecutableFolder: m.envBrowserExecutableFolder,
          options: m.options,
        };
        this.record((r) => r.environments.push(environment));
        this.send({ t: 'reply', id: m.id, ok: true, ...this.harness.browserInfo });
        return;
      }
      case 'createController':
        try {
          await this.createView(m);
          this.send({ t: 'reply', id: m.id, ok: true });
        } catch (e) {
          this.send({ t: 'reply', id: m.id, ok: false, error: String(e.message || e) });
        }
        return;
    }
    if (!view || view.closed) {
      this.log(`${m.t} for a view that is not open`);
      if (m.id !== undefined) this.send({ t: 'reply', id: m.id, ok: false });
      return;
    }
    switch (m.t) {
      case 'setting':
        view.settings[m.name] = m.value;
        this.record((r) => { r.settings[m.name] = m.value; });
        return;
      case 'bounds': {
        const width = m.right - m.left;
        const height = m.bottom - m.top;
        const bounds = { left: m.left, top: m.top, right: m.right, bottom: m.bottom, width, height };
        this.record((r) => { r.controller.bounds = bounds; });
        if (width > 0 && height > 0) await view.page.setViewportSize({ width, height });
        return;
      }
      case 'visible':
        this.record((r) => { r.controller.visible = m.value; });
        await this.showView(view, m.value);
        return;
      case 'moveFocus':
        this.record((r) => r.controller.focus.push(['programmatic', 'next', 'previous'][m.reason]));
        await view.page.bringToFront();
        return;
      case 'background':
        this.record((r) => { r.controller.background = { a: m.a, r: m.r, g: m.g, b: m.b }; });
        return;
      case 'navigate':
        this.log(`navigate ${m.uri}`);
        // Not awaited: the navigation needs the answers to its events, which come after this.
        view.page.goto(m.uri).catch((e) => this.log(`navigation to ${m.uri}: ${e.message.split('\n')[0]}`));
        this.navigated.resolve(view.page);
        this.harness.navigated(view.page);
        return;
      case 'addScript': {
        const disposable = await view.page.addInitScript({ content: m.script });
        const scriptId = `script-${view.id}-${++view.lastScript}`;
        view.scripts.set(scriptId, disposable);
        this.record((r) => r.scripts.push({ id: scriptId, length: m.script.length }));
        this.send({ t: 'reply', id: m.id, scriptId });
        return;
      }
      case 'removeScript':
        await view.scripts.get(m.scriptId)?.dispose();
        view.scripts.delete(m.scriptId);
        return;
      case 'addFilter':
        view.filters.push({ uri: m.uri, context: m.context, pattern: wildcardToRegExp(m.uri) });
        return;
      case 'removeFilter': {
        const i = view.filters.findIndex((f) => f.uri === m.uri && f.context === m.context);
        if (i >= 0) view.filters.splice(i, 1);
        return;
      }
      case 'postMessage':
        this.record((r) => r.posted.push(JSON.parse(m.json)));
        try {
          await view.page.mainFrame().evaluate(([key, json]) => {
            const deliver = globalThis[Symbol.for(key)];
            if (!deliver) throw new Error('this document has no window.chrome.webview');
            deliver(json);
          }, [deliverKey, m.json]);
          this.record((r) => { r.messagesOut++; r.messages.push({ dir: 'out', json: m.json }); });
        } catch (e) {
          this.log(`a posted message was not delivered: ${e.message.split('\n')[0]}`);
        }
        return;
      case 'close':
        await this.closeView(view);
        return;
      default:
        this.log(`unknown message ${m.t}`);
    }
  }

  async createView(m) {
    const opening = this.harness.context.newPage();
    this.harness.opening.add(opening);
    const page = await opening.finally(() => this.harness.opening.delete(opening));
    const view = {
      id: m.view, page, session: this, closed: false, visible: true, filters: [], settings: {},
      scripts: new Map(), lastScript: 0, lastNavigation: 0, navigationIds: new WeakMap(),
    };
    this.views.set(view.id, view);
    this.harness.pages.set(page, view);
    page.on('close', () => { view.closed = true; });
    await page.exposeBinding(bindingName, (source, json) => this.webMessage(view, source, json));
    await page.addInitScript({ content: shim });
    await page.route('**/*', (route, request) => this.route(view, route, request));
    return view;
  }

  // A controller made invisible hides its page as the runtime does: the document's visibility
  // becomes "hidden" (with a visibilitychange event) and "visible" again when it is shown. The
  // browser here cannot hide a page itself (its pages always count as shown), so the state is put
  // on the current document.
  async showView(view, visible) {
    if (view.visible === visible) return;
    view.visible = visible;
    await view.page.mainFrame().evaluate((shown) => {
      const state = shown ? 'visible' : 'hidden';
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => !shown });
      document.dispatchEvent(new Event('visibilitychange'));
    }, visible).catch((e) => this.log(`visibility not applied: ${e.message.split('\n')[0]}`));
  }

  async closeView(view) {
    view.closed = true;
    await view.page.close().catch(() => {});
  }

  async webMessage(view, source, json) {
    // Only the top document's messages reach ICoreWebView2's WebMessageReceived.
    if (view.closed || source.frame !== view.page.mainFrame()) return;
    const uri = source.frame.url();
    const answer = await this.event(view, 'webMessage', { source: uri, json });
    this.record((r) => {
      if (answer.delivered) r.messagesIn++;
      r.messages.push({ dir: 'in', source: uri, json, delivered: !!answer.delivered });
    });
  }

  async route(view, route, request) {
    try {
      if (view.closed) return await route.abort('aborted');
      const uri = request.url();
      if (request.isNavigationRequest()) {
        const frame = request.frame();
        const sub = frame !== view.page.mainFrame();
        // A redirect goes on with the navigation it belongs to.
        const from = request.redirectedFrom();
        const navigationId = (from && view.navigationIds.get(from)) || ++view.lastNavigation;
        view.navigationIds.set(request, navigationId);
        const answer = await this.event(view, 'navigationStarting', {
          uri, frame: sub, userInitiated: false, redirected: !!from, navigationId,
        });
        const cancelled = !!answer.cancel;
        this.record((r) => r.navigations.push({ uri, cancelled, frame: sub }));
        if (cancelled || answer.gone) return await route.abort('aborted');
      }
      const context = resourceContexts[request.resourceType()] ?? resourceContexts.other;
      const filtered = view.filters.some((f) =>
        (f.context === CONTEXT_ALL || f.context === context) && f.pattern.test(uri));
      if (!filtered) return await route.continue();

      const method = request.method();
      const answer = await this.event(view, 'request', { uri, method, context });
      const response = answer.response;
      if (!response) {
        this.record((r) => r.resources.push({ url: uri, method, status: null, headers: {} }));
        return await (answer.gone ? route.abort('aborted') : route.continue());
      }
      const headers = parseHeaders(response.headers);
      this.record((r) => r.resources.push({
        url: uri, method, status: response.status, reason: response.reason, headers,
      }));
      await route.fulfill({
        status: response.status, headers, body: Buffer.from(response.body, 'base64'),
      });
    } catch (e) {
      if (!view.closed) this.log(`route ${request.url()}: ${e.message.split('\n')[0]}`);
      await route.abort('failed').catch(() => {});
    }
  }

  async end() {
    if (this.closed) return;
    this.closed = true;
    this.log('connection closed');
    for (const [, answer] of this.pending) answer.resolve({ gone: true });
    this.pending.clear();
    this.navigated.reject(new Error('the session ended before a navigation'));
    for (const view of this.views.values()) await this.closeView(view);
    this.ended.resolve();
  }
}

export async function startHarness({ chromium: executablePath = '/usr/bin/chromium', log = () => {} } = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'wren-webview-standin-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath, headless: true, args: chromiumArgs,
  });
  const blank = context.pages()[0] ?? await context.newPage();
  const cdp = await context.newCDPSession(blank);
  const { product, userAgent } = await cdp.send('Browser.getVersion');
  await cdp.detach();
  const browserVersion = product.replace(/^[^/]*\//, '');

  const firstPage = deferred();
  const sessionWaiters = [];
  const harness = {
    records: emptyRecords(),
    sessions: [],
    context,
    pages: new Map(),  // controller page -> view
    browserInfo: { browserVersion, userAgent },
    opening: new Set(),  // controller pages being created
    log,
    navigated(page) { firstPage.resolve(page); },
    // The page of the most recent environment's first navigation (waiting for the first one when
    // there is none yet).
    page(ms = 30000) {
      const last = harness.sessions.filter((s) => s.environment).at(-1);
      return withTimeout(last ? last.navigated.promise : firstPage.promise, ms, 'the first Navigate');
    },
    // The next session that creates an environment (a launcher started after this call).
    nextSession(ms = 30000) {
      const next = deferred();
      sessionWaiters.push(next);
      return withTimeout(next.promise, ms, 'a new session');
    },
    helloed(session) {
      for (const waiter of sessionWaiters.splice(0)) waiter.resolve(session);
    },
    waitFor(predicate, ms = 30000) {
      return new Promise((resolve, reject) => {
        const started = Date.now();
        const poll = () => {
          let done = false;
          try { done = predicate(harness.records); } catch { /* not yet */ }
          if (done) return resolve(harness.records);
          if (Date.now() - started > ms) {
            return reject(new Error(`waitFor: not true after ${ms} ms; records: ${JSON.stringify(harness.records)}`));
          }
          setTimeout(poll, 20);
        };
        poll();
      });
    },
    async close() {
      for (const s of harness.sessions) s.socket.destroy();
      await new Promise((resolve) => server.close(resolve));
      await Promise.all(harness.sessions.map((s) => s.ended.promise));
      await context.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };

  // New windows that a page opens. Chromium creates the window first; its first request comes
  // before Playwright knows its frame, so it is told apart by that. The shell's NewWindowRequested
  // handlers decide before the request goes out; a handled window gets an empty document instead
  // and is closed as soon as it shows up as a page. A window with no request (about:blank) is
  // decided when it shows up.
  const popups = [];  // {handled: Promise<boolean>, claimed}
  const raiseNewWindow = async (uri, opener) => {
    const view = harness.pages.get(opener) ?? [...harness.pages.values()].filter((v) => !v.closed).at(-1);
    if (!view) return false;
    const answer = await view.session.event(view, 'newWindow', { uri, userInitiated: false });
    const handled = !!answer.handled;
    view.session.record((r) => r.newWindows.push({ uri, handled }));
    return handled;
  };
  await context.route('**/*', async (route, request) => {
    let frameless = false;
    try { request.frame(); } catch { frameless = true; }
    try {
      if (frameless && request.isNavigationRequest()) {
        const popup = { handled: raiseNewWindow(request.url(), null), claimed: false };
        popups.push(popup);
        // Aborting would leave a blank window that never shows up as a page; an empty document
        // does, and is closed then.
        if (await popup.handled) {
          return await route.fulfill({
            status: 200, contentType: 'text/html', body: '',
            headers: { 'Content-Security-Policy': "default-src 'none'" },
          });
        }
      }
      await route.continue();
    } catch (e) {
      log(`new window request ${request.url()}: ${e.message.split('\n')[0]}`);
    }
  });
  context.on('page', async (page) => {
    if (page === blank) return;
    const opener = await page.opener().catch(() => null);
    if (!opener) {
      // A controller's page, unless it is a window opened with noopener.
      await Promise.allSettled([...harness.opening]);
      if (harness.pages.has(page)) return;
    }
    let popup = popups.find((p) => !p.claimed);
    if (!popup) {
      if (!opener) return;
      popup = { handled: raiseNewWindow(page.url(), opener) };
    }
    popup.claimed = true;
    if (await popup.handled) await page.close().catch(() => {});
  });

  const server = net.createServer((socket) => {
    const session = new Session(harness, socket, harness.sessions.length + 1);
    harness.sessions.push(session);
    session.log('connected');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  harness.address = `127.0.0.1:${server.address().port}`;
  return harness;
}
