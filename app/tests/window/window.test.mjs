// The launcher's real window under Xvfb: geometry and title, the background before the page paints,
// the page policy and fonts, the bridge against a loopback content server, progress events, closing
// (also in the middle of an update), a second start, no display at all, the launcher page itself
// against a content server that fails in the ways a player may meet (the texts it shows, Repair),
// and the self-update against a staging server with a CA of its own.
//
// Run by CTest inside `xvfb-run -a` with LAUNCHER_TEST (the test build), LAUNCHER (the release
// build) and WRENPATCH_CLI (to publish the sample release). Screenshots go to WINDOW_TEST_OUT.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { capture, clickButton, isReady, offersInstall, pressInstall, readState } from '../window_driver.mjs';

const launcherTest = process.env.LAUNCHER_TEST;
const launcher = process.env.LAUNCHER;
const cli = process.env.WRENPATCH_CLI;
const out = process.env.WINDOW_TEST_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'wren-window-out-'));
fs.mkdirSync(out, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// What `promise` gives, or `fallback` once `ms` have passed (a bound against a hang); the timer
// ends with the race, so that it does not keep the test process alive.
async function within(promise, ms, fallback) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(fallback), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'wren-window-'));

// --- a sample release, published by the command-line tool and served on 127.0.0.1 -------------
const store = path.join(work, 'store');
let server;
let serverPort;
// Requests answered: the forbidden script, chunk objects (also by path), and held manifests once sent.
const served = { evil: 0, chunks: 0, chunkPaths: new Map(), heldManifests: 0 };
let chunkDelayMs = 0;
// While set, chunk objects are not answered: they wait in `heldChunks` until `releaseChunks`.
let holdChunks = false;
const heldChunks = [];
function releaseChunks() {
  holdChunks = false;
  for (const send of heldChunks.splice(0)) send();
}
// The next request for the release manifest is answered this much later (then back to at once).
let holdManifestOnceMs = 0;
const held = new Set();
// Faults the server can be switched to: the release manifest answered with an error status or
// with a body that is no manifest; chunk objects that are garbage, or that arrive slowly (in
// pieces over `trickleMs`, the last piece kept back until `releaseTrickled` is called). With a
// chunk fault there is no pack index, so that every chunk is its own request.
// `chunksCompleted` holds the times at which trickled chunks were finished.
// `launcherTrickle` sends a launcher release's file at 2 KiB per second, as long as the client
// listens.
const noFaults = { manifestStatus: 0, manifestBody: null, garbageChunks: false, trickleMs: 0,
  launcherTrickle: false };
const faults = { ...noFaults };
let chunksCompleted = [];
// The trickled chunks' last pieces, waiting to be sent.
let trickleEnds = [];
function releaseTrickled() {
  for (const end of trickleEnds.splice(0)) end();
}
const GARBAGE = Buffer.from('this is no zstd frame, just some bytes in the way of one');

function publishRelease() {
  const build = path.join(work, 'build');
  // Bytes that do not repeat and do not compress (Math.imul keeps the products exact), so that
  // every chunk is its own object of about 32 KiB and the download has a size worth showing.
  let seed = 7;
  const bytes = (n) => {
    const b = Buffer.alloc(n);
    for (let i = 0; i < n; i++) { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; b[i] = seed >>> 24; }
    return b;
  };
  for (let i = 0; i < 8; i++) {
    fs.mkdirSync(path.join(build, 'data'), { recursive: true });
    fs.writeFileSync(path.join(build, 'data', `pack${i}.bin`), bytes(192 * 1024));
  }
  fs.mkdirSync(path.join(build, 'bin'), { recursive: true });
  // The game proves that it ran by writing the file WREN_TEST_PROOF names (when it names one).
  fs.writeFileSync(path.join(build, 'bin', 'game'),
    '#!/bin/sh\nif [ -n "$WREN_TEST_PROOF" ]; then echo played > "$WREN_TEST_PROOF"; fi\necho game\n', { mode: 0o755 });
  execFileSync(cli, ['publish', '--input', build, '--output', store, '--version', '1.0',
    '--launch', 'bin/game', '--level', '1', '--chunk-size', '32768'], { stdio: 'ignore' });
}

function startServer() {
  server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/evil.js') {
      served.evil++;
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end('window.evilRan = true;');
      return;
    }
    const manifest = url.pathname.endsWith('/latest.json');
    if (manifest && faults.manifestStatus) {
      res.writeHead(faults.manifestStatus, { 'Content-Type': 'text/plain' });
      res.end('internal server error');
      return;
    }
    if (manifest && faults.manifestBody !== null) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(faults.manifestBody);
      return;
    }
    const chunkFault = faults.garbageChunks || faults.trickleMs > 0;
    if (chunkFault && (url.pathname.endsWith('/packs.idx') || url.pathname.endsWith('.packs.zst'))) {
      res.writeHead(404);
      res.end();
      return;
    }
    const file = path.join(store, path.normalize(url.pathname));
    if (!file.startsWith(store) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    // (A delayed answer may come after the last test removed the store.)
    const send = () => {
      try { res.end(fs.readFileSync(file)); } catch { res.destroy(); }
    };
    if (url.pathname.endsWith('/latest.json') && holdManifestOnceMs > 0) {
      const timer = setTimeout(() => { held.delete(timer); served.heldManifests++; send(); }, holdManifestOnceMs);
      held.add(timer);
      holdManifestOnceMs = 0;
      return;
    }
    if (faults.launcherTrickle && url.pathname.startsWith('/launcher/') && !manifest) {
      const body = fs.readFileSync(file);
      res.writeHead(200, { 'Content-Length': body.length });
      let sent = 0;
      const next = () => {
        if (res.destroyed || sent >= body.length) return;
        res.write(body.subarray(sent, sent + 128));
        sent += 128;
        const timer = setTimeout(() => { held.delete(timer); next(); }, 62);
        held.add(timer);
      };
      next();
      return;
    }
    const isChunk = url.pathname.startsWith('/chunks/');
    if (isChunk) {
      served.chunks++;
      served.chunkPaths.set(url.pathname, (served.chunkPaths.get(url.pathname) ?? 0) + 1);
    }
    if (isChunk && faults.garbageChunks) {
      res.writeHead(200, { 'Content-Length': GARBAGE.length });
      res.end(GARBAGE);
      return;
    }
    if (isChunk && faults.trickleMs > 0) {
      // As over a slow line: eight pieces, one at once, the next six spread over `trickleMs`, and the
      // last one once the test releases it.
      const body = fs.readFileSync(file);
      const pieces = 8;
      const size = Math.ceil(body.length / pieces);
      res.writeHead(200, { 'Content-Length': body.length });
      let sent = 0;
      const next = () => {
        const piece = body.subarray(sent * size, (sent + 1) * size);
        sent++;
        try {
          if (sent < pieces) {
            res.write(piece);
            const timer = setTimeout(() => { held.delete(timer); next(); }, faults.trickleMs / (pieces - 1));
            held.add(timer);
          } else {
            trickleEnds.push(() => {
              try { res.end(piece, () => chunksCompleted.push(Date.now())); } catch { res.destroy(); }
            });
          }
        } catch { res.destroy(); }
      };
      next();
      return;
    }
    if (isChunk && holdChunks) heldChunks.push(send);
    else if (isChunk && chunkDelayMs > 0) setTimeout(send, chunkDelayMs);
    else send();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    serverPort = server.address().port;
    resolve();
  }));
}

before(async () => {
  publishRelease();
  await startServer();
});
after(() => {
  for (const timer of held) clearTimeout(timer);
  releaseTrickled();
  releaseChunks();
  server.close();
  server.closeAllConnections?.();
  fs.rmSync(work, { recursive: true, force: true });
});

// --- running the launcher ----------------------------------------------------------------------
let dataCount = 0;
const runs = [];
// A test that failed half-way leaves no launcher behind for the next one.
afterEach(async () => {
  for (const run of runs.splice(0)) {
    if (!run.exited) {
      run.child.kill('SIGKILL');
      await run.exit;
    }
  }
});

// The X server under test now and then refuses a new client for a moment (seen a few times in
// hundreds of starts, mostly with the sanitizers' slower programs); a launcher that ended at once
// for that reason alone is started again, at most twice, and says so on standard error.
const DISPLAY_REFUSED = 'the launcher window could not open: cannot connect to the display';

function start(page, { binary = launcherTest, env = {}, dataDir } = {}) {
  const data = dataDir ?? path.join(work, `data-${++dataCount}`);
  const run = { data, stderr: '', reports: [], exited: null };
  runs.push(run);
  let resolveExit;
  run.exit = new Promise((resolve) => { resolveExit = resolve; });
  const launch = (attempt) => {
    const child = spawn(binary, [], {
      env: {
        ...process.env,
        XDG_DATA_HOME: data,
        WREN_TEST_CONTENT_URL: `http://127.0.0.1:${serverPort}`,
        WREN_TEST_PAGE: page,
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    run.child = child;
    let output = '';
    const onLine = (line) => {
      const at = line.indexOf('WRENTEST ');
      if (at >= 0) run.reports.push({ ...JSON.parse(line.slice(at + 'WRENTEST '.length)), at: Date.now() });
    };
    let buffer = '';
    child.stderr.on('data', (d) => {
      run.stderr += d;
      output += d;
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) { onLine(buffer.slice(0, nl)); buffer = buffer.slice(nl + 1); }
    });
    child.stdout.on('data', (d) => { run.stderr += d; output += d; });
    child.on('exit', (code, signal) => {
      if (code === 101 && output.includes(DISPLAY_REFUSED) && attempt < 2) {
        process.stderr.write(`the X server refused the launcher (${output.trim()}); starting it again\n`);
        run.stderr = '';
        run.reports = [];
        launch(attempt + 1);
        return;
      }
      // Which of the watched child processes are still there the moment the launcher has ended.
      const leftover = (run.watched ?? []).filter((pid) => fs.existsSync(`/proc/${pid}`));
      run.exited = { code, signal, at: Date.now(), leftover };
      resolveExit(run.exited);
    });
  };
  launch(0);
  return run;
}

// The processes whose parent is `pid`.
function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) found.push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  return found;
}

async function waitFor(what, predicate, limitMs = 15000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const report = (run, what) => waitFor(`the page's "${what}" report`, () => {
  if (run.exited) throw new Error(`the launcher ended early: ${JSON.stringify(run.exited)}\n${run.stderr}`);
  return run.reports.find((r) => r.what === what)?.value;
}, 20000);

// The launcher's window; a launcher that ended, or a window that never came, fails with what the
// launcher wrote on its standard streams.
const windowFor = (run) => waitFor('the window', () => {
  if (run.exited) throw new Error(`the launcher ended early: ${JSON.stringify(run.exited)}\n${run.stderr}`);
  return windowOf(run);
}).catch((e) => { throw run.exited ? e : new Error(`${e.message}\n${run.stderr}`); });

function windowOf(run) {
  try {
    const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(run.child.pid), '--name', '^Wren Sagas$'],
      { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
    return ids[0];
  } catch { return undefined; }
}

async function close(run) {
  if (!run.exited) run.child.kill('SIGTERM');
  const started = Date.now();
  const exited = await run.exit;
  return { ...exited, tookMs: exited.at - started };
}

function screenshot(id, name) {
  const file = path.join(out, name);
  execFileSync('import', ['-window', id, file]);
  return file;
}

// --- the launcher page, watched (test/launcher.html loads the real page and reports its state) --
const OFFLINE_WITH = "Can't reach the update server, so you'll play the version you have.";
const OFFLINE_WITHOUT = "Can't reach the update server. Check the internet connection.";
const SERVER_PROBLEM_WITH = "The update server has a problem right now, so you'll play the version you have.";
const SERVER_PROBLEM_WITHOUT = 'The update server has a problem right now; your connection is fine. Try again later.';
const CHUNK_FAILED = 'Something went wrong: Some game files could not be downloaded from the update ' +
  'server. Trying again later may help.';
const PAGE = '/test/launcher.html';
// Pictures of the page's states are also copied into WINDOW_TEST_SHOTS when it is set, to gather
// them for people to look at.
const shots = process.env.WINDOW_TEST_SHOTS;
if (shots) fs.mkdirSync(shots, { recursive: true });

// What the page shows now: {button, enabled, bar, status, version, repair, repairAt}.
const pageReport = (run) => run.reports.filter((r) => r.what === 'page').at(-1);
const pageState = (run) => pageReport(run)?.value;

const pageShows = (run, what, predicate, limitMs = 30000) =>
  waitFor(`the page to show ${what}`, () => {
    if (run.exited) throw new Error(`the launcher ended early: ${JSON.stringify(run.exited)}\n${run.stderr}`);
    const state = pageState(run);
    return state && predicate(state) ? state : null;
  }, limitMs).catch((e) => {
    throw new Error(`${e.message}; it shows ${JSON.stringify(pageState(run))}\n${run.stderr}`);
  });

// A picture of the window once the page has painted its latest state (the bar's width and the
// button's glow move for 0.2 s), in the output folder (and the gathering folder).
async function pageShot(id, name) {
  await sleep(700);
  const file = screenshot(id, name);
  if (shots) fs.copyFileSync(file, path.join(shots, name));
}

// A content URL where nothing listens.
async function closedUrl() {
  const probe = http.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const port = probe.address().port;
  await new Promise((resolve) => probe.close(resolve));
  return `http://127.0.0.1:${port}`;
}

// A data folder with the sample release installed (by the update command), shared by the tests
// that only read it.
let installedOnce;
function installedData() {
  installedOnce ??= (async () => {
    const run = start('/test/probe.html#mode=update');
    const installed = await report(run, 'update');
    assert.equal(installed.result.ok?.version, '1.0', JSON.stringify(installed.result));
    assert.equal((await close(run)).code, 0);
    return run.data;
  })();
  return installedOnce;
}

// Before a first install the page asks where the game goes: waits for Install and presses it.
async function installWhenAsked(run, id) {
  await pageShows(run, 'Install', (s) => s.button === 'Install' && s.enabled);
  pressInstall(id);
}

function clickRepair(id, state) {
  const [x, y] = state.repairAt;
  execFileSync('xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', '1']);
}

// --- the tests -------------------------------------------------------------------------------
test('the window: 960x560, titled, centred, not resizable or maximizable; closing exits 0', async () => {
  const run = start('/test/probe.html#mode=idle');
  await report(run, 'loaded');
  const id = await windowFor(run);
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const root = execFileSync('xwininfo', ['-root'], { encoding: 'utf8' });
  const num = (text, label) => Number(text.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  assert.equal(num(info, 'Width'), 960);
  assert.equal(num(info, 'Height'), 560);
  assert.match(info, /"Wren Sagas"/);
  assert.equal(num(info, 'Absolute upper-left X'), (num(root, 'Width') - 960) / 2);
  assert.equal(num(info, 'Absolute upper-left Y'), (num(root, 'Height') - 560) / 2);
  const hints = execFileSync('xprop', ['-id', id, 'WM_NORMAL_HINTS', '_MOTIF_WM_HINTS'], { encoding: 'utf8' });
  assert.match(hints, /minimum size: 960 by 560/);
  assert.match(hints, /maximum size: 960 by 560/);
  // Motif functions 0x2c: move, minimise, close; no resize (0x2) and no maximise (0x10).
  assert.match(hints, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x1, 0x2c/);
  // The window icon, rendered from the project's own vector icon, in several sizes.
  const icons = execFileSync('xprop', ['-id', id, '_NET_WM_ICON'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.deepEqual([...icons.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`),
    ['32x32', '48x48', '64x64', '128x128']);
  const title = execFileSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).trim();
  assert.equal(title, 'Wren Sagas');
  const exited = await close(run);
  assert.deepEqual([exited.code, exited.signal], [0, null]);
});

test('before the page paints the window shows #06050B', async () => {
  // The page (white) is held back for longer than the test can take, so every picture of the
  // window until it closes is from before the page painted. Pictures are taken until the window
  // is mapped and drawn; the last one taken must be the background colour alone.
  const run = start('/test/blank-held.html', { env: { WREN_TEST_HOLD_MS: '600000' } });
  const id = await windowFor(run);
  const coloursOf = (shot) => execFileSync('convert', [shot, '-unique-colors', 'txt:-'], { encoding: 'utf8' })
    .split('\n').slice(1).filter(Boolean).map((l) => l.match(/#[0-9A-F]{6}/i)[0].toUpperCase());
  let found = [];
  await waitFor('the window drawn', () => {
    found = coloursOf(screenshot(id, 'window-before-paint.png'));
    return found.length === 1 && found[0] === '#06050B';
  }, 30000).catch((e) => { throw new Error(`${e.message}: it shows ${found.join(' ')}`); });
  assert.deepEqual(found, ['#06050B']);
  assert.equal((await close(run)).code, 0);
});

test('the page runs under the policy: inline and foreign scripts blocked, fonts load', async () => {
  const run = start(`/test/probe.html#mode=csp&port=${serverPort}`);
  const csp = await report(run, 'csp');
  assert.equal(csp.inlineRan, false);
  assert.equal(csp.evilRan, false);
  assert.equal(csp.foreign, 'blocked');
  assert.equal(csp.evalRan, false);
  assert.equal(served.evil, 0, 'no request for the foreign script reached the server');
  assert.ok(csp.violations.includes('script-src-elem') || csp.violations.includes('script-src'), JSON.stringify(csp.violations));
  assert.equal(csp.cinzel, true);
  assert.equal(csp.sourceSans, true);
  assert.equal(csp.licence, true);
  const id = await windowFor(run);
  screenshot(id, 'window-probe-fonts.png');
  assert.equal((await close(run)).code, 0);
});

test('navigation away from the app\'s own origin is refused', async () => {
  const before = served.evil;
  const run = start(`/test/probe.html#mode=navigate&port=${serverPort}`);
  const nav = await report(run, 'navigate');
  assert.match(nav.href, /^app:\/\/localhost\/test\/probe\.html/);
  assert.equal(served.evil, before, 'no request left the window');
  assert.equal((await close(run)).code, 0);
});

test('a right click opens no context menu', async () => {
  const run = start('/test/probe.html#mode=idle');
  await report(run, 'loaded');
  const id = await windowFor(run);
  const mapped = () => execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' })
    .split('\n').filter((l) => /^\s+0x/.test(l)).length;
  const before = mapped();
  execFileSync('xdotool', ['mousemove', '--window', id, '300', '300', 'click', '3']);
  await sleep(800);
  assert.equal(mapped(), before, 'no menu window appeared');
  assert.equal((await close(run)).code, 0);
});

test('the bridge: check against the loopback server, refusals as plain texts, a frozen global', async () => {
  const run = start('/test/probe.html#mode=bridge');
  const b = await report(run, 'bridge');
  assert.equal(b.frozen, true);
  assert.equal(b.replaced, false);
  assert.equal(b.invokeIntact, true);
  assert.deepEqual(b.check, { ok: { installed: null, online: true, needs_update: true, server_error: false,
    paused: null } });
  assert.deepEqual(b.unknown, { err: 'no such command: plugin:updater|check' });
  assert.deepEqual(b.missingRepair, { err: 'invalid arguments for update: missing repair, which must be a boolean (true or false)' });
  assert.deepEqual(b.wrongRepair, { err: 'invalid arguments for update: repair must be a boolean (true or false)' });
  // The compiled-in update endpoint cannot be reached from the test: the check ends quietly, with
  // the launcher's own version.
  assert.match(b.selfUpdate.ok?.version ?? '', /^\d+\.\d+\.\d+/, JSON.stringify(b.selfUpdate));
  assert.equal(b.selfUpdate.ok.updated, false);
  assert.ok(!fs.existsSync(path.join(run.data, 'com.wrensagas.launcher', 'game')), 'check creates no game folder');
  assert.equal((await close(run)).code, 0);
});

// The page's answer to a slow start-up check arrives long after the call: the launcher must not
// depend on anything of that call outliving it. It once died about ten seconds after showing Play.
test('a start-up check that takes 15 s: Play, 20 s idle, and the launcher still answers', async () => {
  const proof = path.join(work, 'proof-slow-check.txt');
  // The game is installed first, so that the slow check is the page's last call before Play.
  const install = start('/test/probe.html#mode=update');
  const installed = await report(install, 'update');
  assert.equal(installed.result.ok?.version, '1.0', JSON.stringify(installed.result));
  assert.equal((await close(install)).code, 0);
  holdManifestOnceMs = 15000;
  const heldBefore = served.heldManifests;
  try {
    const run = start('/index.html', { env: { WREN_TEST_PROOF: proof }, dataDir: install.data });
    const id = await windowFor(run);
    const frame = await waitFor('Play', async () => {
      if (run.exited) throw new Error(`the launcher ended: ${JSON.stringify(run.exited)}\n${run.stderr}`);
      const f = await capture(id);
      return isReady(readState(f)) ? f : null;
    }, 60000);
    assert.equal(served.heldManifests, heldBefore + 1, 'Play came once the held check was answered');
    fs.writeFileSync(path.join(out, 'window-play-after-slow-check.png'), frame.png);
    // 20 s on Play, looked at about once a second.
    for (const until = Date.now() + 20000; Date.now() < until;) {
      await sleep(1000);
      assert.equal(run.exited, null, `the launcher ended while idle: ${JSON.stringify(run.exited)}\n${run.stderr}`);
      assert.ok(isReady(readState(await capture(id))), 'Play stays on offer');
    }
    // Another command: Play starts the game and ends the launcher with status 0.
    clickButton(id);
    // Bounds against a hang only.
    const exited = await within(run.exit, 60000, 'still running');
    assert.deepEqual([exited.code, exited.signal], [0, null], run.stderr);
    await waitFor('the game', () => fs.existsSync(proof), 60000);
  } finally {
    holdManifestOnceMs = 0;
  }
});

test('update: progress events reach the page about every 100 ms, each phase\'s final one included', async () => {
  chunkDelayMs = 40;
  try {
    const run = start('/test/probe.html#mode=update');
    const u = await report(run, 'update');
    assert.equal(u.result.ok?.version, '1.0', JSON.stringify(u.result));
    assert.ok(u.events.length >= 3, `only ${u.events.length} events`);
    for (const e of u.events) {
      assert.equal(e.event, 'progress');
      assert.deepEqual(e.keys, ['phase', 'done', 'total']);
    }
    const phases = [...new Set(u.events.map((e) => e.phase))];
    assert.deepEqual(phases, ['checking', 'downloading', 'verifying']);
    // Each phase's final report reaches the page. (Reports come from several engine threads, so a
    // report computed just before the final one may still arrive after it.)
    for (const phase of phases) {
      const events = u.events.filter((e) => e.phase === phase);
      assert.ok(events.some((e) => e.done === e.total), `the final ${phase} report`);
    }
    // No flood: about one event per 100 ms of the update, plus each phase's first and final
    // report. The time is the whole call's, as the page measured it: the events are all sent
    // within it, whereas their arrival times bunch up when the page's thread is busy.
    const span = u.ended - u.started;
    assert.ok(u.events.length <= span / 100 + 1 + 3 + 3, `${u.events.length} events in ${span} ms`);
    const game = path.join(run.data, 'com.wrensagas.launcher', 'game');
    assert.ok(fs.existsSync(path.join(game, 'data', 'pack7.bin')));
    assert.ok(!fs.existsSync(path.join(game, '.wren', 'updating')));
    assert.equal((await close(run)).code, 0);
  } finally {
    chunkDelayMs = 0;
  }
});

// A minimised X11 window is unmapped by the window manager; unmapping it here does the same
// without one. The page must see itself hidden and its embers must stop, and drift again once the
// window is back while the install goes on; on Play they come to rest.
test('the embers stop while the window is unmapped, as when minimised, and rest on Play', async () => {
  holdChunks = true;
  const before = served.chunks;
  try {
    const run = start(PAGE);
    const id = await windowFor(run);
    await installWhenAsked(run, id);
    const motion = (what, predicate) => waitFor(`the embers ${what}`, () => {
      if (run.exited) throw new Error(`the launcher ended early: ${JSON.stringify(run.exited)}\n${run.stderr}`);
      const m = run.reports.filter((r) => r.what === 'motion').at(-1)?.value;
      return m && predicate(m) ? m : null;
    }, 20000).catch((e) => {
      throw new Error(`${e.message}; motion reports ${JSON.stringify(run.reports.filter((r) => r.what === 'motion'))}`);
    });
    await waitFor('chunk requests', () => served.chunks > before);
    await motion('drifting while shown', (m) => m.visibility === 'visible' && m.drifting === 14);
    execFileSync('xdotool', ['windowunmap', '--sync', id]);
    await motion('still while hidden', (m) => m.visibility === 'hidden' && m.drifting === 0);
    execFileSync('xdotool', ['windowmap', '--sync', id]);
    await motion('drifting again', (m) => m.visibility === 'visible' && m.drifting === 14);
    releaseChunks();
    await pageShows(run, 'Play', (st) => st.button === 'Play' && st.enabled);
    await motion('at rest on Play', (m) => m.visibility === 'visible' && m.drifting === 0);
    await pageShot(id, 'window-play-at-rest.png');
    assert.equal((await close(run)).code, 0);
  } finally {
    releaseChunks();
  }
});

// Closing asks the update to stop at its next safe point and waits for it; the web engine's
// processes are gone too before the launcher ends (so a launcher that replaces itself leaks none).
test('closing the window in the middle of an update: the update stops, exit 0, the next start finishes it', async () => {
  // No chunk is answered until the window has closed: the update is under way when it closes,
  // however long the close takes to arrive.
  holdChunks = true;
  const before = served.chunks;
  try {
    const run = start('/test/probe.html#mode=update');
    await report(run, 'update-started');
    await waitFor('chunk requests', () => served.chunks > before);
    run.watched = childrenOf(run.child.pid);
    assert.ok(run.watched.length >= 2, `the web engine's processes: ${run.watched}`);
    const exited = await close(run);
    assert.deepEqual([exited.code, exited.signal], [0, null]);
    // A bound against a hang only; that the update stopped rather than finished is checked below.
    assert.ok(exited.tookMs < 60000, `took ${exited.tookMs} ms`);
    assert.deepEqual(exited.leftover, [], 'no web engine process outlives the launcher');
    const game = path.join(run.data, 'com.wrensagas.launcher', 'game');
    assert.ok(fs.existsSync(path.join(game, '.wren', 'updating')), 'the marker stays for the next start');
    assert.ok(!fs.existsSync(path.join(game, 'data', 'pack7.bin')), 'the update did not finish');
    releaseChunks();
    const next = start('/test/probe.html#mode=update', { dataDir: run.data });
    const resumed = await report(next, 'update');
    assert.equal(resumed.result.ok?.version, '1.0', JSON.stringify(resumed.result));
    assert.ok(fs.existsSync(path.join(game, 'data', 'pack7.bin')));
    assert.ok(!fs.existsSync(path.join(game, '.wren', 'updating')));
    assert.equal((await close(next)).code, 0);
  } finally {
    releaseChunks();
  }
});

test('a second start for the same data folder, however it is spelled, hands over to the first and exits 0', async () => {
  // The claim lives in a private runtime folder when there is one, else on an abstract name.
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'wren-runtime-'));
  fs.chmodSync(runtime, 0o700);
  for (const env of [{ XDG_RUNTIME_DIR: runtime }, { XDG_RUNTIME_DIR: undefined }]) {
    const first = start('/test/probe.html#mode=idle', { env });
    await report(first, 'loaded');
    // The same folder, once as given and once with doubled and trailing separators.
    for (const dataDir of [first.data, `${first.data.replaceAll('/', '//')}/`]) {
      const second = start('/test/probe.html#mode=idle', { dataDir, env });
      // A bound against a hang only.
      const exited = await within(second.exit, 60000, { code: 'still running' });
      assert.deepEqual([exited.code, exited.signal], [0, null], `${dataDir}: ${second.stderr}`);
    }
    assert.equal(first.exited, null, 'the first launcher keeps running');
    assert.ok(windowOf(first));
    assert.doesNotMatch(first.stderr, /cannot make sure/);
    // Another data folder is another game folder: that launcher opens its own window.
    const other = start('/test/probe.html#mode=idle', { env });
    await report(other, 'loaded');
    assert.equal((await close(other)).code, 0);
    assert.equal((await close(first)).code, 0);
  }
  assert.ok(fs.readdirSync(runtime).some((f) => f.endsWith('.lock')), 'the runtime folder was used');
  fs.rmSync(runtime, { recursive: true, force: true });
});

// Without a private runtime folder the claim is an abstract socket name that any local user can
// take first. Whatever that user does with it, the launcher opens its window, and soon.
test('another user holding the single-instance name does not keep the window from opening', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('needs root to act as another user');
    return;
  }
  for (const mode of ['listen', 'full', 'bound']) {
    const data = path.join(work, `data-squatted-${mode}`);
    // The helper becomes the user nobody and holds the name that this launcher would use.
    const squatter = spawn(process.env.INSTANCE_SQUATTER,
      [mode, 'com.wrensagas.launcher', path.join(data, 'com.wrensagas.launcher'), String(process.getuid())],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      await new Promise((resolve, reject) => {
        squatter.stdout.once('data', (d) => (String(d) === 'ready\n' ? resolve() : reject(new Error(String(d)))));
        squatter.once('exit', (code) => reject(new Error(`the squatter ended (${code})`)));
      });
      const run = start('/index.html', { dataDir: data, env: { XDG_RUNTIME_DIR: undefined } });
      const alive = () => {
        if (run.exited) throw new Error(`the launcher ended: ${JSON.stringify(run.exited)}\n${run.stderr}`);
      };
      // The claim gives up on the squatter after its patience (half a second); the bound here is
      // one against a hang, for a window that a busy machine may take a while to show.
      const id = await waitFor(`the window (${mode})`, () => alive() || windowOf(run), 60000);
      assert.match(run.stderr, /cannot make sure that it runs only once/);
      // The page works as usual: it installs the game once Install is pressed and offers Play.
      const frame = await waitFor('Play', async () => {
        alive();
        const f = await capture(id);
        const state = readState(f);
        if (offersInstall(state)) pressInstall(id);
        return isReady(state) ? f : null;
      }, 30000);
      if (mode === 'full') fs.writeFileSync(path.join(out, 'window-with-squatter.png'), frame.png);
      assert.equal((await close(run)).code, 0);
    } finally {
      squatter.kill('SIGKILL');
    }
  }
});

// --- what the player reads when something goes wrong -------------------------------------------
test('the update server unreachable or answering wrongly: the sentence for each, in the real window', async () => {
  const unreachable = await closedUrl();
  const installed = await installedData();
  const cases = [
    { name: 'server-500-nothing-installed', faults: { manifestStatus: 500 },
      button: 'Try again', status: SERVER_PROBLEM_WITHOUT },
    { name: 'bad-latest-json-installed', faults: { manifestBody: '<html>Down for maintenance</html>' },
      dataDir: installed, button: 'Play', status: SERVER_PROBLEM_WITH },
    { name: 'unreachable-installed', url: unreachable, dataDir: installed, button: 'Play',
      status: OFFLINE_WITH },
    { name: 'unreachable-nothing-installed', url: unreachable, button: 'Try again',
      status: OFFLINE_WITHOUT },
  ];
  try {
    for (const c of cases) {
      Object.assign(faults, noFaults, c.faults);
      const env = c.url ? { WREN_TEST_CONTENT_URL: c.url } : {};
      const run = start(PAGE, { env, dataDir: c.dataDir });
      const id = await windowFor(run);
      const shown = await pageShows(run, c.button, (s) => s.button === c.button && s.enabled);
      assert.equal(shown.status, c.status, c.name);
      assert.equal(shown.repair, c.button === 'Play', c.name);
      assert.equal(shown.version, c.button === 'Play' ? 'Version 1.0' : '', c.name);
      await pageShot(id, `window-${c.name}.png`);
      assert.equal((await close(run)).code, 0);
    }
  } finally {
    Object.assign(faults, noFaults);
  }
});

// A launcher release whose download cannot be had (404), does not match its signature, or comes at
// 2 KiB per second (a 1 MiB file: over eight minutes): the launcher logs why, and a player with an
// installed game still reaches Play, told in one line. A copy of the test build runs, so that
// nothing could ever replace the build's own program.
// The first start after the launcher updated itself: the update it remembers installing is
// reached by its own version. The page says so once Play is offered, and shows the launcher's
// version beside the game's.
test('the first start after a launcher update says so; the footer shows the launcher\'s version', async () => {
  const installed = await installedData();
  const attempt = path.join(installed, 'com.wrensagas.launcher', 'launcher-update-attempt');
  fs.writeFileSync(attempt, `version 0.0.1\ntime ${Math.floor(Date.now() / 1000) - 60}\n`);
  const run = start(PAGE, { dataDir: installed });
  const id = await windowFor(run);
  // The note follows Play in the next moment: both are waited for.
  const shown = await pageShows(run, 'Play and its note', (s) => s.button === 'Play' && s.enabled && s.status !== '');
  const version = shown.launcher.match(/^Launcher (\d+\.\d+\.\d+\S*)$/)?.[1];
  assert.ok(version, shown.launcher);
  assert.equal(shown.status, `Updated the launcher to ${version}.`);
  assert.equal(shown.version, 'Version 1.0');
  await pageShot(id, 'window-launcher-updated.png');
  assert.equal((await close(run)).code, 0);
  assert.ok(!fs.existsSync(attempt), 'the remembered update is forgotten once it took');
});

test('a launcher update that fails still leads to Play: a missing installer, a bad signature, a trickle', async () => {
  const installed = await installedData();
  const keys = path.join(work, 'update-keys');
  fs.mkdirSync(keys, { recursive: true });
  execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(keys, 'k.pub'), '-s', path.join(keys, 'k.key')]);
  const pubkey = fs.readFileSync(path.join(keys, 'k.pub')).toString('base64');
  const copy = path.join(work, 'launcher-copy', 'wren-sagas-test');
  fs.mkdirSync(path.dirname(copy), { recursive: true });
  fs.copyFileSync(launcherTest, copy);
  fs.chmodSync(copy, 0o755);
  const before = fs.readFileSync(copy);
  // A signed release of 9.9.9 whose file is served (or not) under /launcher/.
  const release = path.join(store, 'launcher');
  fs.mkdirSync(release, { recursive: true });
  const signed = path.join(keys, 'new-launcher');
  fs.writeFileSync(signed, Buffer.concat([Buffer.from('\x7fELF'), Buffer.alloc(1 << 20, 7)]));
  execFileSync('minisign', ['-S', '-s', path.join(keys, 'k.key'), '-m', signed, '-x', `${signed}.sig`,
    '-t', `timestamp:${Math.floor(Date.now() / 1000)}\tfile:new-launcher\tversion:9.9.9`]);
  fs.writeFileSync(path.join(release, 'latest.json'), JSON.stringify({
    version: '9.9.9',
    platforms: { 'linux-x86_64': { url: `http://127.0.0.1:${serverPort}/launcher/new-launcher`,
      signature: fs.readFileSync(`${signed}.sig`).toString('base64') } },
  }));
  const altered = Buffer.from(fs.readFileSync(signed));
  altered[100] ^= 1;
  const cases = [
    { name: 'missing-installer', serve: null, log: /^launcher update failed: .*404 Not Found$/m },
    { name: 'bad-signature', serve: altered, log: /^launcher update failed: .*signature/m },
    { name: 'trickle', serve: fs.readFileSync(signed), trickle: true,
      log: /^launcher update failed: the download from \S+ was given up: at the rate so far .* more than the 1 min 8 s it may take$/m },
  ];
  const NOT_UPDATED =
    "The launcher couldn't update itself this time; it will try again when you next start it.";
  try {
    for (const c of cases) {
      const served = path.join(release, 'new-launcher');
      fs.rmSync(served, { force: true });
      if (c.serve) fs.writeFileSync(served, c.serve);
      faults.launcherTrickle = c.trickle === true;
      const run = start(PAGE, { binary: copy, dataDir: installed, env: {
        WREN_TEST_UPDATE_ENDPOINT: `http://127.0.0.1:${serverPort}/launcher/latest.json`,
        WREN_TEST_UPDATE_PUBKEY: pubkey,
      } });
      const id = await windowFor(run);
      if (c.trickle) {
        // While it trickles: the launcher's label, and its bar barely begun.
        await pageShows(run, 'Updating the launcher', (s) => s.button === 'Updating the launcher' && s.bar, 30000);
        await pageShot(id, 'window-launcher-trickle-downloading.png');
      }
      // The note follows Play in the next moment: both are waited for.
      const shown = await pageShows(run, 'Play and its note', (s) => s.button === 'Play' && s.enabled &&
        s.status !== '', 60000);
      assert.equal(shown.status, NOT_UPDATED, c.name);
      assert.equal(shown.version, 'Version 1.0', c.name);
      await pageShot(id, `window-launcher-${c.name}.png`);
      assert.equal((await close(run)).code, 0);
      assert.match(run.stderr, c.log, c.name);
      assert.ok(fs.readFileSync(copy).equals(before), `${c.name}: the launcher was left as it was`);
    }
  } finally {
    faults.launcherTrickle = false;
    fs.rmSync(release, { recursive: true, force: true });
  }
});

// A staging update server whose certificate a CA of the studio's own signed: the test build trusts
// that CA when WREN_TEST_EXTRA_CA names it (the check finds the announced launcher and tries its
// download, which is not there), and without it refuses the certificate before asking anything.
test('WREN_TEST_EXTRA_CA: the self-update reaches a staging server that its CA vouches for', async () => {
  const installed = await installedData();
  const dir = path.join(work, 'staging-ca');
  fs.mkdirSync(dir, { recursive: true });
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-days', '2', '-subj', '/CN=Wren Staging CA', '-keyout', file('ca.key'),
    '-out', file('ca.pem'));
  openssl('req', ...ec, '-subj', '/CN=staging', '-keyout', file('server.key'), '-out', file('server.csr'));
  fs.writeFileSync(file('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  openssl('x509', '-req', '-days', '2', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-extfile', file('server.ext'), '-out', file('server.pem'));
  const requests = [];
  const staging = https.createServer({ key: fs.readFileSync(file('server.key')), cert: fs.readFileSync(file('server.pem')) },
    (req, res) => {
      requests.push(req.url);
      if (req.url !== '/launcher/latest.json') {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ version: '9.9.9', platforms: { 'linux-x86_64': {
        url: `https://127.0.0.1:${staging.address().port}/launcher/new-launcher`, signature: 'c2lnbmF0dXJl' } } }));
    });
  await new Promise((resolve) => staging.listen(0, '127.0.0.1', resolve));
  const copy = path.join(work, 'launcher-staging', 'wren-sagas-test');
  fs.mkdirSync(path.dirname(copy), { recursive: true });
  fs.copyFileSync(launcherTest, copy);
  fs.chmodSync(copy, 0o755);
  const cases = [
    { name: 'with the CA', env: { WREN_TEST_EXTRA_CA: file('ca.pem') },
      log: /^launcher update failed: Download request failed with status: 404 Not Found$/m,
      requests: ['/launcher/latest.json', '/launcher/new-launcher'] },
    { name: 'without it', env: {},
      log: /^launcher update check failed: .*SSL certificate problem/m, requests: [] },
  ];
  try {
    for (const c of cases) {
      requests.length = 0;
      const run = start(PAGE, { binary: copy, dataDir: installed, env: {
        WREN_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${staging.address().port}/launcher/latest.json`, ...c.env,
      } });
      await windowFor(run);
      await pageShows(run, 'Play', (s) => s.button === 'Play' && s.enabled, 60000);
      assert.equal((await close(run)).code, 0, c.name);
      assert.match(run.stderr, c.log, c.name);
      assert.deepEqual(requests, c.requests, c.name);
    }
  } finally {
    staging.closeAllConnections?.();
    await new Promise((resolve) => staging.close(resolve));
  }
});

// Every attempt at a chunk gets garbage; the download gives up after its pauses (2 + 4 + 8 s).
let retried;
test('a chunk that cannot be had: one readable sentence, and the whole chain on standard error', async () => {
  Object.assign(faults, noFaults, { garbageChunks: true });
  served.chunkPaths.clear();
  try {
    const run = start(PAGE);
    const id = await windowFor(run);
    await installWhenAsked(run, id);
    // What the page shows while a chunk is tried again: once a chunk has been asked for a second
    // time, the page has had the download's start for two seconds (the first pause), and the
    // last attempt is twelve seconds away.
    const askedAgain = () => [...served.chunkPaths.values()].some((n) => n >= 2);
    await waitFor('a chunk asked for again', askedAgain, 30000);
    retried = await waitFor('the page while the chunk is tried again',
      () => (/^Downloading \d/.test(pageState(run)?.button ?? '') ? pageState(run) : null), 10000)
      .catch(() => pageState(run));
    await pageShot(id, 'window-chunk-retrying.png');
    const shown = await pageShows(run, 'Try again', (s) => s.button === 'Try again', 40000);
    assert.deepEqual({ status: shown.status, enabled: shown.enabled, bar: shown.bar, repair: shown.repair },
      { status: CHUNK_FAILED, enabled: true, bar: false, repair: false });
    await pageShot(id, 'window-chunk-failed.png');
    // For support: the chunk's address and why, on one line of the log.
    const lines = run.stderr.split('\n').filter((l) => l.startsWith('update failed: '));
    assert.equal(lines.length, 1, run.stderr);
    assert.match(lines[0],
      /^update failed: downloading http:\/\/127\.0\.0\.1:\d+\/chunks\/[0-9a-f]{2}\/[0-9a-f]{64}: \S.*$/);
    assert.equal((await close(run)).code, 0);
  } finally {
    Object.assign(faults, noFaults);
  }
});

// Needs the engine's "downloading" report at the start of a download (with byte-level progress).
test('while a failing chunk is tried again the page says Downloading, not Checking files', () => {
  assert.ok(retried, 'the chunk test ran');
  assert.match(retried.button, /^Downloading \d/);
  assert.equal(retried.bar, true);
});

test('Repair without a connection: back to Play, saying that Repair needs the update server; the address goes to the log', async () => {
  const unreachable = await closedUrl();
  const run = start(PAGE, { env: { WREN_TEST_CONTENT_URL: unreachable }, dataDir: await installedData() });
  const id = await windowFor(run);
  const offline = await pageShows(run, 'Play', (s) => s.button === 'Play' && s.enabled);
  assert.equal(offline.status, OFFLINE_WITH);
  clickRepair(id, offline);
  const shown = await pageShows(run, 'the repair note', (s) => s.status.startsWith('Repair'));
  assert.deepEqual(shown, { ...offline, status: 'Repair needs a working connection to the update ' +
    "server. It can't be reached right now." });
  await pageShot(id, 'window-repair-offline.png');
  assert.match(run.stderr, new RegExp(`^update failed: fetching ${unreachable}/linux/latest.json: connection failed$`, 'm'));
  assert.equal((await close(run)).code, 0);
});

test('Repair gives the game back its executable bit; Play then starts it', async () => {
  const proof = path.join(work, 'proof-repair-exec.txt');
  const run = start(PAGE, { env: { WREN_TEST_PROOF: proof } });
  const id = await windowFor(run);
  await installWhenAsked(run, id);
  const installed = await pageShows(run, 'Play', (s) => s.button === 'Play' && s.enabled);
  const game = path.join(run.data, 'com.wrensagas.launcher', 'game', 'bin', 'game');
  fs.chmodSync(game, 0o644);
  clickRepair(id, installed);
  const repaired = await pageShows(run, 'All files checked.',
    (s) => s.status === 'All files checked.' && s.button === 'Play' && s.enabled);
  assert.equal(repaired.version, 'Version 1.0');
  assert.equal(fs.statSync(game).mode & 0o111, 0o111, 'the bit is back');
  await pageShot(id, 'window-repair-all-files-checked.png');
  clickButton(id);
  // Bounds against a hang only.
  const exited = await within(run.exit, 60000, 'still running');
  assert.deepEqual([exited.code, exited.signal], [0, null], run.stderr);
  await waitFor('the game', () => fs.existsSync(proof), 60000);
});

test('Repair restores a damaged file and says how many it restored', async () => {
  const run = start(PAGE);
  const id = await windowFor(run);
  await installWhenAsked(run, id);
  const installed = await pageShows(run, 'Play', (s) => s.button === 'Play' && s.enabled);
  const damaged = path.join(run.data, 'com.wrensagas.launcher', 'game', 'bin', 'game');
  const intact = fs.readFileSync(damaged);
  fs.writeFileSync(damaged, 'damaged');
  fs.chmodSync(damaged, 0o755);
  clickRepair(id, installed);
  const repaired = await pageShows(run, 'Repaired 1 file.',
    (s) => s.status === 'Repaired 1 file.' && s.button === 'Play' && s.enabled);
  assert.equal(repaired.version, 'Version 1.0');
  assert.deepEqual(fs.readFileSync(damaged), intact);
  await pageShot(id, 'window-repaired-one-file.png');
  assert.equal((await close(run)).code, 0);
});

// Pause in the real window against the loopback server: the update stops where it is and the
// page says how far it came; the pause outlives the launcher, so the next start shows it again
// and waits for Resume, which finishes the update and offers Play.
test('Pause a download, close, start again: still paused; Resume leads to Play', async () => {
  // Chunks come slowly, so that the download is under way when Pause is clicked.
  chunkDelayMs = 300;
  try {
    const run = start(PAGE);
    const id = await windowFor(run);
    await installWhenAsked(run, id);
    const downloading = await pageShows(run, 'Pause during the download',
      (s) => s.pause && Number(s.button.match(/^Downloading ([\d.,]+) MB of /)?.[1] ?? 0) > 0);
    await pageShot(id, 'window-downloading-pause.png');
    const [x, y] = downloading.pauseAt;
    execFileSync('xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', '1']);
    const paused = await pageShows(run, 'Resume', (s) => s.button === 'Resume' && s.enabled);
    assert.match(paused.status, /^Paused · [\d.,]+ MB of [\d.,]+ MB$/);
    assert.equal(paused.pause, false);
    assert.equal(paused.repair, false);
    await pageShot(id, 'window-paused.png');
    const settingsFile = path.join(run.data, 'com.wrensagas.launcher', 'settings.json');
    const kept = JSON.parse(fs.readFileSync(settingsFile, 'utf8')).paused;
    assert.equal(kept?.release, '1.0', JSON.stringify(kept));
    // Nothing runs while paused: closing ends the launcher at once.
    assert.equal((await close(run)).code, 0);

    chunkDelayMs = 0;
    const chunksBefore = served.chunks;
    const next = start(PAGE, { dataDir: run.data });
    const nextId = await windowFor(next);
    const again = await pageShows(next, 'Resume after a start', (s) => s.button === 'Resume' && s.enabled);
    assert.equal(again.status, paused.status);
    await pageShot(nextId, 'window-paused-after-start.png');
    await sleep(1000);
    assert.equal(served.chunks, chunksBefore, 'the paused update waits for Resume');
    clickButton(nextId);
    const ready = await pageShows(next, 'Play', (s) => s.button === 'Play' && s.enabled);
    assert.equal(ready.version, 'Version 1.0');
    assert.equal(ready.status, '');
    assert.ok(served.chunks > chunksBefore);
    assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).paused, undefined);
    const game = path.join(run.data, 'com.wrensagas.launcher', 'game');
    assert.ok(fs.existsSync(path.join(game, 'data', 'pack7.bin')));
    assert.ok(!fs.existsSync(path.join(game, '.wren', 'updating')));
    await pageShot(nextId, 'window-resumed-play.png');
    assert.equal((await close(next)).code, 0);
  } finally {
    chunkDelayMs = 0;
  }
});

// Needs the engine's byte-level download progress: the bytes of chunks still arriving count.
test('a slow download shows the bytes that have arrived before the first chunk is complete', async () => {
  Object.assign(faults, noFaults, { trickleMs: 6000 });
  chunksCompleted = [];
  try {
    const run = start(PAGE);
    const id = await windowFor(run);
    await installWhenAsked(run, id);
    const shown = await pageShows(run, 'Downloading x of y with x above 0',
      (s) => Number(s.button.match(/^Downloading ([\d.,]+) MB of /)?.[1] ?? 0) > 0, 30000);
    // No chunk can be complete yet: every last piece is still kept back.
    assert.deepEqual(chunksCompleted, [], `"${shown.button}" came after a chunk was complete`);
    await pageShot(id, 'window-slow-download.png');
    assert.equal(shown.bar, true);
    releaseTrickled();
    assert.equal((await close(run)).code, 0);
  } finally {
    releaseTrickled();
    Object.assign(faults, noFaults);
  }
});

// --- where the game goes ------------------------------------------------------------------------
const OTHER_FILES = 'That folder already has other files in it. Choose an empty folder.';
const PICKER_TITLE = 'Choose a folder for the game';

function pickerOf(run) {
  try {
    // Both conditions (xdotool takes either one without --all).
    return execFileSync('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(run.child.pid), '--name',
      `^${PICKER_TITLE}$`], { encoding: 'utf8' }).trim().split('\n').filter(Boolean)[0];
  } catch { return undefined; }
}

// Opens the system's folder picker with the page's link at `at` (Change, Move game) and waits for it.
async function openPicker(run, id, at) {
  const [x, y] = at;
  execFileSync('xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', '1']);
  return waitFor('the folder picker', () => pickerOf(run), 30000);
}

// Picks `folder` in the picker as a player does from the keyboard: the location field, the path,
// Return. The mouse then leaves the page, so that no tooltip lies over it in pictures.
async function pickFolder(run, id, at, folder, shot) {
  const picker = await openPicker(run, id, at);
  execFileSync('xdotool', ['windowfocus', '--sync', picker]);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
  execFileSync('xdotool', ['type', '--delay', '15', `${folder}/`]);
  if (shot) {
    await sleep(700);
    screenshot(picker, shot);
  }
  execFileSync('xdotool', ['key', '--clearmodifiers', 'Return']);
  await waitFor('the picker to close', () => !pickerOf(run), 30000);
  execFileSync('xdotool', ['mousemove', '--window', id, '4', '4']);
}

test('the first install: Change opens the system\'s picker, a folder with other files is refused, the game lands in the one picked', async () => {
  const run = start(PAGE);
  const id = await windowFor(run);
  const defaultFolder = path.join(run.data, 'com.wrensagas.launcher', 'game');
  const asked = await pageShows(run, 'Install', (s) => s.button === 'Install' && s.enabled);
  assert.match(asked.folder, new RegExp(`^Install to ${defaultFolder.replace(/[.]/g, '\\.')} · [\\d.]+ MB needed, [\\d,.]+ [GM]B free$`));
  assert.deepEqual({ repair: asked.repair, move: asked.move, version: asked.version }, { repair: false, move: false, version: '' });
  await pageShot(id, 'window-install-folder.png');

  const busy = path.join(work, 'a folder with files');
  fs.mkdirSync(busy, { recursive: true });
  fs.writeFileSync(path.join(busy, 'letter.txt'), 'mine');
  await pickFolder(run, id, asked.changeAt, busy, 'window-folder-picker.png');
  const refused = await pageShows(run, 'the refusal', (s) => s.status === OTHER_FILES);
  assert.equal(refused.folder, asked.folder);
  assert.equal(refused.button, 'Install');
  await pageShot(id, 'window-install-folder-refused.png');

  const chosen = path.join(work, 'picked games', 'Wren Sagas');
  fs.mkdirSync(chosen, { recursive: true });
  await pickFolder(run, id, refused.changeAt, chosen);
  const picked = await pageShows(run, 'the folder picked', (s) => s.folder?.startsWith(`Install to ${chosen} · `));
  assert.equal(picked.status, '');
  await pageShot(id, 'window-install-folder-chosen.png');
  const settings = JSON.parse(fs.readFileSync(path.join(run.data, 'com.wrensagas.launcher', 'settings.json'), 'utf8'));
  assert.equal(settings.game_folder, chosen);

  // Cut off once the download is under way; the next start goes on in the same folder, unasked.
  holdChunks = true;
  const before = served.chunks;
  try {
    pressInstall(id);
    await waitFor('chunk requests', () => served.chunks > before);
    assert.equal((await close(run)).code, 0);
    assert.ok(fs.existsSync(path.join(chosen, '.wren')), 'the install began in the folder picked');
    releaseChunks();
    const next = start(PAGE, { dataDir: run.data });
    const nextId = await windowFor(next);
    const played = await pageShows(next, 'Play', (s) => s.button === 'Play' && s.enabled, 60000);
    assert.equal(played.version, 'Version 1.0');
    assert.ok(!next.reports.some((r) => r.what === 'page' && r.value.button === 'Install'), 'no second question');
    assert.equal(played.move, true);
    await pageShot(nextId, 'window-installed-in-chosen-folder.png');
    assert.ok(fs.existsSync(path.join(chosen, 'data', 'pack7.bin')));
    assert.ok(!fs.existsSync(defaultFolder), 'nothing went to the default folder');
    assert.equal((await close(next)).code, 0);
  } finally {
    releaseChunks();
  }
});

test('closing the launcher while its folder picker is open: the picker goes with it, exit 0', async () => {
  const run = start(PAGE);
  const id = await windowFor(run);
  const asked = await pageShows(run, 'Install', (s) => s.button === 'Install' && s.enabled);
  const picker = await openPicker(run, id, asked.changeAt);
  await sleep(700);
  screenshot(picker, 'window-folder-picker-open.png');
  // A bound against a hang only.
  run.child.kill('SIGTERM');
  const exited = await within(run.exit, 60000, 'still running');
  assert.deepEqual([exited.code, exited.signal], [0, null], run.stderr);
});

test('Move game: a folder with files is refused, an empty one takes the game, and Play starts it there', async () => {
  const install = start('/test/probe.html#mode=update');
  const installed = await report(install, 'update');
  assert.equal(installed.result.ok?.version, '1.0', JSON.stringify(installed.result));
  assert.equal((await close(install)).code, 0);
  const proof = path.join(work, 'proof-moved.txt');
  const run = start(PAGE, { dataDir: install.data, env: { WREN_TEST_PROOF: proof } });
  const id = await windowFor(run);
  const ready = await pageShows(run, 'Play with Move game', (s) => s.button === 'Play' && s.enabled && s.move);
  const before = path.join(install.data, 'com.wrensagas.launcher', 'game');

  const busy = path.join(work, 'a full folder');
  fs.mkdirSync(busy, { recursive: true });
  fs.writeFileSync(path.join(busy, 'letter.txt'), 'mine');
  await pickFolder(run, id, ready.moveAt, busy);
  const refused = await pageShows(run, 'the refusal', (s) => s.button === 'Play' && s.status !== '');
  assert.equal(refused.status, "That folder isn't empty. Choose an empty folder to move the game to.");
  await pageShot(id, 'window-move-refused.png');

  const target = path.join(work, 'moved games', 'Wren Sagas');
  fs.mkdirSync(target, { recursive: true });
  await pickFolder(run, id, refused.moveAt, target);
  const moved = await pageShows(run, 'the move done',
    (s) => s.button === 'Play' && s.status !== '' && s.status !== refused.status, 60000);
  assert.equal(moved.status, `Moved the game to ${target}.`);
  assert.deepEqual({ button: moved.button, enabled: moved.enabled, version: moved.version },
    { button: 'Play', enabled: true, version: 'Version 1.0' });
  await pageShot(id, 'window-moved.png');
  assert.ok(fs.existsSync(path.join(target, 'bin', 'game')), 'the game is in the new folder');
  assert.ok(!fs.existsSync(path.join(before, 'bin', 'game')), 'and no longer in the old one');
  clickButton(id);
  // Bounds against a hang only.
  const exited = await within(run.exit, 60000, 'still running');
  assert.deepEqual([exited.code, exited.signal], [0, null], run.stderr);
  await waitFor('the game', () => fs.existsSync(proof), 60000);
});

test('no display: exit status 101 and the reason on standard error', async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(launcher, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 101);
  assert.equal(stderr, 'the launcher window could not open: no display to show it on (DISPLAY is not set)\n');
});

test('unusable compiled-in settings: exit status 101 and one line saying so', async () => {
  // The test build takes its first page from the environment; a page that is not embedded makes
  // the settings unusable before any window exists.
  const child = spawn(launcherTest, [], {
    env: { ...process.env, WREN_TEST_PAGE: '/missing.html', XDG_DATA_HOME: path.join(work, 'data-missing') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 101);
  assert.equal(stderr, 'creating the compiled-in context failed: the page /missing.html is not among the embedded files\n');
});
