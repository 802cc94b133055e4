// The stand-in WebView2Loader.dll with harness.mjs: standin_client.exe (a small shell of its own)
// runs under wine against the harness, and what it and the page see is checked.
//
//   STANDIN_DIR=<build>/standin node --test app/windows/tests/webview/standin.test.mjs
//
// STANDIN_DIR holds WebView2Loader.dll and standin_client.exe (standin.cmake writes both there).
// The wine prefix is made once in /tmp (STANDIN_WINEPREFIX to choose another). Without DISPLAY the
// test starts its own Xvfb.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { parseHeaders, startHarness, wildcardToRegExp } from './harness.mjs';

const wine = '/usr/lib/wine/wine64';
const standinDir = process.env.STANDIN_DIR;
const prefix = process.env.STANDIN_WINEPREFIX || '/tmp/wren-webview-standin-wine';
const client = standinDir && path.join(standinDir, 'standin_client.exe');

const E_INVALIDARG = '0x80070057';
const E_NOTIMPL = '0x80004001';
const E_NOINTERFACE = '0x80004002';
const E_ACCESSDENIED = '0x80070005';
const RPC_E_WRONG_THREAD = '0x8001010e';
const ERROR_INVALID_STATE = '0x8007139f';
const ERROR_FILE_NOT_FOUND = '0x80070002';

const wineEnv = {
  ...process.env,
  WINEPREFIX: prefix,
  WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
};

let xvfb = null;

// Starts an X server of its own when there is no display; resolves to the display name.
async function display() {
  if (process.env.DISPLAY) return process.env.DISPLAY;
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return `:${number}`;
}

// One run of standin_client.exe under wine: its "result: name=value" lines, its standard error
// and its end.
function launch(args, env) {
  const child = spawn(wine, [client, ...args], { env: { ...wineEnv, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { results: {}, stderr: '', waiters: [] };
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    out += chunk;
    for (const m of out.matchAll(/^result: ([\w-]+)=(.*?)\r?$/gm)) run.results[m[1]] = m[2];
    run.waiters = run.waiters.filter((w) => !(w.name in run.results && (w.resolve(run.results[w.name]), true)));
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { run.stderr += chunk; });
  run.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  run.result = (name) => (name in run.results
    ? Promise.resolve(run.results[name])
    : new Promise((resolve) => run.waiters.push({ name, resolve })));
  run.kill = () => child.kill('SIGKILL');
  return run;
}

before(async () => {
  assert.ok(standinDir, 'STANDIN_DIR must name the folder with WebView2Loader.dll and standin_client.exe');
  for (const file of ['WebView2Loader.dll', 'standin_client.exe']) {
    assert.ok(fs.existsSync(path.join(standinDir, file)), `${file} is missing from ${standinDir}`);
  }
  wineEnv.DISPLAY = await display();
  if (!fs.existsSync(path.join(prefix, 'system.reg'))) {
    const boot = spawnSync(wine, ['wineboot', '--init'], { env: wineEnv, stdio: 'ignore', timeout: 240000 });
    assert.equal(boot.status, 0, 'wineboot --init failed');
  }
});

after(() => {
  spawnSync('/usr/lib/wine/wineserver', ['-k'], { env: wineEnv, stdio: 'ignore' });
  xvfb?.kill();
});

test('with WREN_WEBVIEW_STANDIN unset, environment creation fails at once as with no runtime', async () => {
  const run = launch(['no-runtime'], { WREN_WEBVIEW_STANDIN: '' });
  assert.equal(await run.exited, 0);
  assert.equal(run.results.create, ERROR_FILE_NOT_FOUND);
  assert.equal(run.results['handler-ran'], '0');
});

test('filter wildcards match the whole URI, with * and ? escapable', () => {
  const cases = [
    ['https://app.test/*', 'https://app.test/index.html', true],
    ['https://app.test/*', 'https://app.test/', true],
    ['https://app.test/*', 'https://app.test.evil/x', false],
    ['https://app.test/*', 'http://app.test/x', false],
    ['*.js', 'https://a.test/b.js', true],
    ['*.js', 'https://a.test/b.json', false],
    ['https://a.test/?.css', 'https://a.test/x.css', true],
    ['https://a.test/?.css', 'https://a.test/xy.css', false],
    ['https://a.test/\\*', 'https://a.test/*', true],
    ['https://a.test/\\*', 'https://a.test/x', false],
    ['', 'https://a.test/', false],
  ];
  for (const [filter, uri, expected] of cases) {
    assert.equal(wildcardToRegExp(filter).test(uri), expected, `${filter} against ${uri}`);
  }
  assert.deepEqual(parseHeaders('A: 1\r\nB: two: parts\r\na: 3\r\n\r\n'), { A: '1, 3', B: 'two: parts' });
});

describe('a shell under wine', { timeout: 180000 }, () => {
  let h;
  let run;
  let page;
  const logs = [];

  before(async () => {
    h = await startHarness({ log: (line) => logs.push(line) });
    run = launch([], { WREN_WEBVIEW_STANDIN: h.address, WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: 'C:\\runtime' });
    try {
      page = await h.page(60000);
      await page.waitForFunction(() => window.appRan === true, null, { timeout: 30000 });
    } catch (e) {
      run.kill();
      throw new Error(`${e.message}\nclient: ${JSON.stringify(run.results)}\n${run.stderr}\n${logs.join('\n')}`);
    }
  });

  after(async () => {
    run?.kill();
    await h?.close();
  });

  // Posts `value` from the page and waits until the page has received `count` messages.
  const postAndWait = async (value, count) => {
    await page.evaluate((v) => window.bridge.post(v), value);
    await page.waitForFunction((n) => window.received.length >= n, count, { timeout: 20000 });
    return page.evaluate(() => window.received.at(-1));
  };

  test('the environment gets what the shell passed, and completes later on the UI thread', async () => {
    assert.equal(run.results.create, '0x00000000');
    assert.equal(run.results['environment-async'], '1');
    assert.equal(run.results['environment-thread'], 'ui');
    assert.match(run.results['browser-version'], /^\d+\.\d+\.\d+\.\d+$/);
    const [environment] = h.records.environments;
    assert.equal(environment.browserExecutableFolder, null);
    assert.equal(environment.userDataFolder, 'C:\\users\\Public\\WrenStandin\\EBWebView');
    assert.equal(environment.envBrowserExecutableFolder, 'C:\\runtime');
    assert.equal(environment.options.additionalBrowserArguments, '--standin-client-flag');
  });

  test('the controller and the settings are recorded, and the viewport follows the bounds', async () => {
    const { controller, settings } = h.records;
    const [width, height] = run.results.bounds.split('x').map(Number);
    assert.deepEqual(controller.bounds, { left: 0, top: 0, right: width, bottom: height, width, height });
    assert.deepEqual(page.viewportSize(), { width, height });
    assert.deepEqual(controller.background, { a: 255, r: 6, g: 5, b: 11 });
    assert.deepEqual(controller.focus, ['programmatic']);
    assert.deepEqual(settings, {
      AreDefaultContextMenusEnabled: false, IsStatusBarEnabled: false, AreDevToolsEnabled: false,
      IsZoomControlEnabled: false, AreHostObjectsAllowed: false, IsWebMessageEnabled: true,
      AreBrowserAcceleratorKeysEnabled: false,
    });
    assert.equal(run.results.devtools, '0');
    assert.equal(run.results['no-interface'], E_NOINTERFACE);
    assert.match(run.results.script, /^0x00000000 \S+/);
  });

  test('the page comes from WebResourceRequested and Chromium enforces its CSP', async () => {
    const state = await page.evaluate(async () => ({
      url: location.href,
      inlineRan: window.inlineRan ?? false,
      missing: (await fetch('/missing.txt')).status,
    }));
    assert.deepEqual(state, { url: 'https://app.test/index.html', inlineRan: false, missing: 404 });
    const served = Object.fromEntries(h.records.resources.map((r) => [new URL(r.url).pathname, r]));
    for (const file of ['/index.html', '/app.js']) {
      assert.equal(served[file].status, 200, file);
      assert.match(served[file].headers['Content-Security-Policy'], /^default-src 'self'/, file);
    }
    assert.equal(served['/missing.txt'].status, 404);
  });

  test('web messages go both ways; the bridge keeps chrome.webview and the page loses it', async () => {
    assert.equal(await page.evaluate(() => window.bridge.webviewHidden), true);
    const cases = [
      { value: { a: 1, list: [true, null] }, string: null, stringResult: E_INVALIDARG },
      { value: 'a string', string: 'a string', stringResult: '0x00000000' },
      { value: 42, string: null, stringResult: E_INVALIDARG },
    ];
    let count = await page.evaluate(() => window.received.length);
    for (const c of cases) {
      const got = await postAndWait(c.value, ++count);
      assert.deepEqual(got, {
        data: { echo: c.value, string: c.string, stringResult: c.stringResult, source: 'https://app.test/index.html' },
        fromWebview: true,
      }, JSON.stringify(c.value));
    }
    assert.equal(run.results['removed-handler-ran'], undefined);
    assert.equal(h.records.messagesIn, cases.length);
    assert.equal(h.records.messagesOut, cases.length);
    assert.deepEqual(h.records.posted.map((m) => m.echo), cases.map((c) => c.value));
  });

  test('navigations the shell cancels leave the page as it was', async () => {
    await page.evaluate(() => { window.marker = 'still here'; });
    const cases = [
      { go: () => { location.href = 'https://foreign.test/top'; }, uri: 'https://foreign.test/top', frame: false, cancelled: true },
      { go: () => { const f = document.createElement('iframe'); f.src = 'https://foreign.test/frame'; document.body.append(f); }, uri: 'https://foreign.test/frame', frame: true, cancelled: true },
      { go: () => { const f = document.createElement('iframe'); f.src = 'https://app.test/index.html?frame'; document.body.append(f); }, uri: 'https://app.test/index.html?frame', frame: true, cancelled: false },
    ];
    for (const c of cases) {
      await page.evaluate(c.go);
      const records = await h.waitFor((r) => r.navigations.some((n) => n.uri === c.uri), 20000);
      assert.deepEqual(records.navigations.find((n) => n.uri === c.uri),
        { uri: c.uri, cancelled: c.cancelled, frame: c.frame });
    }
    assert.equal(await page.evaluate(() => window.marker), 'still here');
    assert.equal(page.url(), 'https://app.test/index.html');
    assert.equal(h.records.navigations[0].uri, 'https://app.test/index.html');
  });

  test('new windows: handled ones do not stay open, the others do', async () => {
    const cases = [
      { open: () => window.open('https://app.test/other'), uri: 'https://app.test/other', handled: true },
      { open: () => document.getElementById('blank').click(), uri: 'https://app.test/blank-target', handled: true },
      { open: () => window.open('https://app.test/popup-allowed'), uri: 'https://app.test/popup-allowed', handled: false },
    ];
    for (const c of cases) {
      const popup = h.context.waitForEvent('page');
      await page.evaluate(c.open);
      const records = await h.waitFor((r) => r.newWindows.some((w) => w.uri === c.uri), 20000);
      assert.deepEqual(records.newWindows.find((w) => w.uri === c.uri), { uri: c.uri, handled: c.handled });
      const opened = await popup;
      if (c.handled) {
        await opened.waitForEvent('close', { timeout: 20000 }).catch(() => {});
        assert.ok(opened.isClosed(), `${c.uri} stayed open`);
      } else {
        assert.ok(!opened.isClosed(), `${c.uri} was closed`);
        await opened.close();
      }
    }
  });

  test('unimplemented methods and calls from another thread are reported', async () => {
    const got = await postAndWait({ cmd: 'unimplemented' }, await page.evaluate(() => window.received.length + 1));
    assert.deepEqual(got.data, { cmd: 'unimplemented', title: E_NOTIMPL, wrongThread: RPC_E_WRONG_THREAD, export: E_NOTIMPL });
    await h.waitFor((r) => r.notImplemented.includes('GetAvailableCoreWebView2BrowserVersionString'), 20000);
    assert.deepEqual(h.records.notImplemented,
      ['ICoreWebView2::get_DocumentTitle', 'GetAvailableCoreWebView2BrowserVersionString']);
    assert.deepEqual(h.records.wrongThread, ['ICoreWebView2Controller::put_IsVisible']);
    assert.match(run.stderr, /not implemented: ICoreWebView2::get_DocumentTitle/);
  });

  test('Close closes the page, and later calls fail with ERROR_INVALID_STATE', async () => {
    const closed = page.waitForEvent('close', { timeout: 20000 });
    await page.evaluate(() => window.bridge.post({ cmd: 'close' }));
    await closed;
    assert.equal(await run.exited, 0);
    assert.equal(run.results.close, '0x00000000');
    assert.equal(run.results['bounds-after-close'], ERROR_INVALID_STATE);
    assert.equal(run.results['navigate-after-close'], ERROR_INVALID_STATE);
    assert.equal(run.results.exit, '0');
  });

  test('a second launcher start is a session of its own; with web messages off nothing flows, and a lost connection neither hangs nor crashes it', async () => {
    const next = h.nextSession(60000);
    const second = launch([], { WREN_WEBVIEW_STANDIN: h.address });
    try {
      const session = await next;
      assert.notEqual(session, h.sessions[0]);
      page = await session.page(60000);
      await page.waitForFunction(() => window.appRan === true, null, { timeout: 30000 });

      // The client keeps calling into the stand-in while the connection goes away.
      await postAndWait({ cmd: 'linger' }, 1);
      await page.evaluate(() => window.bridge.post({ cmd: 'disable' }));
      assert.equal(await second.result('post-when-disabled'), E_ACCESSDENIED);
      await page.evaluate(() => window.bridge.post({ after: 'disabled' }));
      await h.waitFor(() => session.records.messages.some((m) => m.dir === 'in' && m.json === '{"after":"disabled"}'), 20000);
      assert.deepEqual(session.records.messages.filter((m) => m.dir === 'in').map((m) => m.delivered), [true, true, false]);
      assert.equal(await page.evaluate(() => window.received.length), 1);

      session.socket.destroy();
      assert.equal(await second.exited, 0);
      assert.equal(second.results.survived, '1');
      assert.match(second.stderr, /nothing more is delivered/);
    } finally {
      second.kill();
    }
  });
});
