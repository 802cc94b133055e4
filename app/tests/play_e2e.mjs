// The whole launcher in its real window (run under xvfb-run): with an empty data folder it installs
// a published sample game from a loopback content server once Install is pressed, showing a growing progress
// bar, offers Play, and a click starts the game (which writes a proof file) and ends the launcher
// with status 0 (the player presses Install first). A second start with the server stopped still offers Play with the offline note,
// and Play is pressed from the keyboard this time.
//
//   node play_e2e.mjs --launcher PATH --cli PATH --out DIR
//
// DIR receives the screenshots (downloading.png, ready.png, offline.png) and the launcher's logs.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  capture, clickButton, findWindow, isReady, offersInstall, pressButtonWithKeyboard, pressInstall,
  readState, sleep,
} from './window_driver.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, arg, i, all) =>
  (arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []));
for (const name of ['launcher', 'cli', 'out']) {
  if (!args[name]) throw new Error(`usage: node play_e2e.mjs --launcher PATH --cli PATH --out DIR (missing --${name})`);
}
const out = path.resolve(args.out);
fs.mkdirSync(out, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'wren-play-e2e-'));
const say = (text) => console.log(`[play e2e] ${text}`);

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// --- a sample game, published --------------------------------------------------------------------
// The start program proves that it ran, and where, by writing its working folder into the file
// named by WREN_E2E_PROOF (it inherits the launcher's environment).
function makeRelease() {
  const build = path.join(work, 'build');
  fs.mkdirSync(path.join(build, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(build, 'data'), { recursive: true });
  fs.writeFileSync(path.join(build, 'bin', 'wren-sagas'),
    '#!/bin/sh\nprintf "%s\\n" "$PWD" > "$WREN_E2E_PROOF.tmp" && mv "$WREN_E2E_PROOF.tmp" "$WREN_E2E_PROOF"\n',
    { mode: 0o755 });
  // Random bytes do not compress, so the download is as large as the game.
  fs.writeFileSync(path.join(build, 'data', 'world.pak'), crypto.randomBytes(24 << 20));
  for (let i = 0; i < 5; i++) fs.writeFileSync(path.join(build, 'data', `note-${i}.txt`), `note ${i}\n`.repeat(200));
  const store = path.join(work, 'store');
  const publish = spawnSync(args.cli, ['publish', '--input', build, '--output', store, '--version', '1.0.0',
    '--launch', 'bin/wren-sagas'], { encoding: 'utf8' });
  check(publish.status === 0, `publish failed: ${publish.stderr}`);
  return { build, store };
}

// --- the content server ----------------------------------------------------------------------------
// Serves the store on 127.0.0.1. Chunk objects are held back and answered three for each picture
// of the window that the test takes (`release`), so that the download lasts a third as many
// pictures as it has chunks (about 25), however fast or slow the machine takes them, and its
// progress can be watched.
function serve(store) {
  const requests = [];
  const heldChunks = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    const file = path.resolve(store, '.' + decodeURIComponent(url.pathname));
    if (!file.startsWith(store + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    const send = () => {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(fs.readFileSync(file));
    };
    if (url.pathname.startsWith('/chunks/')) heldChunks.push(send);
    else send();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    release: () => {
      for (const send of heldChunks.splice(0, 3)) send();
    },
    stop: () => new Promise((done) => { server.close(done); server.closeAllConnections(); }),
  })));
}

// --- the launcher ------------------------------------------------------------------------------------
const dataHome = path.join(work, 'data');
const gameDir = path.join(dataHome, 'com.wrensagas.launcher', 'game');
const proof = path.join(work, 'proof', 'played.txt');
fs.mkdirSync(path.dirname(proof), { recursive: true });

function startLauncher(name, contentUrl) {
  const log = fs.openSync(path.join(out, `${name}.log`), 'w');
  const child = spawn(args.launcher, [], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, WREN_TEST_CONTENT_URL: contentUrl, WREN_E2E_PROOF: proof },
    stdio: ['ignore', log, log],
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited };
}

async function waitFor(what, condition, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await condition();
    if (value) return value;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The test build copies the page's console to its log: a refused resource or a script error
// would show there.
function checkLog(name) {
  const log = fs.readFileSync(path.join(out, `${name}.log`), 'utf8');
  const bad = log.split('\n').filter((line) => /CONSOLE.*(ERROR|SECURITY)|Refused to/i.test(line));
  check(bad.length === 0, `the page reported problems in ${name}.log:\n${bad.join('\n')}`);
}

// The launcher's exit, or "still running" after `ms`; the timer ends with the race, so that it
// does not keep this process alive.
async function exitsWithin(launcher, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ code: 'still running' }), ms); });
  try {
    return await Promise.race([launcher.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Watches the window until the page is ready; returns the pictures seen on the way. After each
// picture `next` runs (it lets the server answer one more chunk). `ms` is a bound against a hang.
async function watchUntilReady(windowId, ms, next = () => {}) {
  const frames = [];
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const frame = await capture(windowId);
    frame.state = readState(frame);
    frames.push(frame);
    next();
    if (isReady(frame.state)) return frames;
    // A first install begins when the player presses Install.
    if (offersInstall(frame.state)) {
      pressInstall(windowId);
      continue;
    }
    // "Try again" (failed, or offline with nothing installed) does not change by itself.
    if (frames.length >= 5 && frames.slice(-5).every((f) => f.state.enabled && !f.state.version)) {
      fs.writeFileSync(path.join(out, 'stuck.png'), frame.png);
      throw new Error('the page offers Try again instead of Play (see stuck.png and the log)');
    }
  }
  throw new Error(`the page did not become ready; last state ${JSON.stringify(frames.at(-1)?.state)}`);
}

async function main() {
  const { build, store } = makeRelease();
  const server = await serve(store);
  say(`content server ${server.url}, data folder ${dataHome}`);

  // First start: nothing installed, the server reachable.
  const first = startLauncher('first-start', server.url);
  try {
    const windowId = await findWindow('Wren Sagas');
    check(windowId, 'the launcher window did not appear');
    const frames = await watchUntilReady(windowId, 150000, server.release);

    // Downloading: the long "Downloading … of …" label with the bar partly filled.
    const downloading = frames.filter((f) => !f.state.enabled && f.state.wide && f.state.fill > 0 &&
      f.state.fill < 318);
    const seen = downloading.map((f) => f.state.fill);
    say(`bar widths while downloading: ${seen.join(' ')}`);
    // The fill slides (0.2 s) from where the previous phase left it; from its lowest point on it
    // must only grow. Reports from the download workers may arrive a little out of order.
    const widths = seen.slice(seen.indexOf(Math.min(...seen)));
    check(new Set(widths).size >= 2, 'the progress bar was not seen growing');
    check(widths.every((w, i) => i === 0 || w >= widths[i - 1] - 8), 'the progress bar shrank');
    const middle = downloading.reduce((best, f) => (Math.abs(f.state.fill - 160) < Math.abs(best.state.fill - 160) ? f : best));
    fs.writeFileSync(path.join(out, 'downloading.png'), middle.png);
    const ready = frames.at(-1);
    fs.writeFileSync(path.join(out, 'ready.png'), ready.png);
    check(!ready.state.status, 'the ready page shows a status text after a clean install');
    check(server.requests.some((p) => p.startsWith('/chunks/')), 'no chunk was downloaded');

    // The installed game is the published build.
    for (const rel of ['bin/wren-sagas', 'data/world.pak', 'data/note-3.txt']) {
      check(fs.readFileSync(path.join(gameDir, rel)).equals(fs.readFileSync(path.join(build, rel))), `${rel} differs`);
    }

    say('pressing Play');
    clickButton(windowId);
    const ended = await exitsWithin(first, 60000);
    check(ended.code === 0, `the launcher did not end with status 0 after Play: ${JSON.stringify(ended)}`);
    const played = await waitFor('the game to run', () => fs.existsSync(proof) && fs.readFileSync(proof, 'utf8'), 60000);
    check(played.trim() === gameDir, `the game ran in ${played.trim()}, not in ${gameDir}`);
    checkLog('first-start');
  } finally {
    if (first.child.exitCode === null) first.child.kill('SIGKILL');
  }

  // Second start: the server is gone; the installed version is offered with the offline note.
  await server.stop();
  fs.rmSync(proof);
  const second = startLauncher('second-start', server.url);
  try {
    const windowId = await findWindow('Wren Sagas');
    check(windowId, 'the launcher window did not appear the second time');
    const frames = await watchUntilReady(windowId, 60000);
    const offline = frames.at(-1);
    fs.writeFileSync(path.join(out, 'offline.png'), offline.png);
    check(offline.state.status, 'the offline note is missing');
    say('pressing Play while offline, from the keyboard');
    pressButtonWithKeyboard(windowId);
    const ended = await exitsWithin(second, 60000);
    check(ended.code === 0, `the launcher did not end with status 0 after Play: ${JSON.stringify(ended)}`);
    await waitFor('the game to run again', () => fs.existsSync(proof), 60000);
    checkLog('second-start');
  } finally {
    if (second.child.exitCode === null) second.child.kill('SIGKILL');
  }
  say(`passed; screenshots in ${out}`);
}

main().then(() => {
  fs.rmSync(work, { recursive: true, force: true });
}, (error) => {
  console.error(`[play e2e] FAILED: ${error.message}`);
  console.error(`[play e2e] logs and screenshots in ${out}, files in ${work}`);
  // The content server may still be listening.
  process.exit(1);
});
