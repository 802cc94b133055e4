// The Windows launcher under wine, through its WebView2 shell, with the real page running in
// Chromium: the stand-in WebView2Loader.dll beside the test build relays the shell's web view to
// the harness (webview/harness.mjs), which drives Debian's Chromium. The content comes from nginx
// on 127.0.0.1; the game is a stand-in program that records how it was started.
//
// Run by CTest inside xvfb-run with:
//   LAUNCHER_DIR     the folder of wren-sagas-test.exe and the stand-in WebView2Loader.dll
//   WRENPATCH_EXE    the Windows tool, to publish the sample release
//   GAME_PROBE       the stand-in game
//   WINDOW_PROBE     the Win32 window inspector
//   LAUNCHER_WINEPREFIX  a wine prefix of this test's own (made when missing)
//   LIBRARY_BIN      the cross-built libraries' DLLs (WINEPATH)
//   WINDOW_TEST_OUT  where the screenshots go
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startHarness } from './webview/harness.mjs';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const launcherDir = env('LAUNCHER_DIR');
const launcherExe = path.join(launcherDir, 'wren-sagas-test.exe');
const wrenpatchExe = env('WRENPATCH_EXE');
const gameProbe = env('GAME_PROBE');
const windowProbe = env('WINDOW_PROBE');
const prefix = env('LAUNCHER_WINEPREFIX');
const out = process.env.WINDOW_TEST_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'wren-win-out-'));
fs.mkdirSync(out, { recursive: true });

const wine = '/usr/lib/wine/wine64';
const wineEnv = {
  ...process.env,
  WINEPREFIX: prefix,
  WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
  WINEPATH: process.env.LIBRARY_BIN || '',
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'wren-win-launcher-'));

// The launcher's local data folder inside the prefix (LocalAppData of wine's user).
const dataDir = path.join(prefix, 'drive_c', 'users', os.userInfo().username, 'AppData', 'Local',
  'com.wrensagas.launcher');
const gameDir = path.join(dataDir, 'game');

function wineRun(args, options = {}) {
  return execFileSync(wine, args, { env: wineEnv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options })
    .replaceAll('\r', '');
}

// --- the window inspector -------------------------------------------------------------------
const probe = (...args) => JSON.parse(wineRun([windowProbe, 'probe', ...args], { timeout: 60000 }));
const windowCount = () => Number(wineRun([windowProbe, 'count'], { timeout: 30000 }).trim());
const closeWindow = () => wineRun([windowProbe, 'close'], { timeout: 30000 });

function desktopShot(name) {
  const file = path.join(out, name);
  execFileSync('import', ['-window', 'root', file], { stdio: 'ignore' });
  return file;
}

// --- content: a sample release on nginx ------------------------------------------------------
const store = path.join(work, 'store');
let nginx = null;
let contentUrl = '';
let slowUrl = '';  // the same store, its chunks held back (for closing in the middle of an update)
let slowServer = null;

function publishRelease() {
  const build = path.join(work, 'release');
  fs.mkdirSync(path.join(build, 'data'), { recursive: true });
  fs.copyFileSync(gameProbe, path.join(build, 'WrenSagas.exe'));
  // Incompressible data: the chunks on the wire are as large as in the game.
  for (let i = 0; i < 6; i++) {
    fs.writeFileSync(path.join(build, 'data', `pack${i}.bin`), crypto.randomBytes(256 * 1024));
  }
  wineRun([wrenpatchExe, 'publish', '--input', build, '--output', store, '--version', '1.0',
    '--launch', 'WrenSagas.exe', '--level', '1', '--chunk-size', '65536'], { timeout: 120000 });
  assert.ok(fs.existsSync(path.join(store, 'windows', 'latest.json')), 'the release is published');
  // A foreign script that the page's policy must keep out.
  fs.writeFileSync(path.join(store, 'evil.js'), 'window.evilRan = true;');
}

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});

async function startNginx() {
  const dir = path.join(work, 'nginx');
  fs.mkdirSync(dir, { recursive: true });
  const fast = await freePort();
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, `daemon off;
worker_processes 1;
${process.getuid() === 0 ? 'user root root;' : ''}
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 64; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  types { application/json json; text/javascript js; }
  default_type application/octet-stream;
  server { listen 127.0.0.1:${fast}; root ${store}; }
}
`);
  nginx = spawn('nginx', ['-c', conf, '-p', dir], { stdio: 'ignore' });
  contentUrl = `http://127.0.0.1:${fast}`;
  for (let i = 0; i < 600; i++) {
    if (await fetch(`${contentUrl}/windows/latest.json`).then((r) => r.ok, () => false)) return;
    await sleep(100);
  }
  throw new Error('nginx did not start');
}
// The same store from this process, for closing in the middle of an update. The first chunk asked
// for comes a byte every 200 ms and never ends, so that reports of the download's progress keep
// reaching the page (the launcher spaces them 100 ms apart), and the other chunks are held until
// the server closes: an update from here is under way until it is stopped (or, half a minute
// after the test should have closed it, ended by the engine's bounds).
let slowChunks = 0;
async function startSlowServer() {
  slowServer = http.createServer((req, res) => {
    const file = path.join(store, path.normalize(new URL(req.url, 'http://x').pathname));
    if (!file.startsWith(store + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    if (!req.url.startsWith('/chunks/')) {
      try { res.end(fs.readFileSync(file)); } catch { res.destroy(); }
      return;
    }
    if (slowChunks++ > 0) return;
    const body = fs.readFileSync(file);
    res.writeHead(200, { 'Content-Length': body.length });
    let sent = 0;
    const timer = setInterval(() => {
      if (sent + 1 < body.length) res.write(body.subarray(sent, ++sent));
    }, 200);
    res.on('close', () => clearInterval(timer));
  });
  await new Promise((resolve) => slowServer.listen(0, '127.0.0.1', resolve));
  slowUrl = `http://127.0.0.1:${slowServer.address().port}`;
}
const accessLog = () => fs.readFileSync(path.join(work, 'nginx', 'access.log'), 'utf8');

// --- running the launcher ------------------------------------------------------------------------
const runs = [];
const harnesses = [];

// Starts the test build under wine. With a harness, the stand-in web view reaches it; without one
// the stand-in behaves as a machine with no WebView2 runtime.
function start({ harness = null, content = contentUrl, extraEnv = {} } = {}) {
  const childEnv = { ...wineEnv, WREN_TEST_CONTENT_URL: content, ...extraEnv };
  if (harness) childEnv.WREN_WEBVIEW_STANDIN = harness.address;
  else delete childEnv.WREN_WEBVIEW_STANDIN;
  const child = spawn(wine, [launcherExe], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, output: '', exited: null };
  child.stdout.on('data', (d) => { run.output += d; });
  child.stderr.on('data', (d) => { run.output += d; });
  run.exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    run.exited = { code, signal };
    resolve(run.exited);
  }));
  runs.push(run);
  return run;
}

// `ms` is a bound against a hang only.
async function exitOf(run, ms = 60000) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), ms); });
  const result = await Promise.race([run.exit, late]).finally(() => clearTimeout(timer));
  if (!result) throw new Error(`the launcher did not end within ${ms} ms\n${run.output}`);
  return result;
}

async function newHarness() {
  const h = await startHarness({ chromium: process.env.CHROMIUM || '/usr/bin/chromium' });
  harnesses.push(h);
  return h;
}

async function closeHarness(h) {
  harnesses.splice(harnesses.indexOf(h), 1);
  await h.close();
  assert.deepEqual([...h.records.notImplemented, ...h.records.wrongThread], []);
}

// The launcher's page in Chromium once the shell navigated; fails with the launcher's output.
async function pageOf(h, run) {
  try {
    return await Promise.race([h.page(60000), run.exit.then((e) => { throw new Error(`ended: ${JSON.stringify(e)}`); })]);
  } catch (e) {
    throw new Error(`${e.message}\n${run.output}`);
  }
}

const buttonText = (page) => page.evaluate(() => document.getElementById('go').textContent);
const waitForButton = (page, label, ms = 60000) =>
  page.waitForFunction((l) => document.getElementById('go').textContent === l, label, { timeout: ms });
// Before a first install the page asks where the game goes: waits for Install and presses it.
async function installWhenAsked(page) {
  await waitForButton(page, 'Install');
  await page.click('#go');
}

// Keeps the prefix's wine server up between programs (it says so with a failure when it already
// runs, which is as good).
// The first program of a wine session also starts wine's own services, which would hold the
// standard streams of whatever started them: a program with no streams starts them.
function persistWineserver() {
  try { execFileSync('wineserver', ['-p'], { env: wineEnv, stdio: 'ignore' }); } catch { /* already up */ }
  // (Its status says nothing: right after a restart it has been 1 now and then.)
  try {
    execFileSync(wine, ['cmd', '/c', 'exit'], { env: wineEnv, stdio: 'ignore', timeout: 300000 });
  } catch { /* the services are up either way */ }
}

function resetData() {
  fs.rmSync(dataDir, { recursive: true, force: true });
}

before(async () => {
  if (!fs.existsSync(path.join(prefix, 'system.reg'))) {
    execFileSync(wine, ['wineboot', '--init'], { env: wineEnv, stdio: 'ignore', timeout: 300000 });
  }
  // One wine server for the whole file: each program start is then quick.
  persistWineserver();
  publishRelease();
  await startNginx();
  await startSlowServer();
});

afterEach(async () => {
  for (const run of runs.splice(0)) {
    if (!run.exited) {
      run.child.kill('SIGKILL');
      await run.exit;
    }
  }
  // Whatever a test did, the shell called nothing the stand-in leaves out, and only from its
  // window's thread.
  const unexpected = harnesses.flatMap((h) => [...h.records.notImplemented, ...h.records.wrongThread]);
  for (const h of harnesses.splice(0)) await h.close();
  assert.deepEqual(unexpected, []);
});

after(() => {
  if (nginx) nginx.kill();
  if (slowServer) {
    slowServer.close();
    slowServer.closeAllConnections();
  }
  try { execFileSync('wineserver', ['-k'], { env: wineEnv, stdio: 'ignore' }); } catch { /* gone */ }
  fs.rmSync(work, { recursive: true, force: true });
});

// --- the tests -----------------------------------------------------------------------------------

test('a fresh install through the Windows shell: the page, its policy, the bridge and Play', async () => {
  resetData();
  const h = await newHarness();
  const given = 'C:\\Runtimes\\Fixed WebView2';
  const run = start({ harness: h, extraEnv: { WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: given } });
  const page = await pageOf(h, run);
  await installWhenAsked(page);
  await waitForButton(page, 'Play');
  assert.ok(fs.existsSync(path.join(gameDir, 'WrenSagas.exe')), 'the game was installed');

  // What the shell asked of the web view.
  const r = h.records;
  assert.equal(r.environments.length, 1);
  assert.equal(r.environments[0].browserExecutableFolder, null);
  assert.match(r.environments[0].userDataFolder, /\\AppData\\Local\\com\.wrensagas\.launcher\\EBWebView$/);
  assert.equal(r.environments[0].envBrowserExecutableFolder, given, 'the variable is left as given');
  assert.deepEqual(
    Object.fromEntries(['AreDefaultContextMenusEnabled', 'IsStatusBarEnabled', 'AreDevToolsEnabled',
      'IsZoomControlEnabled', 'IsWebMessageEnabled', 'AreHostObjectsAllowed', 'AreBrowserAcceleratorKeysEnabled']
      .map((k) => [k, r.settings[k]])),
    { AreDefaultContextMenusEnabled: false, IsStatusBarEnabled: false, AreDevToolsEnabled: false,
      IsZoomControlEnabled: false, IsWebMessageEnabled: true, AreHostObjectsAllowed: false,
      AreBrowserAcceleratorKeysEnabled: false });
  assert.deepEqual(r.controller.bounds && [r.controller.bounds.width, r.controller.bounds.height], [960, 560]);
  assert.deepEqual(r.controller.background, { a: 255, r: 6, g: 5, b: 11 });

  // Every page file with its type, the policy and nosniff; nothing else was asked for.
  const types = { html: 'text/html', css: 'text/css', js: 'text/javascript', woff2: 'font/woff2' };
  await page.evaluate(() => document.fonts.ready);
  const pageFiles = r.resources.filter((x) => !x.url.endsWith('/favicon.ico'));
  for (const file of ['index.html', 'launcher.css', 'launcher.js', 'fonts/cinzel-700.woff2']) {
    assert.ok(pageFiles.some((x) => x.url === `https://wren.localhost/${file}`), `${file}: ${pageFiles.map((x) => x.url)}`);
  }
  for (const x of pageFiles) {
    assert.equal(x.status, 200, x.url);
    const headers = Object.fromEntries(Object.entries(x.headers).map(([k, v]) => [k.toLowerCase(), v]));
    assert.ok(headers['content-type'].startsWith(types[x.url.split('.').pop()]), `${x.url}: ${headers['content-type']}`);
    assert.equal(headers['content-security-policy'], "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'");
    assert.equal(headers['x-content-type-options'], 'nosniff');
  }

  // The policy, as Chromium enforces it from the shell's header.
  const port = new URL(contentUrl).port;
  const policy = await page.evaluate(async (p) => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.head.appendChild(inline);
    const foreign = document.createElement('script');
    foreign.src = `http://127.0.0.1:${p}/evil.js`;
    const foreignResult = await new Promise((resolve) => {
      foreign.onload = () => resolve('loaded');
      foreign.onerror = () => resolve('blocked');
      document.head.appendChild(foreign);
    });
    let evalRan = false;
    try { evalRan = (0, eval)('true'); } catch { /* refused */ }
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { inlineRan: window.inlineRan === true, foreignResult, evilRan: window.evilRan === true, evalRan,
      violations: [...new Set(violations)].sort() };
  }, port);
  assert.deepEqual(policy, { inlineRan: false, foreignResult: 'blocked', evilRan: false, evalRan: false,
    violations: policy.violations });
  assert.ok(policy.violations.some((v) => v.startsWith('script-src')), JSON.stringify(policy.violations));
  assert.doesNotMatch(accessLog(), /evil\.js/, 'no request for the foreign script left Chromium');

  // The bridge: frozen, the transport out of the page's reach, the commands and their refusals.
  const bridge = await page.evaluate(async () => {
    const wren = window.wren;
    let replaced = false;
    try { window.wren = {}; replaced = window.wren !== wren; } catch { /* read-only */ }
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return {
      frozen: Object.isFrozen(wren),
      replaced,
      channelHidden: !(window.chrome && window.chrome.webview),
      check: await settle(wren.invoke('check')),
      selfUpdate: await settle(wren.invoke('self_update')),
      update: await settle(wren.invoke('update', { repair: false })),
      unknown: await settle(wren.invoke('plugin:updater|check', {})),
      wrongRepair: await settle(wren.invoke('update', { repair: 'yes' })),
    };
  });
  assert.match(bridge.selfUpdate.ok?.version ?? '', /^\d+\.\d+\.\d+/, JSON.stringify(bridge.selfUpdate));
  assert.deepEqual(bridge, {
    frozen: true,
    replaced: false,
    channelHidden: true,
    check: { ok: { installed: '1.0', online: true, needs_update: false, server_error: false, paused: null } },
    // The launcher's own version, which the page shows in its footer.
    selfUpdate: { ok: { version: bridge.selfUpdate.ok?.version, updated: false } },
    update: { ok: { version: '1.0', rebuilt: 0 } },
    unknown: { err: 'no such command: plugin:updater|check' },
    wrongRepair: { err: 'invalid arguments for update: repair must be a boolean (true or false)' },
  });

  // Progress events of the install reached the page, each phase ending at its total.
  const progress = r.posted.filter((m) => m.event === 'progress').map((m) => m.payload);
  const downloading = progress.filter((p) => p.phase === 'downloading');
  assert.ok(downloading.length >= 1, JSON.stringify(progress.slice(0, 5)));
  const last = downloading.at(-1);
  assert.equal(last.done, last.total);

  // Nowhere else to go: a foreign navigation and a new window are refused.
  await page.evaluate((p) => { location.href = `http://127.0.0.1:${p}/evil.js`; }, port);
  await page.evaluate(() => window.open('https://example.com/', '_blank'));
  await h.waitFor((x) => x.navigations.some((n) => n.cancelled) && x.newWindows.length > 0, 10000);
  assert.equal(page.url(), 'https://wren.localhost/index.html');
  assert.deepEqual(r.newWindows.map((w) => w.handled), [true]);
  assert.equal(await buttonText(page), 'Play');

  // A web message from a document of another origin runs nothing and gets no answer (here it
  // asks for Play, which would end the launcher).
  const session = h.sessions.at(-1);
  const view = [...session.views.values()][0];
  for (const source of ['https://evil.example/index.html', 'https://wren.localhost.evil.example/index.html']) {
    const id = `foreign ${source}`;
    await session.event(view, 'webMessage', { source, json: JSON.stringify({ id, cmd: 'play', args: '{}' }) });
    await sleep(1000);
    assert.equal(run.exited, null, `${source}: the launcher keeps running`);
    assert.ok(!r.posted.some((m) => m.id === id), `${source}: no answer`);
  }

  await page.screenshot({ path: path.join(out, 'windows-page-ready.png') });
  desktopShot('windows-desktop-ready.png');

  // Play: the game starts in its folder with no arguments, and the launcher ends with 0.
  fs.rmSync(path.join(gameDir, 'probe.txt'), { force: true });
  await page.click('#go');
  assert.deepEqual(await exitOf(run), { code: 0, signal: null });
  const proof = path.join(gameDir, 'probe.txt');
  for (let i = 0; i < 600 && !fs.existsSync(proof); i++) await sleep(100);
  const [cwd, argc] = fs.readFileSync(proof, 'utf8').trim().split('\n');
  assert.match(cwd, /\\AppData\\Local\\com\.wrensagas\.launcher\\game$/i);
  assert.equal(argc, '1', 'no arguments besides the program name');
});

test('with the server gone, a second start offers Play with the version installed', async () => {
  // Follows the install above.
  assert.ok(fs.existsSync(path.join(gameDir, 'WrenSagas.exe')), 'the game is installed');
  const h = await newHarness();
  const run = start({ harness: h, content: `http://127.0.0.1:${await freePort()}` });
  const page = await pageOf(h, run);
  await waitForButton(page, 'Play');
  const status = await page.evaluate(() => document.getElementById('status').textContent);
  assert.equal(status, "Can't reach the update server, so you'll play the version you have.");
  assert.equal(h.records.environments[0].envBrowserExecutableFolder, null, 'nothing sets the variable');
  await page.screenshot({ path: path.join(out, 'windows-page-offline.png') });
  closeWindow();
  assert.deepEqual(await exitOf(run), { code: 0, signal: null });
});

// Wine hands no other process a window's class brush or icons, so the background is read from the
// screen and the icons from the X window that wine made.
function xWindowIcons() {
  const id = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Wren Sagas$'], { encoding: 'utf8' })
    .trim().split('\n')[0];
  const text = execFileSync('xprop', ['-id', id, '_NET_WM_ICON'], { encoding: 'utf8' });
  return [...text.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
}

// Restarts the wine server with the given screen scale (LogPixels) for the programs started next.
function setDpi(dpi) {
  wineRun(['reg', 'add', 'HKCU\\Control Panel\\Desktop', '/v', 'LogPixels', '/t', 'REG_DWORD', '/d', String(dpi), '/f']);
  execFileSync('wineserver', ['-k'], { env: wineEnv, stdio: 'ignore' });
  execFileSync('wineserver', ['-w'], { env: wineEnv, stdio: 'ignore' });
  persistWineserver();
}

test('the window through Win32: title, style, background and icon; 960x560 logical pixels at 96 and 144 DPI', async () => {
  try {
    for (const dpi of [96, 144]) {
      setDpi(dpi);
      const h = await newHarness();
      const run = start({ harness: h });
      await pageOf(h, run);
      const w = probe();
      assert.equal(w.title, 'Wren Sagas');
      assert.deepEqual([w.thickFrame, w.maximizeBox, w.minimizeBox, w.caption, w.sysMenu],
        [false, false, true, true, true], JSON.stringify(w));
      assert.equal(w.dpi, dpi);
      assert.deepEqual(w.client, { width: 960 * dpi / 96, height: 560 * dpi / 96 });
      assert.equal(w.centered, true, JSON.stringify(w));
      assert.equal(wineRun([windowProbe, 'pixel']).trim(), '#06050B');
      assert.ok(xWindowIcons().length >= 2, 'a large and a small icon');
      desktopShot(`windows-desktop-${dpi}dpi.png`);
      closeWindow();
      assert.deepEqual(await exitOf(run), { code: 0, signal: null });
      await closeHarness(h);
    }
  } finally {
    setDpi(96);
  }
});

test('a second start raises the first window and exits 0', async () => {
  const h = await newHarness();
  const first = start({ harness: h });
  await pageOf(h, first);
  probe();
  wineRun([windowProbe, 'minimize']);
  const second = start({ harness: h });
  assert.deepEqual(await exitOf(second), { code: 0, signal: null }, second.output);
  assert.equal(first.exited, null, 'the first launcher keeps running');
  assert.equal(windowCount(), 1);
  assert.equal(probe().iconic, false, 'the first window was restored');
  assert.equal(h.records.environments.length, 1, 'the second start made no web view');
  closeWindow();
  assert.deepEqual(await exitOf(first), { code: 0, signal: null });
});

test('closing the window during an update: exit 0, the marker stays, the next start finishes', async () => {
  resetData();
  const h = await newHarness();
  const run = start({ harness: h, content: slowUrl });
  const page = await pageOf(h, run);
  await installWhenAsked(page);
  // Some chunks are in, more are coming.
  await h.waitFor((x) => x.posted.some((m) => m.event === 'progress' && m.payload.phase === 'downloading'
    && m.payload.done > 0 && m.payload.done < m.payload.total), 60000);
  assert.match(await buttonText(page), /^Downloading /);
  closeWindow();
  assert.deepEqual(await exitOf(run), { code: 0, signal: null });
  assert.ok(fs.existsSync(path.join(gameDir, '.wren', 'updating')),
    `the marker stays for the next start: ${fs.readdirSync(gameDir, { recursive: true })}\n${run.output}`);
  assert.ok(!fs.existsSync(path.join(gameDir, 'data', 'pack5.bin')), 'the update did not finish');

  const h2 = await newHarness();
  const next = start({ harness: h2 });
  const page2 = await pageOf(h2, next);
  await waitForButton(page2, 'Play');
  assert.ok(fs.existsSync(path.join(gameDir, 'data', 'pack5.bin')));
  assert.ok(!fs.existsSync(path.join(gameDir, '.wren', 'updating')));
  closeWindow();
  assert.deepEqual(await exitOf(next), { code: 0, signal: null });
});

// --- the folder picker, a minimised window, the download speed ---------------------------------

// A folder on the prefix's C: drive: as the launcher names it, and as this test reaches it.
const cFolder = (...parts) => ({
  windows: ['C:', 'users', os.userInfo().username, ...parts].join('\\'),
  unix: path.join(prefix, 'drive_c', 'users', os.userInfo().username, ...parts),
});
// The launcher's dialog (the folder picker) once it shows, with its controls. Waited for without
// blocking this process, which relays the page's call that opens it.
const dialogOf = async () => JSON.parse(await new Promise((resolve, reject) => {
  execFile(wine, [windowProbe, 'dialog'], { env: wineEnv, encoding: 'utf8', timeout: 60000 },
    (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(stdout)));
}));
// Polls `fn` until it gives something truthy; `ms` is a bound against a hang only.
async function until(fn, what, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) {
    const value = fn();
    if (value) return value;
  }
  throw new Error(`not within ${ms} ms: ${what}`);
}
// The answer of a call; `ms` is a bound against a hang only.
async function answerOf(call, ms = 30000) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms); });
  return Promise.race([call, late]).finally(() => clearTimeout(timer));
}
// A command called from the page: {value} or {error} (the rejection's text).
const invokeFromPage = (page, cmd, args = {}) => page.evaluate(([c, a]) =>
  window.wren.invoke(c, a).then((value) => ({ value }), (error) => ({ error: String(error) })), [cmd, args]);

test('the folder picker over the window: opened at the game folder or the nearest one above it; a folder typed in, Escape, closing the window', async () => {
  const dataFolder = cFolder('AppData', 'Local', 'com.wrensagas.launcher');
  const settingsFile = path.join(dataDir, 'settings.json');
  // "." typed in picks the folder the picker opened at.
  const cases = [
    { name: 'the game folder', gameFolder: null, content: contentUrl, opensAt: `${dataFolder.windows}\\game` },
    { name: 'a chosen folder not made yet', gameFolder: `${dataFolder.windows}\\Not Yet\\Deeper`,
      content: 'http://127.0.0.1:9', opensAt: dataFolder.windows },
  ];
  for (const c of cases) {
    if (c.gameFolder) {
      fs.mkdirSync(dataDir, { recursive: true });
      fs.writeFileSync(settingsFile, JSON.stringify({ game_folder: c.gameFolder }));
    } else {
      fs.rmSync(settingsFile, { force: true });
    }
    const h = await newHarness();
    const run = start({ harness: h, content: c.content });
    const page = await pageOf(h, run);
    await page.waitForFunction(() => !document.getElementById('go').disabled, null, { timeout: 60000 });
    const picked = invokeFromPage(page, 'choose_folder');
    const dialog = await dialogOf();
    assert.deepEqual([dialog.owned, dialog.launcherEnabled], [true, false],
      `${c.name}: owned by the launcher's window and modal to it: ${JSON.stringify(dialog)}`);
    if (!c.gameFolder) desktopShot('windows-folder-picker.png');
    wineRun([windowProbe, 'dialog-type', '.']);
    assert.equal((await answerOf(picked)).value?.path, c.opensAt, c.name);
    assert.ok(!fs.existsSync(path.join(dataDir, 'Not Yet')), `${c.name}: the picker made no folder`);
    closeWindow();
    assert.deepEqual(await exitOf(run), { code: 0, signal: null });
    await closeHarness(h);
  }
  fs.rmSync(settingsFile, { force: true });

  const h = await newHarness();
  const run = start({ harness: h });
  const page = await pageOf(h, run);
  await waitForButton(page, 'Play');
  // A name beyond ASCII comes back as typed.
  const chosen = cFolder('Wrën Sägas – Spiele');
  fs.mkdirSync(chosen.unix, { recursive: true });
  const picked = invokeFromPage(page, 'choose_folder');
  await dialogOf();
  wineRun([windowProbe, 'dialog-type', chosen.windows]);
  const answer = await answerOf(picked);
  assert.equal(answer.value?.path, chosen.windows, JSON.stringify(answer));

  // One picker at a time: a second call while it is open is refused, and the first goes on.
  const cancelled = invokeFromPage(page, 'choose_folder');
  await dialogOf();
  assert.deepEqual(await answerOf(invokeFromPage(page, 'choose_folder')),
    { error: 'the folder picker is open already' });
  wineRun([windowProbe, 'dialog-key', 'escape']);
  assert.deepEqual((await answerOf(cancelled)).value?.path, null);

  // Closing the window while the picker is open closes both, and the launcher ends as after any
  // close (the worker that waited on the picker is not left behind).
  invokeFromPage(page, 'choose_folder').catch(() => { /* the page goes with the window */ });
  await dialogOf();
  closeWindow();
  assert.deepEqual(await exitOf(run), { code: 0, signal: null }, run.output);
  assert.equal(windowCount(), 0);
});

test('a minimised window rests: the page is hidden and its embers stop; restored, they drift on', async () => {
  resetData();
  const h = await newHarness();
  // An update that stays under way: the embers drift while the page is shown.
  const run = start({ harness: h, content: slowUrl });
  const page = await pageOf(h, run);
  await installWhenAsked(page);
  const state = () => page.evaluate(() => ({
    visibility: document.visibilityState, rest: document.documentElement.classList.contains('rest'),
  }));
  await page.waitForFunction(() => document.getElementById('go').disabled
    && !document.documentElement.classList.contains('rest'), null, { timeout: 60000 });
  assert.deepEqual(await state(), { visibility: 'visible', rest: false });

  wineRun([windowProbe, 'minimize']);
  await h.waitFor((r) => r.controller.visible === false);
  await page.waitForFunction(() => document.visibilityState === 'hidden', null, { timeout: 30000 });
  assert.deepEqual(await state(), { visibility: 'hidden', rest: true });
  assert.equal(probe().iconic, true);
  desktopShot('windows-minimised.png');

  wineRun([windowProbe, 'restore']);
  await h.waitFor((r) => r.controller.visible === true);
  await page.waitForFunction(() => document.visibilityState === 'visible', null, { timeout: 30000 });
  assert.deepEqual(await state(), { visibility: 'visible', rest: false });
  assert.deepEqual(h.records.controller.bounds && [h.records.controller.bounds.width, h.records.controller.bounds.height],
    [960, 560], 'the web view fills the restored window');
  closeWindow();
  assert.deepEqual(await exitOf(run), { code: 0, signal: null });
});

test('the download speed chosen on the page: the launcher answers it, settings.json keeps it, the next start shows it', async () => {
  const settingsFile = path.join(dataDir, 'settings.json');
  const saved = () => {
    try { return JSON.parse(fs.readFileSync(settingsFile, 'utf8')).download_speed; } catch { return undefined; }
  };
  const h = await newHarness();
  const run = start({ harness: h });
  const page = await pageOf(h, run);
  await page.waitForSelector('#speed:not([hidden])', { timeout: 60000 });
  const values = await page.$$eval('#speed-choice option', (options) => options.map((o) => o.value));
  const shown = await page.$eval('#speed-choice', (s) => s.value);
  const limit = values.find((v) => v !== '0' && v !== shown);
  assert.ok(limit, `a limit to choose among ${values}`);

  await page.selectOption('#speed-choice', limit);
  await until(() => saved() === Number(limit), `settings.json holds ${limit}`);
  await page.screenshot({ path: path.join(out, 'windows-speed-limit.png') });
  assert.deepEqual((await invokeFromPage(page, 'download_speed')).value, { bytes_per_second: Number(limit) });
  closeWindow();
  assert.deepEqual(await exitOf(run), { code: 0, signal: null });
  await closeHarness(h);

  const h2 = await newHarness();
  const next = start({ harness: h2 });
  const page2 = await pageOf(h2, next);
  await page2.waitForSelector('#speed:not([hidden])', { timeout: 60000 });
  assert.equal(await page2.$eval('#speed-choice', (s) => s.value), limit);
  // And back to no limit.
  await page2.selectOption('#speed-choice', '0');
  await until(() => saved() === 0, 'settings.json holds 0');
  assert.deepEqual((await invokeFromPage(page2, 'download_speed')).value, { bytes_per_second: 0 });
  closeWindow();
  assert.deepEqual(await exitOf(next), { code: 0, signal: null });
});

test('Move game: the game copied onto another disk and back, each folder used by the next start', async () => {
  resetData();
  const settingsFile = path.join(dataDir, 'settings.json');
  const kept = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  // /dev/shm is a file system of its own: the move copies there and back instead of renaming.
  const shm = fs.mkdtempSync('/dev/shm/wren-move-');
  const away = path.join(shm, 'Wren Sagas');
  const awayWindows = 'Z:' + away.replaceAll('/', '\\');
  try {
    const h = await newHarness();
    const run = start({ harness: h });
    const page = await pageOf(h, run);
    await installWhenAsked(page);
    await waitForButton(page, 'Play');
    const moved = await invokeFromPage(page, 'move_game', { path: awayWindows });
    assert.deepEqual(moved, { value: { path: awayWindows } }, run.output);
    assert.ok(fs.existsSync(path.join(away, 'WrenSagas.exe')), 'the game is in the new folder');
    assert.ok(!fs.existsSync(path.join(gameDir, 'WrenSagas.exe')), 'and no longer in the old one');
    assert.equal(kept().game_folder, awayWindows);
    closeWindow();
    assert.deepEqual(await exitOf(run), { code: 0, signal: null });
    await closeHarness(h);

    // The next start finds it there, up to date, and moves it back.
    const h2 = await newHarness();
    const next = start({ harness: h2 });
    const page2 = await pageOf(h2, next);
    await waitForButton(page2, 'Play');
    const checked = await invokeFromPage(page2, 'check');
    assert.equal(checked.value?.installed, '1.0', JSON.stringify(checked));
    assert.equal(checked.value?.needs_update, false);
    const back = await invokeFromPage(page2, 'move_game', { path: gameDir.replace(prefix + '/drive_c', 'C:').replaceAll('/', '\\') });
    assert.ok(back.value, JSON.stringify(back));
    assert.ok(fs.existsSync(path.join(gameDir, 'WrenSagas.exe')), 'the game is back');
    assert.ok(!fs.existsSync(path.join(away, 'WrenSagas.exe')));
    closeWindow();
    assert.deepEqual(await exitOf(next), { code: 0, signal: null });
  } finally {
    fs.rmSync(shm, { recursive: true, force: true });
  }
});

test('no WebView2 runtime: exit 101 with the reason, and no window', async () => {
  const run = start();
  const exited = await exitOf(run);
  assert.deepEqual(exited, { code: 101, signal: null });
  assert.match(run.output, /the launcher window could not open: the WebView2 runtime is not installed/);
  assert.equal(windowCount(), 0);
});
