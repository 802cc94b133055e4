// The real launcher killed (SIGKILL) while it moves an installed game of a few hundred megabytes
// from the disk to another file system (a tmpfs): once a third of it is in the new folder, and once the record does (the old folder not yet tidied), then started again: its first
// command settles the move, and there is exactly one complete installation, in the folder the
// launcher then uses, with nothing of the game left in the other. The mover runs on one core, so
// that the copy lasts long enough for the kill to land in it; where it landed is printed, never
// asserted (the copy may still be quicker).
//
// Run by CTest inside `xvfb-run -a` with LAUNCHER_TEST (the test build) and WRENPATCH_CLI (to
// publish the release whose files are laid out as installed).
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const launcherTest = process.env.LAUNCHER_TEST;
const cli = process.env.WRENPATCH_CLI;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'wren-move-kill-'));
// The new folders: on the same disk (the other file system at hand, /dev/shm, is a system folder
// that no player's game may go to), with the launcher told to copy file by file as it does
// between two disks.
const other = fs.mkdtempSync(path.join(work, 'elsewhere-'));
const build = path.join(work, 'build');
const store = path.join(work, 'store');
const files = new Map();  // relative path -> SHA-256 of its bytes
let closedPort;

before(async () => {
  // Three large files of bytes that do not repeat, a few small ones and the program.
  for (const [rel, size] of [['data/a.pak', 120 << 20], ['data/b.pak', 100 << 20],
    ['data/levels/c.pak', 80 << 20], ['data/levels/d.txt', 1000], ['readme.txt', 12]]) {
    const bytes = crypto.randomBytes(size);
    fs.mkdirSync(path.dirname(path.join(build, rel)), { recursive: true });
    fs.writeFileSync(path.join(build, rel), bytes);
    files.set(rel, crypto.createHash('sha256').update(bytes).digest('hex'));
  }
  fs.mkdirSync(path.join(build, 'bin'), { recursive: true });
  const program = '#!/bin/sh\necho game\n';
  fs.writeFileSync(path.join(build, 'bin', 'game'), program, { mode: 0o755 });
  files.set('bin/game', crypto.createHash('sha256').update(program).digest('hex'));
  execFileSync(cli, ['publish', '--input', build, '--output', store, '--version', '1.0',
    '--launch', 'bin/game', '--level', '1'], { stdio: 'ignore' });
  // A port where nothing listens: the launcher works offline, from the installed record.
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  closedPort = probe.address().port;
  await new Promise((resolve) => probe.close(resolve));
});
after(() => {
  fs.rmSync(work, { recursive: true, force: true });
});

const runs = [];
afterEach(async () => {
  for (const run of runs.splice(0)) {
    if (!run.exited) {
      run.child.kill('SIGKILL');
      await run.exit;
    }
  }
});

let oneCore = [];
try {
  execFileSync('taskset', ['-c', '0', 'true']);
  oneCore = ['taskset', '-c', '0'];
} catch { /* no taskset: the copy runs on every core */ }

function start(data, page, prefix = []) {
  const run = { reports: [], stderr: '', exited: null, waiters: [] };
  runs.push(run);
  const command = [...prefix, launcherTest];
  const child = spawn(command[0], command.slice(1), {
    env: { ...process.env, XDG_DATA_HOME: data, WREN_TEST_PAGE: page,
      WREN_TEST_CONTENT_URL: `http://127.0.0.1:${closedPort}`, WREN_TEST_MOVE_BY_COPY: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  run.child = child;
  let buffer = '';
  child.stderr.on('data', (d) => {
    run.stderr += d;
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const at = line.indexOf('WRENTEST ');
      if (at < 0) continue;
      run.reports.push(JSON.parse(line.slice(at + 'WRENTEST '.length)));
      for (const waiter of run.waiters.splice(0)) waiter();
    }
  });
  child.stdout.on('data', (d) => { run.stderr += d; });
  run.exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    run.exited = { code, signal };
    for (const waiter of run.waiters.splice(0)) waiter();
    resolve(run.exited);
  }));
  return run;
}

// The first report `what` (satisfying `ok`) of a run, within a bound against a hang.
async function report(run, what, ok = () => true, limitMs = 120000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const found = run.reports.find((r) => r.what === what && ok(r.value));
    if (found) return found.value;
    if (run.exited) throw new Error(`the launcher ended before "${what}": ${run.stderr}`);
    if (Date.now() > until) throw new Error(`no "${what}" report: ${run.stderr}`);
    await new Promise((resolve) => {
      run.waiters.push(resolve);
      setTimeout(resolve, 500);
    });
  }
}

function tree(root) {
  const out = new Map();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else out.set(path.relative(root, full).split(path.sep).join('/'), full);
    }
  };
  if (fs.existsSync(root)) walk(root);
  return out;
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Waits (bounded) until `ready()` or the mover has ended.
async function until(run, ready) {
  const limit = Date.now() + 120000;
  while (!ready() && !run.exited && Date.now() < limit) await new Promise((r) => setImmediate(r));
}

const bytesIn = (dir) => [...tree(dir).values()].reduce((sum, file) => {
  try { return sum + fs.statSync(file).size; } catch { return sum; }
}, 0);
const marks = {
  copying: (to) => bytesIn(to) > 100 << 20,
  recorded: (to) => fs.existsSync(path.join(to, '.wren', 'installed.json')),
};
for (const mark of Object.keys(marks)) {
  test(`killed while moving the game file by file (${mark}), the next start uses one complete game`, async () => {
    const data = fs.mkdtempSync(path.join(work, 'data-'));
    const home = path.join(data, 'com.wrensagas.launcher');
    const from = path.join(home, 'game');
    const to = path.join(other, `game-${mark}`);
    // The release laid out as a completed install leaves it.
    fs.cpSync(build, from, { recursive: true });
    fs.mkdirSync(path.join(from, '.wren'));
    fs.copyFileSync(path.join(store, 'linux', 'latest.json'), path.join(from, '.wren', 'installed.json'));
    fs.writeFileSync(path.join(from, 'screenshots.txt'), 'mine');

    const mover = start(data, `/test/probe.html#mode=move&path=${encodeURIComponent(to)}`, oneCore);
    // A move that answered before the mark (a refusal) ends the wait: the test then says why.
    await until(mover, () => marks[mark](to) || mover.reports.some((r) => r.what === 'move'));
    const early = mover.reports.find((r) => r.what === 'move');
    assert.ok(marks[mark](to), `the move reached no "${mark}" mark: ${JSON.stringify(early)}`);
    mover.child.kill('SIGKILL');
    await mover.exit;
    const kept = fs.readFileSync(path.join(home, 'settings.json'), 'utf8');
    const copied = bytesIn(to);
    process.stderr.write(`killed (${mark}) with ${copied} bytes in the new folder, ` +
      `${mover.reports.some((r) => r.what === 'move') ? 'after' : 'before'} the move answered; settings then: ${kept}\n`);

    const checker = start(data, '/test/probe.html#mode=check');
    const checked = await report(checker, 'check');
    assert.equal(checked.result.ok?.installed, '1.0', JSON.stringify(checked.result));
    checker.child.kill('SIGTERM');
    await checker.exit;

    const settings = JSON.parse(fs.readFileSync(path.join(home, 'settings.json'), 'utf8'));
    assert.equal(settings.moving, undefined, 'the move is settled');
    const game = settings.game_folder ?? from;
    const left = game === from ? to : from;
    assert.ok(game === from || game === to, game);
    const installed = tree(game);
    for (const [rel, digest] of files) {
      assert.ok(installed.has(rel), `${rel} is in ${game}`);
      assert.equal(sha256(installed.get(rel)), digest, rel);
    }
    assert.ok(fs.statSync(path.join(game, 'bin', 'game')).mode & 0o100, 'the program may run');
    assert.ok(installed.has('.wren/installed.json'));
    const rest = [...tree(left).keys()].filter((rel) => rel !== 'screenshots.txt');
    assert.deepEqual(rest, [], `nothing of the game is left in ${left}`);
    assert.equal(fs.readFileSync(path.join(from, 'screenshots.txt'), 'utf8'), 'mine');
  });
}
