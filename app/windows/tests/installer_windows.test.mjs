// The launcher's Windows installer under wine, in a wine prefix of its own made fresh for this
// file: a quiet install, an update that starts the launcher again with its arguments, waiting for
// a launcher that still runs, the uninstaller, WebView2's bootstrapper, and the launcher's
// self-update end to end: an installed launcher finds the next version announced by a loopback
// endpoint, downloads and verifies the signed installer, hands it over and ends; the installer
// replaces it and starts the new one. Releases are made as a studio makes them, with
// `wrenpatch launcher-release` and a key made by the minisign tool. The launcher runs through the stand-in web view (the real
// page in Chromium, webview/harness.mjs).
//
// The installers are made here with the build's own script (installer/make_installer.cmake), with
// the test build of the launcher and the stand-in WebView2Loader.dll in place of the real ones,
// or a stand-in launcher that records its arguments (args_probe).
//
// Run by CTest inside xvfb-run; the environment names the build's pieces (app/windows/CMakeLists.txt).
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startHarness } from './webview/harness.mjs';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const version = env('WREN_VERSION');
const nextVersion = env('WREN_NEXT_VERSION');
const laterVersion = nextVersion.replace(/\d+$/, (p) => String(Number(p) + 1));
const prefix = env('INSTALLER_WINEPREFIX');
const work = env('INSTALLER_TEST_WORK');
const out = process.env.WINDOW_TEST_OUT || path.join(work, 'screenshots');
const argsProbe = env('ARGS_PROBE');
const installProbe = env('INSTALL_PROBE');
const windowProbe = env('WINDOW_PROBE');

const wine = '/usr/lib/wine/wine64';
// No WINEPATH: an installed launcher must find every DLL it needs beside itself.
const wineEnv = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
delete wineEnv.WINEPATH;
delete wineEnv.WREN_WEBVIEW_STANDIN;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const user = os.userInfo().username;
const profile = path.join(prefix, 'drive_c', 'users', user);
const installDir = path.join(profile, 'AppData', 'Local', 'Programs', 'Wren Sagas');
const installedExe = path.join(installDir, 'wren-sagas.exe');
const startMenuLink = path.join(profile, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Wren Sagas.lnk');
const dataDir = path.join(profile, 'AppData', 'Local', 'com.wrensagas.launcher');
const winInstallDir = `C:\\users\\${user}\\AppData\\Local\\Programs\\Wren Sagas`;
const uninstallKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.wrensagas.launcher';
const webview2Key = 'HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
// A Linux path as the programs under wine name it.
const winPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

function wineRun(args, options = {}) {
  return execFileSync(wine, args, { env: wineEnv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000, ...options })
    .replaceAll('\r', '');
}

// Runs a program under wine to its end: {code, output}.
function wineStatus(args, extraEnv = {}, timeout = 120000) {
  return new Promise((resolve, reject) => {
    const child = spawn(wine, args, { env: { ...wineEnv, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${args[0]} did not end within ${timeout} ms\n${output}`)); }, timeout);
    child.on('exit', (code) => { clearTimeout(timer); resolve({ code, output }); });
  });
}

// The values of a registry key, or null when it does not exist.
function regQuery(key) {
  let text;
  try { text = wineRun(['reg', 'query', key]); } catch { return null; }
  const values = {};
  for (const line of text.split('\n')) {
    const m = line.match(/^\s{4}(\S+)\s{4}(REG_\w+)\s{4}(.*)$/);
    if (m) values[m[1]] = m[2] === 'REG_DWORD' ? Number(m[3]) : m[3];
  }
  return values;
}

const probeJson = (...args) => JSON.parse(wineRun([installProbe, ...args]));
const installLog = () => fs.readFileSync(path.join(installDir, 'install.log')).toString('utf16le').replace(/^\uFEFF/, '');

async function waitFor(predicate, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(100);
  }
}

// --- installers --------------------------------------------------------------------------------
const installers = {};
function makeInstaller(name, { launcher, version: v, bootstrapper, fileWait }) {
  const file = path.join(work, `${name}-setup.exe`);
  const args = [`-DMAKENSIS=${env('MAKENSIS')}`, `-DOBJDUMP=${env('OBJDUMP')}`, `-DLAUNCHER=${launcher}`,
    `-DLOADER=${env('STANDIN_DLL')}`, `-DDLL_DIRS=${env('LIBRARY_BIN')}`,
    `-DLICENSES=${env('LAUNCHER_LICENSES').replaceAll('|', ';')}`, `-DVERSION=${v}`, `-DPUBLISHER=${env('WREN_PUBLISHER')}`,
    `-DICON=${env('LAUNCHER_ICON')}`, `-DOUTFILE=${file}`];
  if (process.env.STRIP) args.push(`-DSTRIP=${process.env.STRIP}`);
  if (bootstrapper) args.push(`-DBOOTSTRAPPER=${bootstrapper}`);
  if (fileWait) args.push(`-DFILE_WAIT_SECONDS=${fileWait}`);
  execFileSync('cmake', [...args, '-P', env('INSTALLER_SCRIPT')], { stdio: ['ignore', 'ignore', 'inherit'] });
  installers[name] = file;
  return file;
}

// --- signing, and the update endpoint ------------------------------------------------------------
const keyDir = path.join(work, 'keys');
function makeKey(name) {
  const pub = path.join(keyDir, `${name}.pub`);
  const sec = path.join(keyDir, `${name}.key`);
  execFileSync('minisign', ['-G', '-W', '-f', '-p', pub, '-s', sec], { stdio: 'ignore' });
  return { pub, sec, pubkey: fs.readFileSync(pub).toString('base64') };
}

let endpoint = null;
const served = new Map();  // request path -> file
const requests = [];
async function startEndpoint() {
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const file = served.get(req.url);
    if (file === undefined) return res.writeHead(404).end();
    const body = fs.readFileSync(file);
    res.writeHead(200, { 'Content-Type': file.endsWith('.json') ? 'application/json' : 'application/octet-stream',
      'Content-Length': body.length }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  endpoint = { server, url: `http://127.0.0.1:${server.address().port}` };
}

// Makes a signed launcher release of `setupFile` with the studio's command (the Windows build of
// the tool, under wine) and serves its folder as the update endpoint's /launcher/.
let releases = 0;
function release(setupFile, signer, v) {
  const dir = path.join(work, `release-${++releases}`);
  wineRun([env('WRENPATCH_EXE'), 'launcher-release', '--version', v, '--key', winPath(signer.sec),
    '--base-url', `${endpoint.url}/launcher`, '--output', winPath(dir), '--windows', winPath(setupFile),
    '--notes', 'test release'], { env: { ...wineEnv, WINEPATH: env('LIBRARY_BIN') } });
  served.clear();
  for (const name of fs.readdirSync(dir)) served.set(`/launcher/${encodeURIComponent(name)}`, path.join(dir, name));
  const doc = JSON.parse(fs.readFileSync(path.join(dir, 'latest.json'), 'utf8'));
  assert.equal(doc.platforms['windows-x86_64-nsis'].url, `${endpoint.url}/launcher/${path.basename(setupFile)}`);
}

// --- running the installed launcher --------------------------------------------------------------
const runs = [];
const harnesses = [];
function startLauncher(harness, args, key) {
  const child = spawn(wine, [installedExe, ...args], {
    env: { ...wineEnv, WREN_WEBVIEW_STANDIN: harness.address,
      WREN_TEST_UPDATE_ENDPOINT: `${endpoint.url}/launcher/latest.json`,
      WREN_TEST_UPDATE_PUBKEY: key.pubkey,
      // Nothing to install: the page ends at its "can't reach" state once the launcher is current.
      WREN_TEST_CONTENT_URL: `${endpoint.url}/content` },
    stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, output: '', exited: null };
  child.stdout.on('data', (d) => { run.output += d; });
  child.stderr.on('data', (d) => { run.output += d; });
  run.exit = new Promise((resolve) => child.on('exit', (code, signal) => { run.exited = { code, signal }; resolve(run.exited); }));
  runs.push(run);
  return run;
}
async function exitOf(run, ms = 60000) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), ms); });
  const result = await Promise.race([run.exit, late]).finally(() => clearTimeout(timer));
  if (!result) throw new Error(`the launcher did not end within ${ms} ms\n${run.output}`);
  return result;
}
// HARNESS_LOG=1 prints what the stand-in web view asked of the harness.
async function newHarness() {
  const h = await startHarness({ chromium: process.env.CHROMIUM || '/usr/bin/chromium',
    ...(process.env.HARNESS_LOG ? { log: (line) => console.log(line) } : {}) });
  harnesses.push(h);
  return h;
}
const statusText = (page) => page.evaluate(() => document.getElementById('status').textContent);

let key = null;
let otherKey = null;

before(async () => {
  fs.rmSync(prefix, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(keyDir, { recursive: true });
  fs.mkdirSync(out, { recursive: true });
  execFileSync(wine, ['wineboot', '--init'], { env: wineEnv, stdio: 'ignore', timeout: 300000 });
  try { execFileSync('wineserver', ['-p'], { env: wineEnv, stdio: 'ignore' }); } catch { /* up */ }
  try { execFileSync(wine, ['cmd', '/c', 'exit'], { env: wineEnv, stdio: 'ignore', timeout: 300000 }); } catch { /* up */ }

  makeInstaller('current', { launcher: env('LAUNCHER_TEST_EXE'), version });
  makeInstaller('next', { launcher: env('LAUNCHER_NEXT_EXE'), version: nextVersion });
  makeInstaller('recorder', { launcher: argsProbe, version: nextVersion, fileWait: 6 });
  makeInstaller('bootstrap', { launcher: argsProbe, version, bootstrapper: argsProbe });
  // The release after the next one, for the refusals (the release tool wants its version record).
  makeInstaller('later', { launcher: argsProbe, version: laterVersion });
  key = makeKey('studio');
  otherKey = makeKey('other');
  await startEndpoint();
});

afterEach(async () => {
  for (const run of runs.splice(0)) {
    if (!run.exited) { run.child.kill('SIGKILL'); await run.exit; }
  }
  for (const h of harnesses.splice(0)) await h.close();
});

after(() => {
  if (endpoint) endpoint.server.close();
  try { execFileSync('wineserver', ['-k'], { env: wineEnv, stdio: 'ignore' }); } catch { /* gone */ }
});

// --- the tests -----------------------------------------------------------------------------------

test('the release installer carries the version record of this build', () => {
  const setup = probeJson('resources', env('RELEASE_INSTALLER'));
  assert.equal(path.basename(env('RELEASE_INSTALLER')), `wren-sagas-${version}-setup.exe`);
  assert.equal(setup.version.ProductVersion, version);
  assert.equal(setup.version.ProductName, 'Wren Sagas');
});

test('a quiet install: the files, the uninstall entry, the Start-menu shortcut and the resources', async () => {
  // Wine's desktop folder may be the user's own: only what this install does to it counts.
  const desktopLink = path.join(profile, 'Desktop', 'Wren Sagas.lnk');
  const desktopBefore = fs.existsSync(desktopLink) ? fs.statSync(desktopLink).mtimeMs : null;
  const { code, output } = await wineStatus([installers.current, '/S']);
  assert.equal(code, 0, output);

  const files = fs.readdirSync(installDir, { recursive: true }).map((f) => f.replaceAll(path.sep, '/')).sort();
  for (const f of ['wren-sagas.exe', 'WebView2Loader.dll', 'uninstall.exe', 'install.log',
    'licenses/OFL-Cinzel.txt', 'licenses/OFL-SourceSans3.txt']) {
    assert.ok(files.includes(f), `${f} in ${files}`);
  }
  // The stand-in loader went in as WebView2Loader.dll.
  assert.deepEqual(fs.readFileSync(path.join(installDir, 'WebView2Loader.dll')), fs.readFileSync(env('STANDIN_DLL')));

  const resources = probeJson('resources', winPath(installedExe));
  assert.deepEqual(resources.version, {
    fixed: `${version.match(/^\d+\.\d+\.\d+/)[0]}.0`, translation: '000004B0', FileVersion: version, ProductVersion: version,
    ProductName: 'Wren Sagas', CompanyName: env('WREN_PUBLISHER'), FileDescription: 'Wren Sagas',
  });
  assert.deepEqual(resources.icons.map((i) => [i.size, i.bits]), [16, 24, 32, 48, 64, 256].map((s) => [s, 32]));

  const entry = regQuery(uninstallKey);
  assert.ok(entry, 'the uninstall entry exists');
  assert.equal(entry.DisplayName, 'Wren Sagas');
  assert.equal(entry.DisplayVersion, version);
  assert.equal(entry.Publisher, env('WREN_PUBLISHER'));
  assert.equal(entry.DisplayIcon, `${winInstallDir}\\wren-sagas.exe,0`);
  assert.equal(entry.InstallLocation, winInstallDir);
  assert.equal(entry.UninstallString, `"${winInstallDir}\\uninstall.exe"`);
  const sizeKb = files.reduce((sum, f) => sum + (fs.statSync(path.join(installDir, f)).isFile() ? fs.statSync(path.join(installDir, f)).size : 0), 0) / 1024;
  assert.ok(entry.EstimatedSize > sizeKb * 0.9 && entry.EstimatedSize < sizeKb * 1.1, `${entry.EstimatedSize} KiB for ${sizeKb}`);

  const link = probeJson('shortcut', winPath(startMenuLink));
  assert.equal(link.target.toLowerCase(), `${winInstallDir}\\wren-sagas.exe`.toLowerCase());
  // Quiet: no desktop shortcut, and the missing runtime is only noted in the log.
  assert.equal(fs.existsSync(desktopLink) ? fs.statSync(desktopLink).mtimeMs : null, desktopBefore);
  assert.match(installLog(), /The WebView2 runtime is missing: .*https:\/\/developer\.microsoft\.com\/microsoft-edge\/webview2\//);
});

test('an update with /P /UPDATE /R /ARGS replaces the program and starts it with exactly those arguments', async () => {
  const record = path.join(work, 'update-args.jsonl');
  const { code, output } = await wineStatus([installers.recorder, '/P', '/UPDATE', '/R', '/ARGS', 'a', 'b c'],
    { ARGS_PROBE_OUT: winPath(record) });
  assert.equal(code, 0, output);
  const lines = await waitFor(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim().split('\n'), 30000, 'the restart');
  assert.deepEqual(lines.map((l) => JSON.parse(l)), [['a', 'b c']]);
  assert.equal(probeJson('resources', winPath(installedExe)).version, null, 'the program was replaced');
  assert.equal(regQuery(uninstallKey).DisplayVersion, nextVersion);
  assert.ok(fs.existsSync(startMenuLink), 'the shortcut is kept');
  desktopShot('installer-after-passive-update.png');
});

test('an update waits for the running launcher to let go of its file, and gives up after its bound', async () => {
  const record = path.join(work, 'holder.jsonl');
  // The second holder keeps the file until it is ended after the installer, so that only the
  // installer's own bound can end the wait; the upper bound on its time is one against a hang.
  for (const [hold, expected] of [[2500, 0], [600000, 2]]) {
    fs.rmSync(record, { force: true });
    const holder = spawn(wine, [installedExe, 'holding'], {
      env: { ...wineEnv, ARGS_PROBE_OUT: winPath(record), ARGS_PROBE_HOLD_MS: String(hold) }, stdio: 'ignore' });
    await waitFor(() => fs.existsSync(record), 30000, 'the running launcher');
    const started = Date.now();
    const { code, output } = await wineStatus([installers.recorder, '/S', '/UPDATE'], { ARGS_PROBE_OUT: winPath(record) });
    const took = Date.now() - started;
    holder.kill('SIGKILL');
    try { wineRun(['taskkill', '/f', '/im', 'wren-sagas.exe']); } catch { /* ended */ }
    assert.equal(code, expected, `${hold} ms hold: ${output}`);
    if (expected === 0) {
      assert.ok(took >= 1000, `the installer waited (${took} ms)`);
    } else {
      assert.ok(took >= 5500 && took < 120000, `gave up after its 6 s bound (${took} ms)`);
      assert.match(installLog(), /wren-sagas\.exe is still in use after 6 s/);
    }
  }
});

test('the uninstaller removes the program, its shortcut and its entry, and leaves the game alone', async () => {
  const game = path.join(dataDir, 'game');
  fs.mkdirSync(path.join(game, '.wren'), { recursive: true });
  fs.mkdirSync(path.join(game, 'saves'), { recursive: true });
  fs.writeFileSync(path.join(game, 'WrenSagas.exe'), 'game');
  fs.writeFileSync(path.join(game, '.wren', 'installed.json'), '{}');
  fs.writeFileSync(path.join(game, 'saves', 'slot1.sav'), 'progress');
  const otherApp = path.join(installDir, '..', 'other-app.txt');
  fs.writeFileSync(otherApp, 'not ours');
  // The list of installed files can be written by the player (or anything running as them): lines
  // that lead outside the install folder, in either separator style or with a wildcard, remove
  // nothing; a line that resolves inside it still counts.
  fs.writeFileSync(path.join(installDir, 'tracked.txt'), 'ours');
  const tracked = path.join(installDir, 'install.files');
  const lines = ['../..\\com.wrensagas.launcher\\game\\saves\\*',
    '..\\..\\com.wrensagas.launcher\\game\\WrenSagas.exe',
    '../..\\com.wrensagas.launcher/game/.wren/installed.json', '../\\other-app.txt',
    'tracked.txt'];
  fs.appendFileSync(tracked, Buffer.from(lines.map((l) => `${l}\r\n`).join(''), 'utf16le'));
  const { code, output } = await wineStatus([path.join(installDir, 'uninstall.exe'), '/S']);
  assert.equal(code, 0, output);
  // The uninstaller runs on from a copy of itself in the temporary folder.
  await waitFor(() => !fs.existsSync(installDir), 60000, 'the install folder removed')
    .catch((e) => { throw new Error(`${e.message}; left: ${fs.readdirSync(installDir, { recursive: true })}`); });
  assert.equal(regQuery(uninstallKey), null);
  assert.ok(!fs.existsSync(startMenuLink));
  assert.equal(fs.readFileSync(path.join(game, 'WrenSagas.exe'), 'utf8'), 'game');
  assert.ok(fs.existsSync(path.join(game, '.wren', 'installed.json')));
  assert.equal(fs.readFileSync(path.join(game, 'saves', 'slot1.sav'), 'utf8'), 'progress');
  assert.equal(fs.readFileSync(otherApp, 'utf8'), 'not ours');
  fs.rmSync(otherApp);
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('WebView2\'s bootstrapper runs silently when the runtime is missing, and not when it is registered', async () => {
  const record = path.join(work, 'bootstrapper.jsonl');
  for (const registered of [false, true]) {
    fs.rmSync(record, { force: true });
    if (registered) wineRun(['reg', 'add', webview2Key, '/v', 'pv', '/t', 'REG_SZ', '/d', '120.0.2210.91', '/f']);
    const { code, output } = await wineStatus([installers.bootstrap, '/S'], { ARGS_PROBE_OUT: winPath(record) });
    assert.equal(code, 0, output);
    if (registered) {
      assert.ok(!fs.existsSync(record), 'the bootstrapper did not run');
      assert.match(installLog(), /The WebView2 runtime is installed\.\r?\n[^]*$/);
    } else {
      assert.deepEqual(fs.readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l)), [['/silent', '/install']]);
      assert.match(installLog(), /bootstrapper ended with status 0/);
    }
  }
  wineRun(['reg', 'delete', webview2Key, '/f']);
});

test('self-update: the installed launcher updates itself through the installer and the new one starts', async () => {
  assert.equal((await wineStatus([installers.current, '/S'])).code, 0);
  assert.equal(probeJson('resources', winPath(installedExe)).version.FileVersion, version);
  const nextFile = path.join(work, `wren-sagas-${nextVersion}-setup.exe`);
  fs.copyFileSync(installers.next, nextFile);
  release(nextFile, key, nextVersion);
  requests.length = 0;

  const h = await newHarness();
  const first = startLauncher(h, ['x', 'y z'], key);
  await h.page(60000);
  const nextSession = h.nextSession(120000);
  // The first launcher hands over to the installer and ends with 0.
  assert.deepEqual(await exitOf(first, 120000), { code: 0, signal: null }, first.output);
  assert.deepEqual(requests.slice(0, 2), ['/launcher/latest.json', `/launcher/${path.basename(nextFile)}`]);

  // The installer replaced the program and started it with the same arguments.
  const session = await nextSession;
  const running = probeJson('window');
  assert.equal(running.image.toLowerCase(), `${winInstallDir}\\wren-sagas.exe`.toLowerCase());
  assert.equal(running.version.FileVersion, nextVersion);
  assert.match(installLog(), new RegExp(`Wren Sagas ${nextVersion.replaceAll('.', '\\.')}: passive install[^]*update: 1, restart: 1[^]*Starting Wren Sagas: x "y z"`));

  // The new launcher is current: it asks again, downloads nothing, and goes on to the game. This
  // server has no game release (its latest.json is a 404), which the page tells apart from a
  // server out of reach.
  const page = await session.page(60000);
  await page.waitForFunction(() => document.getElementById('status').textContent !== '', null, { timeout: 60000 });
  assert.equal(await statusText(page),
    'The update server has a problem right now; your connection is fine. Try again later.');
  assert.deepEqual(requests.filter((r) => r.startsWith('/launcher/')),
    ['/launcher/latest.json', `/launcher/${path.basename(nextFile)}`, '/launcher/latest.json']);
  await page.screenshot({ path: path.join(out, 'self-update-new-launcher.png') });
  desktopShot('self-update-desktop.png');
  wineRun([windowProbe, 'close']);
  wineRun([windowProbe, 'gone', 'WrenSagasLauncher', '30000']);
});

test('self-update refusals: a bad signature installs nothing, and an installer the system cannot start fails with its text', async () => {
  // Follows the update above: the installed launcher is the next version; announce one more.
  const later = laterVersion;
  const before = fs.readFileSync(installedExe);
  const cases = [
    { name: 'bad signature', file: installers.later, signer: otherKey,
      expected: /^Something went wrong: .*key/i },
    { name: 'not a program', file: null, signer: key,
      expected: /^Something went wrong: (ShellExecuteW failed with code \d+|the system is out of memory or resources|no application is associated with the installer|the specified DLL was not found)$/ },
  ];
  for (const c of cases) {
    const file = path.join(work, `${c.name.replaceAll(' ', '-')}-${later}-setup.exe`);
    if (c.file) fs.copyFileSync(c.file, file);
    else {
      // The later installer with a machine type that no system runs: it keeps its version record
      // for the release tool, and the system refuses to start it.
      const bytes = fs.readFileSync(installers.later);
      bytes.writeUInt16LE(0xFFFF, bytes.readUInt32LE(0x3C) + 4);
      fs.writeFileSync(file, bytes);
    }
    release(file, c.signer, later);
    const h = await newHarness();
    const run = startLauncher(h, [], key);
    const page = await h.page(60000);
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Something went wrong'),
      null, { timeout: 60000 });
    const text = await statusText(page);
    assert.match(text, c.expected, c.name);
    console.log(`${c.name}: ${text}`);
    assert.equal(run.exited, null, `${c.name}: the launcher runs on`);
    assert.deepEqual(fs.readFileSync(installedExe), before, `${c.name}: the launcher is unchanged`);
    await page.screenshot({ path: path.join(out, `self-update-${c.name.replaceAll(' ', '-')}.png`) });
    wineRun([windowProbe, 'close']);
    assert.deepEqual(await exitOf(run), { code: 0, signal: null });
  }
});

function desktopShot(name) {
  try { execFileSync('import', ['-window', 'root', path.join(out, name)], { stdio: 'ignore' }); } catch { /* no shot */ }
}
