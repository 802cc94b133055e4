// The launcher page in Chromium with a scripted bridge: its states, texts, progress rule, the
// order of its calls, keyboard use and its layout under other scales and without its fonts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, outDir, startServer, uiDir } from './harness.mjs';

let browser;
let server;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  fs.mkdirSync(outDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.close();
});

const MiB = 1048576;
const NOT_INSTALLED = "The game isn't installed yet.";
const OFFLINE_WITH = "Can't reach the update server, so you'll play the version you have.";
const OFFLINE_WITHOUT = "Can't reach the update server. Check the internet connection.";
const SERVER_PROBLEM_WITH = "The update server has a problem right now, so you'll play the version you have.";
const SERVER_PROBLEM_WITHOUT = 'The update server has a problem right now; your connection is fine. Try again later.';
const REPAIR_OFFLINE = 'Repair needs a working connection to the update server. ' +
  "It can't be reached right now.";
const REPAIR_SERVER_PROBLEM = 'Repair needs a working connection to the update server. ' +
  'The server has a problem right now.';

// Opens the page with a command script, runs `body` and then checks what must hold in every
// state: never two calls at once, no CSP violation, no script error, no request elsewhere.
async function withPage(script, body, options) {
  const p = await openPage(browser, server.url, script, options);
  try {
    await body(p);
  } finally {
    const { maxRunning, violations, problems } = await p.finish();
    assert.ok(maxRunning <= 1, `${maxRunning} calls ran at once`);
    assert.deepEqual(violations, []);
    assert.deepEqual(problems, []);
  }
}

const ok = (value) => [{ resolve: value }];
const GiB = 1073741824;
// What install_folder answers before a first install into the default folder.
const FOLDER = { path: '/home/player/.local/share/com.wrensagas.launcher/game', default: true,
  needed: Math.floor(3.2 * GiB), free: 120 * GiB, holds_game: false, begun: false, installed: false };
const firstInstall = ok(FOLDER);
// Before a first install the page waits for the player to press Install.
async function clickInstall(p) {
  await p.waitForButton('Install');
  await p.page.click('#go');
}
// What update answers: the version now installed and how many files it wrote anew.
const updated = (version, rebuilt) => ({ version, rebuilt });
const status = (installed, online, needsUpdate, serverError = false) =>
  ok({ installed, online, needs_update: needsUpdate, server_error: serverError });

// The states of the state table, as the page shows them.
const CHECKING_FOR_UPDATES = {
  button: 'Checking for updates', enabled: false, repair: false, status: '',
};
const ready = (version, statusLine = '') => ({
  button: 'Play', enabled: true, bar: false, repair: true, status: statusLine,
  version: 'Version ' + version,
});

function assertState(actual, expected) {
  const picked = Object.fromEntries(Object.keys(expected).map((k) => [k, actual[k]]));
  assert.deepEqual(picked, expected);
}

describe('markup', () => {
  test('the files hold no inline script or style and nothing from another origin', () => {
    for (const name of ['index.html', 'launcher.js', 'launcher.css']) {
      const text = fs.readFileSync(path.join(uiDir, name), 'utf8');
      assert.doesNotMatch(text, /(https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}\//i, name);
    }
    const html = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8');
    assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/i);
    assert.deepEqual(html.match(/<script[^>]*>/g), ['<script src="launcher.js">']);
  });

  test('elements in document order with their initial state, fonts and embers', async () => {
    await withPage({}, async (p) => {
      const page = p.page;
      const dom = await page.evaluate(() => ({
        title: document.title,
        lang: document.documentElement.lang,
        charset: document.characterSet,
        body: [...document.body.children].map((e) => e.tagName + (e.className ? '.' + e.className : '')),
        main: [...document.querySelector('main').children].map((e) => e.tagName + (e.id ? '#' + e.id : '')),
        footer: [...document.querySelector('footer').children].map((e) => e.tagName + '#' + e.id),
        embers: [...document.querySelectorAll('.embers > *')].map((e) => e.tagName + e.childNodes.length),
        embersHidden: document.querySelector('.embers').getAttribute('aria-hidden'),
        ruleHidden: document.querySelector('.rule').getAttribute('aria-hidden'),
        rule: document.querySelector('.rule').innerHTML,
        h1: document.querySelector('h1').textContent,
        barClass: document.getElementById('bar').className,
        barChildren: document.getElementById('bar').innerHTML,
        statusRole: document.getElementById('status').getAttribute('role'),
        repairHref: document.getElementById('repair').getAttribute('href'),
        repairText: document.getElementById('repair').textContent,
        pauseHref: document.getElementById('pause').getAttribute('href'),
        pauseText: document.getElementById('pause').textContent,
        pauseHidden: document.getElementById('pause').hidden,
      }));
      assert.deepEqual(dom, {
        title: 'Wren Sagas', lang: 'en', charset: 'UTF-8',
        body: ['DIV.embers', 'MAIN', 'FOOTER', 'SCRIPT'],
        main: ['H1', 'DIV', 'BUTTON#go', 'DIV#bar', 'P#folder', 'P#status'],
        footer: ['SPAN#version', 'SPAN#launcher', 'LABEL#speed', 'A#move', 'A#pause', 'A#repair'],
        embers: Array(14).fill('I0'),
        embersHidden: 'true', ruleHidden: 'true', rule: '<span></span>',
        h1: 'Wren Sagas', barClass: 'bar', barChildren: '<div></div>',
        statusRole: 'status', repairHref: '#', repairText: 'Repair',
        pauseHref: '#', pauseText: 'Pause', pauseHidden: true,
      });
      // self_update is held: the page stays in its first state.
      assertState(await p.state(), { ...CHECKING_FOR_UPDATES, bar: false, fill: '', version: '' });
      assert.deepEqual(await p.calls(), [{ cmd: 'self_update', args: {} }]);

      // Both faces load from the page's own fonts folder (a font is fetched only when used).
      assert.deepEqual(await page.evaluate(async () => [
        ...(await Promise.all(['700 92px Cinzel', '600 15px "Source Sans 3"'].map(async (f) =>
          (await document.fonts.load(f)).map((face) => face.status).join()))),
        getComputedStyle(document.querySelector('h1')).fontFamily,
        getComputedStyle(document.getElementById('go')).textTransform,
      ]), ['loaded', 'loaded', 'Cinzel, serif', 'uppercase']);

      const embers = await page.evaluate(() => [...document.querySelectorAll('.embers i')].map((e) => {
        const s = getComputedStyle(e);
        return [Math.round(parseFloat(s.left) / 9.6), s.animationDelay, s.animationDuration,
          s.animationName, s.animationTimingFunction, s.animationIterationCount, s.position];
      }));
      const table = [[6, 0, 14], [14, 5, 17], [21, 9, 14], [29, 2, 19], [37, 11, 14], [44, 7, 16],
        [52, 3, 14], [59, 12, 18], [66, 1, 14], [73, 8, 15], [80, 4, 14], [86, 10, 20],
        [92, 6, 14], [97, 13, 17]];
      assert.deepEqual(embers, table.map(([left, delay, duration]) =>
        [left, (delay ? -delay : 0) + 's', duration + 's', 'rise', 'linear', 'infinite', 'fixed']));
    });
  });
});

describe('start sequence', () => {
  test('install: checking, downloading, finishing, ready, starting', async () => {
    await withPage({ self_update: [{ hold: true }],
      check: status(null, true, true), install_folder: firstInstall, update: [{ hold: true }] }, async (p) => {
      assertState(await p.state(), { ...CHECKING_FOR_UPDATES, bar: false });
      await p.settle('self_update', 'resolve', null);
      await clickInstall(p);
      await p.waitForCall('update');
      assert.deepEqual(await p.calls(), [
        { cmd: 'self_update', args: {} }, { cmd: 'check', args: {} },
        { cmd: 'install_folder', args: {} }, { cmd: 'update', args: { repair: false } }]);
      assertState(await p.state(), { ...CHECKING_FOR_UPDATES, bar: false });

      await p.emit('checking', 0, 100);
      assertState(await p.state(), { button: 'Checking files', enabled: false, bar: true,
        fill: '0%', repair: false, status: '' });
      await p.emit('downloading', 3 * MiB, 12 * MiB);
      assertState(await p.state(), { button: 'Downloading 3.0 MB of 12 MB', enabled: false,
        bar: true, fill: '25%', repair: false, status: '' });
      await p.emit('verifying', 6, 8);
      assertState(await p.state(), { button: 'Almost ready', enabled: false, bar: true,
        fill: '75%', repair: false, status: '' });

      await p.settle('update', 'resolve', updated('1.4.0', 12));
      await p.waitForButton('Play');
      assertState(await p.state(), ready('1.4.0'));

      await p.page.click('#go');
      assertState(await p.state(), { button: 'Starting', enabled: false, bar: false,
        repair: true, status: '', version: 'Version 1.4.0' });
      // A second click and a click on Repair while Play runs start nothing.
      await p.page.click('#go', { force: true });
      await p.page.click('#repair');
      assert.deepEqual((await p.calls()).slice(4), [{ cmd: 'play', args: {} }]);
      assert.equal(p.page.url(), server.url + '/index.html');
    });
  });

  test('a launcher update shows its own label, and its bar once its size is known', async () => {
    await withPage({}, async (p) => {
      await p.emit('launcher', 0, 0);
      assertState(await p.state(), { button: 'Updating the launcher', enabled: false, bar: false,
        fill: '', repair: false, status: '' });
      await p.emit('downloading', MiB, 4 * MiB);
      await p.emit('launcher', 0, 0);
      assertState(await p.state(), { button: 'Updating the launcher', bar: true, fill: '25%' });
      await p.emit('launcher', 3 * MiB, 4 * MiB);
      assertState(await p.state(), { button: 'Updating the launcher', bar: true, fill: '75%' });
      await p.page.screenshot({ path: path.join(outDir, 'launcher-downloading.png') });
    });
  });

  // One row per answer of check: the state the page settles in and whether it runs update.
  const checkCases = [
    { name: 'up to date', check: status('1.2.0', true, false), expect: ready('1.2.0'),
      calls: ['self_update', 'check'] },
    { name: 'update needed', check: status('1.2.0', true, true), update: ok(updated('1.3.0', 2)),
      expect: ready('1.3.0'), calls: ['self_update', 'check', 'update'] },
    // Files that match the release but no record: the update writes the record and names the
    // version, rather than offering Play for an installation the launcher cannot start.
    { name: 'reachable, nothing to update, no record', check: status(null, true, false),
      install_folder: ok({ ...FOLDER, needed: null, holds_game: true }), update: ok(updated('1.3.0', 2)),
      expect: ready('1.3.0'), calls: ['self_update', 'check', 'install_folder', 'update'] },
    { name: 'offline with a version', check: status('1.0.0', false, false),
      expect: ready('1.0.0', OFFLINE_WITH), calls: ['self_update', 'check'] },
    { name: 'offline with an empty version', check: status('', false, false),
      expect: { button: 'Try again', enabled: true, repair: false, status: OFFLINE_WITHOUT,
        version: '' }, calls: ['self_update', 'check'] },
    { name: 'offline without a version', check: status(null, false, false),
      expect: { button: 'Try again', enabled: true, bar: false, repair: false,
        status: OFFLINE_WITHOUT, version: '' }, calls: ['self_update', 'check'] },
    // The server answered, but wrongly: the player's connection is not to blame.
    { name: 'server problem with a version', check: status('1.0.0', false, false, true),
      expect: ready('1.0.0', SERVER_PROBLEM_WITH), calls: ['self_update', 'check'] },
    { name: 'server problem without a version', check: status(null, false, false, true),
      expect: { button: 'Try again', enabled: true, bar: false, repair: false,
        status: SERVER_PROBLEM_WITHOUT, version: '' }, calls: ['self_update', 'check'] },
    // A backend without the key reads as unreachable.
    { name: 'offline, no server_error key', check: ok({ installed: '1.0.0', online: false,
      needs_update: false }), expect: ready('1.0.0', OFFLINE_WITH), calls: ['self_update', 'check'] },
  ];
  for (const c of checkCases) {
    test(c.name, async () => {
      await withPage({ self_update: ok(null), check: c.check, install_folder: c.install_folder,
        update: c.update }, async (p) => {
        if (c.install_folder) await clickInstall(p);
        await p.waitForButton(c.expect.button);
        assertState(await p.state(), c.expect);
        assert.deepEqual((await p.calls()).map((x) => x.cmd), c.calls);
      });
    });
  }

  for (const serverError of [false, true]) {
  test(`Try again when ${serverError ? 'the server has a problem' : 'offline'} with nothing installed runs the whole start again`, async () => {
    await withPage({ self_update: [{ resolve: null }, { hold: true }],
      check: status(null, false, false, serverError) }, async (p) => {
      await p.waitForButton('Try again');
      await p.page.click('#go');
      assertState(await p.state(), { ...CHECKING_FOR_UPDATES, status: '' });
      assert.deepEqual((await p.calls()).map((x) => x.cmd), ['self_update', 'check', 'self_update']);
    });
  });
  }

  // A launcher update that fails keeps nobody from an installed game: the page goes on to the game
  // and says so in one line, unless the check had its own to say about the server.
  const LAUNCHER_NOT_UPDATED =
    "The launcher couldn't update itself this time; it will try again when you next start it.";
  const launcherFailureCases = [
    { name: 'up to date', check: status('1.2.0', true, false),
      expect: ready('1.2.0', LAUNCHER_NOT_UPDATED), calls: ['self_update', 'check'] },
    { name: 'update needed', check: status('1.2.0', true, true), update: ok(updated('1.3.0', 2)),
      expect: ready('1.3.0', LAUNCHER_NOT_UPDATED), calls: ['self_update', 'check', 'update'] },
    { name: 'offline', check: status('1.2.0', false, false),
      expect: ready('1.2.0', OFFLINE_WITH), calls: ['self_update', 'check'] },
  ];
  for (const c of launcherFailureCases) {
    test(`a failed launcher update still offers the installed game: ${c.name}`, async () => {
      await withPage({ self_update: [{ reject: 'Download request failed with status: 404 Not Found' }],
        check: c.check, update: c.update }, async (p) => {
        await p.waitForButton(c.expect.button);
        assertState(await p.state(), c.expect);
        assert.deepEqual((await p.calls()).map((x) => x.cmd), c.calls);
      });
    });
  }

  // The launcher's version in the footer beside the game's, and on the first start after the
  // launcher updated itself a line that says so, unless the check had its own to say.
  const launcherCases = [
    { name: 'updated, up to date', updated: true, check: status('1.2.0', true, false),
      expect: ready('1.2.0', 'Updated the launcher to 1.0.1.') },
    { name: 'updated, then the game updated', updated: true, check: status('1.2.0', true, true),
      update: ok(updated('1.3.0', 2)), expect: ready('1.3.0', 'Updated the launcher to 1.0.1.') },
    { name: 'updated, offline', updated: true, check: status('1.2.0', false, false),
      expect: ready('1.2.0', OFFLINE_WITH) },
    { name: 'not updated', updated: false, check: status('1.2.0', true, false), expect: ready('1.2.0') },
    { name: 'updated, nothing installed and offline', updated: true, check: status(null, false, false),
      expect: { button: 'Try again', status: OFFLINE_WITHOUT, version: '' } },
  ];
  for (const c of launcherCases) {
    test(`the launcher's version and its update: ${c.name}`, async () => {
      await withPage({ self_update: ok({ version: '1.0.1', updated: c.updated }), check: c.check,
        update: c.update }, async (p) => {
        await p.waitForButton(c.expect.button);
        assertState(await p.state(), c.expect);
        assert.equal(await p.page.textContent('#launcher'), 'Launcher 1.0.1');
        if (c.name === 'updated, up to date') {
          await p.page.evaluate(() => document.fonts.ready);
          const boxes = await p.page.evaluate(() => ['version', 'launcher', 'repair'].map((id) => {
            const r = document.getElementById(id).getBoundingClientRect();
            return [r.left, r.right, r.top];
          }));
          // Left to right, on one line: the game's version, the launcher's, then Repair.
          assert.ok(boxes[0][1] < boxes[1][0] && boxes[1][1] < boxes[2][0], JSON.stringify(boxes));
          assert.equal(boxes[0][2], boxes[1][2]);
          await p.page.screenshot({ path: path.join(outDir, 'launcher-updated.png') });
        }
      });
    });
  }

  // A rejection at any step of the start: the failed state, and Try again runs start again.
  for (const [step, script] of [
    // A launcher update that fails with no game installed.
    ['self_update', { self_update: [{ reject: 'no route to host' }, { hold: true }],
      check: status(null, true, false) }],
    ['check', { self_update: [{ resolve: null }, { hold: true }], check: [{ reject: 'no route to host' }] }],
    ['update', { self_update: [{ resolve: null }, { hold: true }], check: status(null, true, true),
      install_folder: firstInstall, update: [{ hold: true }] }],
  ]) {
    test(`a rejected ${step} fails the start; Try again starts over`, async () => {
      await withPage(script, async (p) => {
        if (step === 'update') {
          await clickInstall(p);
          await p.waitForCall('update');
          await p.emit('downloading', MiB, 2 * MiB);
          await p.settle('update', 'reject', 'no route to host');
        }
        await p.waitForButton('Try again');
        assertState(await p.state(), { button: 'Try again', enabled: true, bar: false,
          repair: false, status: 'Something went wrong: no route to host' });
        const before = (await p.calls()).length;
        await p.page.click('#go');
        assertState(await p.state(), CHECKING_FOR_UPDATES);
        assert.deepEqual((await p.calls()).slice(before), [{ cmd: 'self_update', args: {} }]);
      });
    });
  }
});

describe('progress rule', () => {
  // [phase, done, total, label, fill width]
  const cases = [
    ['downloading', 0, 0, 'Downloading 0.0 MB of 0.0 MB', 0],
    ['downloading', 5242880, 15728640, 'Downloading 5.0 MB of 15 MB', 100 / 3],
    ['downloading', Math.round(9.94 * MiB), 20 * MiB, 'Downloading 9.9 MB of 20 MB', 49.7],
    ['downloading', Math.round(9.97 * MiB), 20 * MiB, 'Downloading 10.0 MB of 20 MB', 49.85],
    ['downloading', 10 * MiB, 10 * MiB, 'Downloading 10 MB of 10 MB', 100],
    ['downloading', Math.round(1234.4 * MiB), 1234567 * MiB,
      'Downloading 1,234 MB of 1,234,567 MB', 100 * 1234.4 / 1234567],
    ['checking', 40, 80, 'Checking files', 50],
    ['checking', 0, 0, 'Checking files', 0],
    ['verifying', 1, 3, 'Almost ready', 100 / 3],
    ['unpacking', 7, 7, 'Almost ready', 100],
  ];
  test('label and fill for each event', async () => {
    await withPage({}, async (p) => {
      for (const [phase, done, total, label, width] of cases) {
        await p.emit(phase, done, total);
        const s = await p.state();
        assert.equal(s.button, label);
        assert.equal(s.enabled, false);
        assert.equal(s.bar, true);
        assert.ok(Math.abs(parseFloat(s.fill) - width) < 0.01, `${phase} ${done}/${total}: ${s.fill}`);
        assert.match(s.fill, /%$/);
      }
    });
  });
});

describe('rate and time left', () => {
  test('rates and times left read as a person would say them', async () => {
    await withPage({}, async (p) => {
      const rates = [[12.4 * MiB, '12 MB/s'], [5.2 * MiB, '5.2 MB/s'], [MiB, '1.0 MB/s'],
        [500 * 1024, '500 KB/s'], [1000 * 1024, '1,000 KB/s'], [100, '1 KB/s']];
      const times = [[0.4, 'about 5 s left'], [40, 'about 40 s left'], [41, 'about 45 s left'],
        [55, 'about 55 s left'], [56, 'about 1 min left'], [170, 'about 3 min left'], [3569, 'about 59 min left'],
        [3590, 'about 1 h left'], [4800, 'about 1 h 20 min left'], [6600, 'about 1 h 50 min left'], [6900, 'about 2 h left'],
        [7200, 'about 2 h left'], [90000, 'about 25 h left']];
      assert.deepEqual(await p.page.evaluate(([r, t]) => [r.map(([v]) => rateText(v)),
        t.map(([v]) => timeLeftText(v))], [rates, times]),
      [rates.map(([, text]) => text), times.map(([, text]) => text)]);
    });
  });

  // Reports four times a second over the fake clock, `perSecond` in all each second; gives the
  // label at the end of every second.
  async function flow(p, run, seconds, perSecond, phase = 'downloading') {
    const labels = [];
    for (let i = 0; i < seconds * 4; i += 1) {
      await p.page.clock.runFor(250);
      run.done += perSecond / 4;
      await p.emit(phase, run.done, run.total);
      if (i % 4 === 3) labels.push((await p.state()).button);
    }
    return labels;
  }
  const parts = (label) => {
    const m = label.match(/ · ([\d.]+) (MB|KB)\/s · about (?:(\d+) h ?)?(?:(\d+) min)?(?:(\d+) s)? left$/);
    assert.ok(m, label);
    return { rate: Number(m[1]) / (m[2] === 'KB' ? 1024 : 1),
      left: 3600 * (m[3] || 0) + 60 * (m[4] || 0) + Number(m[5] || 0) };
  };

  test('a download: hidden at first, steady, slowing down, stalled, then verifying', async () => {
    await withPage({}, async (p) => {
      await p.page.clock.pauseAt(60000);
      const run = { done: 100 * MiB, total: 2000 * MiB };
      await p.emit('downloading', run.done, run.total);
      assert.equal((await p.state()).button, 'Downloading 100 MB of 2,000 MB');
      assert.deepEqual(await flow(p, run, 3, 10 * MiB), ['Downloading 110 MB of 2,000 MB',
        'Downloading 120 MB of 2,000 MB', 'Downloading 130 MB of 2,000 MB · 10 MB/s · about 3 min left']);
      await p.page.screenshot({ path: path.join(outDir, 'downloading-rate.png') });

      // Reports of uneven size (a small and a large one in turn, a second apart) do not make the
      // rate jump: it stays near their mean.
      for (let i = 0; i < 12; i += 1) {
        await p.page.clock.runFor(1000);
        run.done += (i % 2 ? 15 : 5) * MiB;
        await p.emit('downloading', run.done, run.total);
        const { rate } = parts((await p.state()).button);
        assert.ok(rate >= 9 && rate <= 11, `${rate} MB/s after a report of uneven size`);
      }

      // A slow-down: the rate follows it in a few seconds, the time left only grows.
      const slow = (await flow(p, run, 30, 2 * MiB)).map(parts);
      for (let i = 1; i < slow.length; i += 1) {
        assert.ok(slow[i].rate <= slow[i - 1].rate, JSON.stringify(slow));
        assert.ok(slow[i].left >= slow[i - 1].left - 60, JSON.stringify(slow));
      }
      assert.equal(slow.at(-1).rate, 2.0);
      assert.ok(slow[0].rate > 5, JSON.stringify(slow));

      // No reports at all: the rate falls while nothing arrives.
      const before = parts((await p.state()).button);
      await p.page.clock.runFor(10000);
      const stalled = parts((await p.state()).button);
      assert.ok(stalled.rate < before.rate / 2 && stalled.left > before.left * 2,
        JSON.stringify([before, stalled]));

      // Checking the downloaded files is a phase of its own, with its own pace.
      const check = { done: 0, total: 1000 * MiB };
      await p.emit('verifying', 0, check.total);
      assert.equal((await p.state()).button, 'Almost ready');
      assert.deepEqual(await flow(p, check, 3, 100 * MiB, 'verifying'),
        ['Almost ready', 'Almost ready', 'Almost ready · about 10 s left']);
      await p.page.screenshot({ path: path.join(outDir, 'verifying-time-left.png') });
      await p.emit('verifying', check.total, check.total);
      assert.equal((await p.state()).button, 'Almost ready');
    }, { clock: true });
  });

  test('what the first report already counts is not taken for speed', async () => {
    await withPage({}, async (p) => {
      await p.page.clock.pauseAt(60000);
      const run = { done: 1500 * MiB, total: 2000 * MiB };
      await p.emit('downloading', run.done, run.total);
      assert.deepEqual((await flow(p, run, 3, 10 * MiB)).at(-1),
        'Downloading 1,530 MB of 2,000 MB · 10 MB/s · about 50 s left');
    }, { clock: true });
  });

  // The longest labels a large, slow download gives still fit the window, in either font.
  for (const blockFonts of [false, true]) {
    test(`a long label stays inside the window${blockFonts ? ' with fallback fonts' : ''}`, async () => {
      await withPage({}, async (p) => {
        await p.page.clock.pauseAt(60000);
        const run = { done: 12345 * MiB, total: 99999 * MiB };
        await p.emit('downloading', run.done, run.total);
        const label = (await flow(p, run, 4, 1000 * 1024)).at(-1);
        assert.match(label, /^Downloading 12,349 MB of 99,999 MB · 1,000 KB\/s · about \d+ h( \d+ min)? left$/);
        const box = await p.page.evaluate(() => {
          const r = document.getElementById('go').getBoundingClientRect();
          return [r.left, r.right, r.height];
        });
        assert.ok(box[0] >= 0 && box[1] <= 960 && box[2] < 80, JSON.stringify(box));
      }, { clock: true, blockFonts });
    });
  }
});

describe('repair and play', () => {
  const readyScript = (extra) => ({ self_update: ok(null), check: status('2.0.0', true, false), ...extra });

  // What the status line says after a repair, by how many files it restored.
  for (const [rebuilt, said] of [[0, 'All files checked.'], [1, 'Repaired 1 file.'],
    [3, 'Repaired 3 files.']]) {
    test(`Repair checks every file and says so (${said}); the link does not navigate`, async () => {
      await withPage(readyScript({ update: [{ hold: true }] }), async (p) => {
        await p.waitForButton('Play');
        await p.page.click('#repair');
        assertState(await p.state(), { button: 'Checking files', enabled: false, repair: false,
          status: '' });
        assert.deepEqual((await p.calls()).at(-1), { cmd: 'update', args: { repair: true } });
        await p.emit('checking', 5, 10);
        await p.settle('update', 'resolve', updated('2.0.1', rebuilt));
        await p.waitForButton('Play');
        assertState(await p.state(), ready('2.0.1', said));
        assert.equal(p.page.url(), server.url + '/index.html');
        if (rebuilt === 3) {
          await p.page.evaluate(() => document.fonts.ready);
          await p.page.screenshot({ path: path.join(outDir, 'repaired.png') });
        }
      });
    });
  }

  // A rejected repair makes the page ask `check` whether the server can be used. When it can (or
  // nothing is installed, or check fails too), the repair failed: Try again repeats the repair.
  const failedRepairCases = [
    { name: 'the server is reachable', check: { resolve: { installed: '2.0.0', online: true,
      needs_update: true, server_error: false } } },
    { name: 'offline with nothing installed', check: { resolve: { installed: null, online: false,
      needs_update: false, server_error: false } } },
    { name: 'check is rejected too', check: { reject: 'no home folder' } },
  ];
  for (const c of failedRepairCases) {
    test(`Try again after a failed repair repeats the repair: ${c.name}`, async () => {
      await withPage({ self_update: ok(null), check: [{ resolve: { installed: '2.0.0', online: true,
        needs_update: false, server_error: false } }, c.check],
      update: [{ reject: 'replacing a.pak (is the game still open?): busy' }, { hold: true }] },
      async (p) => {
        await p.waitForButton('Play');
        await p.page.click('#repair');
        await p.waitForButton('Try again');
        assertState(await p.state(), { button: 'Try again', enabled: true, bar: false,
          repair: false, status: 'Something went wrong: replacing a.pak (is the game still open?): busy' });
        await p.page.click('#go');
        assertState(await p.state(), { button: 'Checking files', repair: false, status: '' });
        assert.deepEqual((await p.calls()).slice(2), [
          { cmd: 'update', args: { repair: true } }, { cmd: 'check', args: {} },
          { cmd: 'update', args: { repair: true } }]);
      });
    });
  }

  // Repair while the update server cannot be used: the installed game stays on offer, and the
  // status line says in a sentence that Repair needs the server, without the address it tried.
  for (const [name, serverError, reason, expected] of [
    ['offline', false, 'fetching http://127.0.0.1:9/linux/latest.json: connection failed', REPAIR_OFFLINE],
    ['server problem', true, 'fetching http://127.0.0.1:9/linux/latest.json: http status: 500',
      REPAIR_SERVER_PROBLEM],
  ]) {
    test(`Repair ${name}: back to Play, with the reason`, async () => {
      await withPage({ self_update: ok(null),
        check: [...status('2.0.0', false, false, serverError), { hold: true }],
        update: [{ reject: reason }, { hold: true }] }, async (p) => {
        await p.waitForButton('Play');
        await p.page.click('#repair');
        await p.waitForCall('check', 2);
        // While check runs, nothing can be started.
        assertState(await p.state(), { button: 'Checking files', enabled: false, repair: false,
          status: '' });
        await p.settle('check', 'resolve',
          { installed: '2.0.0', online: false, needs_update: false, server_error: serverError });
        await p.waitForButton('Play');
        assertState(await p.state(), ready('2.0.0', expected));
        assert.deepEqual((await p.calls()).slice(2).map((c) => c.cmd), ['update', 'check']);
        // Repair can be tried again from the link.
        await p.page.click('#repair');
        assert.deepEqual((await p.calls()).at(-1), { cmd: 'update', args: { repair: true } });
      });
    });
  }

  for (const text of [NOT_INSTALLED, "Couldn't start the game: No such file or directory (os error 2)"]) {
    test(`a rejected play shows its bare text: ${text}`, async () => {
      await withPage(readyScript({ play: [{ reject: text }] }), async (p) => {
        await p.waitForButton('Play');
        await p.page.click('#go');
        await p.page.waitForFunction(() => document.getElementById('status').textContent !== '');
        assertState(await p.state(), ready('2.0.0', text));
      });
    });
  }

  test('the button and the Repair link work from the keyboard', async () => {
    await withPage(readyScript({ update: [{ hold: true }], play: [{ reject: NOT_INSTALLED }] }),
      async (p) => {
        await p.waitForButton('Play');
        await p.page.keyboard.press('Tab');
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'go');
        await p.page.keyboard.press('Enter');
        await p.waitForCall('play');
        await p.page.waitForFunction(() => document.getElementById('status').textContent !== '');
        await p.page.focus('#go');
        // Move game comes first, on Repair's left.
        await p.page.keyboard.press('Tab');
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'move');
        await p.page.keyboard.press('Tab');
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'repair');
        await p.page.keyboard.press('Enter');
        await p.waitForCall('update');
        assert.deepEqual((await p.calls()).at(-1), { cmd: 'update', args: { repair: true } });
      });
  });
});

describe('download speed', () => {
  const CHOICES = [['0', 'Unlimited'], ['1048576', '1 MB/s'], ['5242880', '5 MB/s'],
    ['20971520', '20 MB/s']];
  const options = (p) => p.page.evaluate(() =>
    [...document.getElementById('speed-choice').options].map((o) => [o.value, o.textContent]));
  const speedShown = (p) => p.page.waitForFunction(() => !document.getElementById('speed').hidden);

  // What the launcher says was chosen before: shown once it is known, a limit the list lacks as it
  // is; without an answer the choice stays hidden.
  for (const c of [
    { name: 'a listed choice', saved: [{ resolve: { bytes_per_second: 5242880 } }], speed: '5242880', extra: [] },
    { name: 'no limit', saved: [{ resolve: { bytes_per_second: 0 } }], speed: '0', extra: [] },
    { name: 'an unlisted limit', saved: [{ resolve: { bytes_per_second: 3145728 } }], speed: '3145728',
      extra: [['3145728', '3.0 MB/s']] },
    { name: 'no answer', saved: [{ reject: 'no such command: download_speed' }], speed: null, extra: [] },
  ]) {
    test(`the saved choice: ${c.name}`, async () => {
      await withPage({ download_speed: c.saved, self_update: ok(null),
        check: status('1.0.0', true, false) }, async (p) => {
        await p.waitForButton('Play');
        if (c.speed !== null) await speedShown(p);
        assertState(await p.state(), { ...ready('1.0.0'), speed: c.speed });
        assert.deepEqual(await options(p), [...CHOICES, ...c.extra]);
        assert.deepEqual(await p.speedCalls(), [{}]);
      });
    });
  }

  // A change goes to the launcher at once, while the update runs; one that could not be kept says
  // so. The download goes on as before.
  test('a change applies during a download, from the mouse and the keyboard', async () => {
    await withPage({ download_speed: [{ resolve: { bytes_per_second: 0 } },
      { resolve: { bytes_per_second: 20971520 } }, { reject: "the download speed can't be kept: disk full" }],
    self_update: ok(null), check: status('1.0.0', true, true), update: [{ hold: true }] }, async (p) => {
      await p.waitForCall('update');
      await speedShown(p);
      // On the footer's one line: showing the choice moved nothing.
      const line = await p.page.evaluate(() => ['version', 'speed', 'repair'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return [r.top, r.bottom];
      }));
      assert.deepEqual(line[1], line[0]);
      await p.emit('downloading', 5242880, 15728640);
      await p.page.selectOption('#speed-choice', '20971520');
      await p.page.waitForFunction(() => window.__mock.calls.length >= 5);
      assert.deepEqual(await p.speedCalls(), [{}, { bytes_per_second: 20971520 }]);
      assert.deepEqual(await p.pending(), ['update']);
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.waitForFunction(() => !document.getAnimations().some((a) => a instanceof CSSTransition));
      await p.page.screenshot({ path: path.join(outDir, 'downloading-speed.png') });

      await p.page.focus('#speed-choice');
      await p.page.keyboard.press('ArrowUp');
      await p.page.waitForFunction(() => document.getElementById('status').textContent !== '');
      assert.deepEqual((await p.speedCalls()).at(-1), { bytes_per_second: 5242880 });
      assertState(await p.state(), { button: 'Downloading 5.0 MB of 15 MB', speed: '5242880',
        status: "The new download speed applies now, but it couldn't be saved for next time." });
      await p.settle('update', 'resolve', updated('1.1.0', 2));
      await p.waitForButton('Play');
      assert.equal((await p.state()).speed, '5242880');
      assert.equal((await p.state()).version, 'Version 1.1.0');
      await p.page.screenshot({ path: path.join(outDir, 'ready-speed.png') });
    });
  });
});

describe('pause and resume', () => {
  const PAUSED = (done, total) => ({ version: null, paused: true, done, total });
  const pausedState = (statusLine, fill) => ({ button: 'Resume', enabled: true, bar: true, fill,
    repair: false, pause: false, status: statusLine });
  const settled = (p) => p.page.waitForFunction(
    () => !document.getAnimations().some((a) => a instanceof CSSTransition));

  // Offered in each phase of an update; Pausing until the update answers that it paused, then
  // Resume with the figures; the download speed stays a choice; Resume runs the update again,
  // which may be paused again.
  test('Pause while an update checks, downloads and verifies; Resume goes on to Play', async () => {
    await withPage({ self_update: ok(null), check: status('1.0.0', true, true),
      update: [{ hold: true }, { hold: true }], pause: [{ resolve: {} }, { resolve: {} }],
      download_speed: [{ resolve: { bytes_per_second: 0 } }, { resolve: { bytes_per_second: 5242880 } }],
    }, async (p) => {
      await p.waitForCall('update');
      assert.equal((await p.state()).pause, false, 'no Pause before the update reports');
      for (const [phase, label] of [['checking', 'Checking files'], ['verifying', 'Almost ready'],
        ['downloading', 'Downloading 3.0 MB of 12 MB']]) {
        await p.emit(phase, 3 * MiB, 12 * MiB);
        assertState(await p.state(), { button: label, enabled: false, pause: true, repair: false });
      }
      await p.page.evaluate(() => document.fonts.ready);
      await settled(p);
      await p.page.screenshot({ path: path.join(outDir, 'downloading-pause.png') });

      await p.page.click('#pause');
      await p.waitForCall('pause');
      assertState(await p.state(), { button: 'Pausing', enabled: false, bar: true, pause: false });
      // Reports of the last moments move the bar, not the label.
      await p.emit('downloading', 6 * MiB, 12 * MiB);
      assertState(await p.state(), { button: 'Pausing', fill: '50%', pause: false });
      // A second click (of a script: the link is hidden) reaches nothing.
      await p.page.evaluate(() => document.getElementById('pause').click());
      await p.settle('update', 'resolve', PAUSED(6 * MiB, 12 * MiB));
      await p.waitForButton('Resume');
      assertState(await p.state(), pausedState('Paused \u00b7 6.0 MB of 12 MB', '50%'));
      await settled(p);
      await p.page.screenshot({ path: path.join(outDir, 'paused.png') });

      await p.page.waitForFunction(() => !document.getElementById('speed').hidden);
      await p.page.selectOption('#speed-choice', '5242880');
      await p.page.waitForFunction(() => window.__mock.calls.filter((c) => c.cmd === 'download_speed').length >= 2);
      assert.deepEqual(await p.speedCalls(), [{}, { bytes_per_second: 5242880 }]);
      assert.equal((await p.state()).button, 'Resume');

      await p.page.click('#go');
      assertState(await p.state(), { button: 'Resuming', enabled: false, status: '', pause: false });
      await p.waitForCall('update', 2);
      await p.emit('downloading', 6 * MiB, 12 * MiB);
      assertState(await p.state(), { button: 'Downloading 6.0 MB of 12 MB', pause: true, status: '' });
      // From the keyboard too.
      await p.page.focus('#pause');
      await p.page.keyboard.press('Enter');
      await p.waitForCall('pause', 2);
      await p.settle('update', 'resolve', PAUSED(9 * MiB, 12 * MiB));
      await p.waitForButton('Resume');
      assertState(await p.state(), pausedState('Paused \u00b7 9.0 MB of 12 MB', '75%'));
      await p.page.click('#go');
      await p.waitForCall('update', 3);
      await p.settle('update', 'resolve', updated('1.1.0', 4));
      await p.waitForButton('Play');
      assertState(await p.state(), { ...ready('1.1.0'), pause: false });
      assert.deepEqual((await p.calls()).map((c) => c.cmd + JSON.stringify(c.args)), [
        'self_update{}', 'check{}', 'update{"repair":false}', 'pause{}', 'update{"repair":false}',
        'pause{}', 'update{"repair":false}']);
    });
  });

  // A start that finds a paused update offers Resume and starts nothing of its own; a resumed
  // update that fails is a failed start.
  for (const c of [
    { name: 'over an installed version', installed: '1.0.0', figures: { done: 5 * MiB, total: 20 * MiB },
      status: 'Paused \u00b7 5.0 MB of 20 MB', fill: '25%' },
    { name: 'of a first install, before its download began', installed: null,
      figures: { done: 0, total: 0 }, status: 'Paused', fill: '0%' },
  ]) {
    test(`the paused state after a start: ${c.name}`, async () => {
      await withPage({ self_update: ok(null),
        check: [{ resolve: { installed: c.installed, online: true, needs_update: true,
          server_error: false, paused: c.figures } }, ...status(c.installed, true, false)],
        update: [{ hold: true }] }, async (p) => {
        await p.waitForButton('Resume');
        assertState(await p.state(), pausedState(c.status, c.fill));
        assert.deepEqual((await p.calls()).map((x) => x.cmd), ['self_update', 'check']);
        await p.page.click('#go');
        await p.waitForCall('update');
        assert.deepEqual((await p.calls()).at(-1), { cmd: 'update', args: { repair: false } });
        await p.settle('update', 'reject', 'Some game files could not be downloaded.');
        await p.waitForButton('Try again');
        assertState(await p.state(), { status: 'Something went wrong: Some game files could not be downloaded.',
          bar: false });
        await p.page.click('#go');
        await p.waitForCall('self_update', 2);
      });
    });
  }

  // A repair is an update too: paused, its Resume repairs again.
  test('a paused repair resumes as a repair', async () => {
    await withPage({ self_update: ok(null), check: status('1.0.0', true, false),
      update: [{ hold: true }, { resolve: updated('1.0.0', 2) }], pause: ok({}) }, async (p) => {
      await p.waitForButton('Play');
      await p.page.click('#repair');
      await p.waitForCall('update');
      await p.emit('downloading', MiB, 2 * MiB);
      await p.page.click('#pause');
      await p.settle('update', 'resolve', PAUSED(MiB, 2 * MiB));
      await p.waitForButton('Resume');
      assertState(await p.state(), pausedState('Paused \u00b7 1.0 MB of 2.0 MB', '50%'));
      await p.page.click('#go');
      await p.waitForButton('Play');
      assertState(await p.state(), { ...ready('1.0.0', 'Repaired 2 files.'), pause: false });
      assert.deepEqual((await p.calls()).filter((x) => x.cmd === 'update').map((x) => x.args),
        [{ repair: true }, { repair: true }]);
    });
  });

  // The start's own check of the files is no update: nothing to pause. A pause that could not
  // be asked for leaves the update running with Pause offered again; an update that finished
  // before it could stop goes on to Play.
  test('no Pause outside an update; a refused or late pause', async () => {
    await withPage({ self_update: ok(null), check: [{ hold: true }],
      update: [{ hold: true }], pause: [{ reject: 'no such command: pause' }, { resolve: {} }] }, async (p) => {
      await p.waitForCall('check');
      await p.emit('checking', 1, 10);
      assertState(await p.state(), { button: 'Checking files', pause: false });
      await p.settle('check', 'resolve', { installed: '1.0.0', online: true, needs_update: true,
        server_error: false, paused: null });
      await p.waitForCall('update');
      await p.emit('downloading', MiB, 4 * MiB);
      await p.page.click('#pause');
      await p.page.waitForFunction(() => !document.getElementById('pause').hidden);
      assertState(await p.state(), { button: 'Pausing', pause: true });
      await p.emit('downloading', 2 * MiB, 4 * MiB);
      assertState(await p.state(), { button: 'Downloading 2.0 MB of 4.0 MB', pause: true });
      await p.page.click('#pause');
      await p.waitForCall('pause', 2);
      await p.settle('update', 'resolve', updated('1.1.0', 1));
      await p.waitForButton('Play');
      assertState(await p.state(), { ...ready('1.1.0'), pause: false });
    });
  });

  // The rate and time left start afresh after Resume: what the paused run fetched, and the time
  // spent paused, are not taken for speed.
  test('the estimate starts again after Resume', async () => {
    await withPage({ self_update: ok(null), check: status('1.0.0', true, true),
      update: [{ hold: true }, { hold: true }], pause: ok({}) }, async (p) => {
      await p.waitForCall('update');
      await p.page.clock.pauseAt(60000);
      const run = { done: 0, total: 1000 * MiB };
      const flow = async (seconds, perSecond) => {
        const labels = [];
        for (let i = 0; i < seconds * 4; i += 1) {
          await p.page.clock.runFor(250);
          run.done += perSecond / 4;
          await p.emit('downloading', run.done, run.total);
          if (i % 4 === 3) labels.push((await p.state()).button);
        }
        return labels;
      };
      await p.emit('downloading', run.done, run.total);
      assert.equal((await flow(4, 20 * MiB)).at(-1), 'Downloading 80 MB of 1,000 MB · 20 MB/s · about 50 s left');
      await p.page.click('#pause');
      await p.waitForCall('pause');
      // Answers come on a later task: the fake clock lets them through.
      await p.page.clock.runFor(100);
      await p.settle('update', 'resolve', PAUSED(run.done, run.total));
      await p.page.clock.runFor(600000);
      assertState(await p.state(), { button: 'Resume', status: 'Paused \u00b7 80 MB of 1,000 MB' });
      await p.page.click('#go');
      await p.page.clock.runFor(100);
      await p.waitForCall('update', 2);
      await p.emit('downloading', run.done, run.total);
      assert.deepEqual(await flow(3, 2 * MiB), ['Downloading 82 MB of 1,000 MB',
        'Downloading 84 MB of 1,000 MB', 'Downloading 86 MB of 1,000 MB · 2.0 MB/s · about 8 min left']);
    }, { clock: true });
  });
});

describe('layout', () => {
  const longError = 'fetching http://content.example.invalid/' + 'x'.repeat(300) +
    '/latest.json?t=1765650000: Could not resolve host';
  // Each case: device scale, whether the web fonts load, and the screenshot it leaves behind.
  for (const [scale, blockFonts] of [[1, false], [1.5, false], [2, false], [1, true]]) {
    test(`everything stays inside the window at scale ${scale}${blockFonts ? ' with fallback fonts' : ''}`, async () => {
      await withPage({ self_update: ok(null), check: status(null, true, true), install_folder: firstInstall,
        update: [{ reject: longError }], download_speed: ok({ bytes_per_second: 20971520 }) }, async (p) => {
        await clickInstall(p);
        await p.waitForButton('Try again');
        await p.page.waitForFunction(() => !document.getElementById('speed').hidden);
        await p.page.evaluate(() => document.fonts.ready);
        const boxes = await p.page.evaluate(() => Object.fromEntries(['h1', '#go', '#status', 'footer', '#speed']
          .map((s) => { const r = document.querySelector(s).getBoundingClientRect();
            return [s, [r.left, r.top, r.right, r.bottom]]; })));
        for (const [name, [l, t, r, b]] of Object.entries(boxes)) {
          assert.ok(l >= 0 && t >= 0 && r <= 960 && b <= 560, `${name} ${[l, t, r, b]}`);
        }
        assert.ok(boxes['#status'][3] <= boxes.footer[1], 'status line above the footer');
        assert.ok(boxes['#go'][3] <= boxes['#status'][1], 'button above the status line');
        assert.ok(boxes['#speed'][1] >= boxes.footer[1], 'the download speed inside the footer');
        await p.page.screenshot({ path: path.join(outDir, `failed-scale${scale}${blockFonts ? '-fallback' : ''}.png`) });
      }, { scale, blockFonts });
    });
  }

  // An update that does not fit on the disk (the launcher hands the page the engine's one
  // sentence), and a release the server offers but the launcher refuses (a bad signature reads as a
  // server problem): both as a player sees them.
  test('screenshots of the disk-space failure, a refused release and a launcher that could not update', async () => {
    const disk = 'not enough disk space: the update needs 2.4 MB more on ' +
      'C:\\Users\\Player\\AppData\\Local\\Wren Sagas\\game (1.0 MB free)';
    await withPage({ self_update: ok(null), check: status('1.0.0', true, true),
      update: [{ reject: disk }] }, async (p) => {
      await p.waitForButton('Try again');
      await p.page.evaluate(() => document.fonts.ready);
      assert.equal((await p.state()).status, 'Something went wrong: ' + disk);
      await p.page.screenshot({ path: path.join(outDir, 'disk-space.png') });
    });
    await withPage({ self_update: ok(null), check: status('1.0.0', false, false, true) },
      async (p) => {
        await p.waitForButton('Play');
        await p.page.evaluate(() => document.fonts.ready);
        assertState(await p.state(), ready('1.0.0', SERVER_PROBLEM_WITH));
        await p.page.screenshot({ path: path.join(outDir, 'refused-release.png') });
      });
    await withPage({ self_update: [{ reject: 'the signature does not match the downloaded file' }],
      check: status('1.0.0', true, false) }, async (p) => {
      await p.waitForButton('Play');
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.screenshot({ path: path.join(outDir, 'launcher-not-updated.png') });
    });
  });

  test('screenshots of the downloading and ready states', async () => {
    await withPage({ self_update: ok(null), check: status('1.0.0', true, true),
      update: [{ hold: true }] }, async (p) => {
      await p.waitForCall('update');
      await p.emit('downloading', 5242880, 15728640);
      await p.page.evaluate(() => document.fonts.ready);
      // The bar slides to its new width: the picture is taken once it has arrived.
      await p.page.waitForFunction(() => !document.getAnimations().some((a) => a instanceof CSSTransition));
      await p.page.screenshot({ path: path.join(outDir, 'downloading.png') });
      await p.settle('update', 'resolve', updated('1.1.0', 3));
      await p.waitForButton('Play');
      await p.page.screenshot({ path: path.join(outDir, 'ready.png') });
    });
  });
});

describe('embers', () => {
  // The embers' animations by play state, and how many embers can be seen now.
  const embers = (p) => p.page.evaluate(() => {
    const rise = document.getAnimations().filter((a) => a.animationName === 'rise');
    return {
      running: rise.filter((a) => a.playState === 'running').length,
      paused: rise.filter((a) => a.playState === 'paused').length,
      seen: [...document.querySelectorAll('.embers i')]
        .filter((e) => parseFloat(getComputedStyle(e).opacity) > 0.05).length,
    };
  });
  const drifting = (p, running) => p.page.waitForFunction((n) => document.getAnimations()
    .filter((a) => a.animationName === 'rise' && a.playState === 'running').length === n, running);

  test('they drift while the launcher works, rest while Play waits and drift again for a repair', async () => {
    await withPage({ self_update: [{ hold: true }], check: status('1.0.0', true, false),
      update: [{ hold: true }] }, async (p) => {
      const busy = await embers(p);
      assert.equal(busy.running, 14);
      assert.ok(busy.seen >= 6, `only ${busy.seen} embers can be seen`);
      await p.settle('self_update', 'resolve', null);
      await p.waitForButton('Play');
      await drifting(p, 0);
      const still = await embers(p);
      assert.equal(still.paused, 14);
      assert.ok(still.seen >= 6, `only ${still.seen} embers can be seen at rest`);
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.screenshot({ path: path.join(outDir, 'ready-at-rest.png') });

      await p.page.click('#repair');
      await p.waitForCall('update');
      await drifting(p, 14);
      await p.settle('update', 'resolve', updated('1.0.0', 0));
      await p.waitForButton('Play');
      await drifting(p, 0);
    });
  });

  test('none drifts with reduced motion asked for or while the page is hidden', async () => {
    // Each case: the motion the player asks for, whether the page is hidden meanwhile, the
    // animations running while the launcher works, and the picture it leaves.
    const cases = [
      { motion: 'reduce', hide: false, running: 0, shot: 'reduced-motion.png' },
      { motion: 'no-preference', hide: true, running: 14, shot: null },
    ];
    for (const c of cases) {
      await withPage({ self_update: [{ hold: true }] }, async (p) => {
        const busy = await embers(p);
        assert.equal(busy.running, c.running, c.motion);
        assert.ok(busy.seen >= 6, `${c.motion}: only ${busy.seen} embers can be seen`);
        if (c.shot) {
          await p.page.evaluate(() => document.fonts.ready);
          await p.page.screenshot({ path: path.join(outDir, c.shot) });
        }
        if (c.hide) {
          // The page as a minimised window sees it: hidden, then shown again while still at work.
          const setVisibility = (state) => p.page.evaluate((s) => {
            Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
            document.dispatchEvent(new Event('visibilitychange'));
          }, state);
          await setVisibility('hidden');
          assert.equal((await embers(p)).running, 0);
          await setVisibility('visible');
          assert.equal((await embers(p)).running, 14);
        }
      }, { reducedMotion: c.motion });
    }
  });
});

describe('where the game goes', () => {
  // The folder line as the player sees it.
  const folderLine = (p) => p.page.evaluate(() => {
    const line = document.getElementById('folder');
    return line.hidden ? null : line.textContent;
  });
  const INSTALL_LINE = 'Install to /home/player/.local/share/com.wrensagas.launcher/game · 3.2 GB needed, ' +
    '120 GB free' + 'Change';
  const firstStart = (extra) => ({ self_update: ok(null), check: status(null, true, true),
    install_folder: firstInstall, ...extra });
  const INSTALL = { button: 'Install', enabled: true, bar: false, repair: false, version: '' };

  test('the first install: the folder, a new one chosen with Change, then Install', async () => {
    await withPage(firstStart({ choose_folder: [{ hold: true }], update: [{ hold: true }],
      install_folder: [{ resolve: FOLDER }, { resolve: { path: '/mnt/games/Wren Sagas', default: false,
        needed: Math.floor(3.2 * GiB), free: 900 * GiB, holds_game: false, begun: false, installed: false } }] }),
    async (p) => {
      await p.waitForButton('Install');
      assertState(await p.state(), { ...INSTALL, status: '' });
      assert.equal(await folderLine(p), INSTALL_LINE);
      assert.equal(await p.page.isVisible('#move'), false);
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.screenshot({ path: path.join(outDir, 'install-folder.png') });

      await p.page.click('#change');
      await p.waitForCall('choose_folder');
      // While the picker is open nothing else starts: neither Install nor a second picker.
      assertState(await p.state(), { button: 'Install', enabled: false });
      await p.page.click('#go', { force: true });
      await p.page.click('#change');
      await p.settle('choose_folder', 'resolve', { path: '/mnt/games/Wren Sagas', problem: null });
      await p.page.waitForFunction(() => document.getElementById('folder').textContent.includes('/mnt'));
      assert.equal(await folderLine(p), 'Install to /mnt/games/Wren Sagas · 3.2 GB needed, 900 GB freeChange');
      assertState(await p.state(), { ...INSTALL, status: '' });
      await p.page.screenshot({ path: path.join(outDir, 'install-folder-chosen.png') });

      await p.page.click('#go');
      assert.equal(await folderLine(p), null);
      assertState(await p.state(), { ...CHECKING_FOR_UPDATES });
      assert.deepEqual((await p.calls()).slice(2), [
        { cmd: 'install_folder', args: {} }, { cmd: 'choose_folder', args: {} },
        { cmd: 'install_folder', args: { path: '/mnt/games/Wren Sagas' } },
        { cmd: 'update', args: { repair: false } }]);
      await p.settle('update', 'resolve', updated('1.0.0', 3));
      await p.waitForButton('Play');
      assertState(await p.state(), ready('1.0.0'));
    });
  });

  // The check before a first install hashes what the folder holds, with its progress; once Install
  // is offered, that progress is over and stays so.
  test('the check\'s progress ends when Install is offered', async () => {
    await withPage(firstStart({ check: [{ hold: true }] }), async (p) => {
      await p.waitForCall('check');
      await p.emit('checking', 10, 40);
      assertState(await p.state(), { button: 'Checking files', bar: true });
      await p.settle('check', 'resolve', { installed: null, online: true, needs_update: true, server_error: false });
      await p.waitForButton('Install');
      await p.page.clock.runFor(5000);
      assertState(await p.state(), { ...INSTALL, status: '' });
    }, { clock: true });
  });

  // What Change can come back with: each refusal's sentence in the status line, the folder as it
  // was and Install still on offer.
  const refusals = [
    { name: 'not writable', choose: { resolve: { path: '/srv/wren', problem: 'You can\'t write to that folder. Choose another one.' } } },
    { name: 'a system folder', choose: { resolve: { path: '/usr/games', problem: 'That folder belongs to the system. Choose another one.' } } },
    { name: "the launcher's folder", choose: { resolve: { path: '/opt/wren/game', problem: "That's the launcher's own folder. Choose another one." } } },
    { name: 'other files', choose: { resolve: { path: '/home/player', problem: 'That folder already has other files in it. Choose an empty folder.' } } },
    { name: 'no room', choose: { resolve: { path: '/media/stick', problem: "There isn't enough room on that disk: the game needs 3.2 GB and 1.1 GB is free. Choose another folder." } } },
    { name: 'refused when kept', choose: { resolve: { path: '/media/stick', problem: null } },
      keep: { reject: 'You can\'t write to that folder. Choose another one.' } },
    { name: 'no picker', choose: { reject: 'this launcher has no folder picker' } },
    { name: 'cancelled', choose: { resolve: { path: null, problem: null } } },
  ];
  for (const c of refusals) {
    test(`Change: ${c.name}`, async () => {
      await withPage(firstStart({ choose_folder: [c.choose],
        install_folder: [{ resolve: FOLDER }, ...(c.keep ? [c.keep] : [])] }), async (p) => {
        await p.waitForButton('Install');
        await p.page.click('#change');
        await p.waitForCall('choose_folder');
        await p.page.waitForFunction(() => !document.getElementById('go').disabled);
        const said = c.keep ? c.keep.reject : (c.choose.reject || c.choose.resolve.problem || '');
        assertState(await p.state(), { ...INSTALL, status: said });
        assert.equal(await folderLine(p), INSTALL_LINE);
        assert.deepEqual((await p.calls()).filter((x) => x.cmd === 'install_folder').length, c.keep ? 2 : 1);
        if (c.name === 'no room') {
          await p.page.evaluate(() => document.fonts.ready);
          await p.page.screenshot({ path: path.join(outDir, 'install-folder-refused.png') });
        }
      });
    });
  }

  // No question when an install has begun (it goes on where it is), when the folder holds the
  // game already (it says so) or when the launcher cannot say where the game goes.
  for (const c of [
    { name: 'an install that has begun', folder: ok({ ...FOLDER, begun: true, needed: null }), asks: false },
    { name: 'a launcher without the command', folder: [{ reject: 'no such command: install_folder' }], asks: false },
    { name: 'a folder holding the game', folder: ok({ ...FOLDER, holds_game: true, needed: null }), asks: true,
      line: 'Install to /home/player/.local/share/com.wrensagas.launcher/game · the game is already there, 120 GB freeChange' },
    { name: 'offline figures', folder: ok({ ...FOLDER, needed: null, free: null }), asks: true,
      line: 'Install to /home/player/.local/share/com.wrensagas.launcher/gameChange' },
  ]) {
    test(`the first start: ${c.name}`, async () => {
      await withPage(firstStart({ install_folder: c.folder, update: [{ hold: true }] }), async (p) => {
        if (c.asks) {
          await p.waitForButton('Install');
          assert.equal(await folderLine(p), c.line);
        } else {
          await p.waitForCall('update');
          assert.equal(await folderLine(p), null);
        }
      });
    });
  }

  // The longest folder still fits on one line inside the window, shortened in its middle.
  for (const blockFonts of [false, true]) {
    test(`a long folder is shortened to fit${blockFonts ? ' with fallback fonts' : ''}`, async () => {
      const long = '/home/player/' + Array.from({ length: 30 }, (_, i) => 'folder-' + i).join('/') + '/game';
      await withPage(firstStart({ install_folder: ok({ ...FOLDER, path: long, needed: 4321 * GiB,
        free: 98765 * GiB }) }), async (p) => {
        await p.waitForButton('Install');
        await p.page.evaluate(() => document.fonts.ready);
        const line = await folderLine(p);
        assert.match(line, /^Install to \/home\/player\/folder-0\/.*….*folder-29\/game · 4,321 GB needed, 98,765 GB freeChange$/);
        const box = await p.page.evaluate(() => {
          const r = document.getElementById('folder').getBoundingClientRect();
          const change = document.getElementById('change').getBoundingClientRect();
          const el = document.getElementById('folder');
          return [r.left, r.right, r.height, change.right, el.scrollWidth <= el.clientWidth,
            el.title];
        });
        assert.ok(box[0] >= 0 && box[1] <= 960 && box[2] < 30 && box[3] <= box[1], JSON.stringify(box));
        assert.equal(box[4], true);
        assert.equal(box[5], long);
        await p.page.screenshot({ path: path.join(outDir, `install-folder-long${blockFonts ? '-fallback' : ''}.png`) });
      }, { blockFonts });
    });
  }

  const readyScript = (extra) => ({ self_update: ok(null), check: status('2.0.0', true, false), ...extra });

  test('Move game: a folder picked, the move with its progress, then Play again', async () => {
    await withPage(readyScript({ choose_folder: [{ hold: true }], move_game: [{ hold: true }] }), async (p) => {
      await p.waitForButton('Play');
      assert.equal(await p.page.isVisible('#move'), true);
      await p.page.click('#move');
      await p.waitForCall('choose_folder');
      assertState(await p.state(), { button: 'Choosing a folder', enabled: false, repair: false, status: '' });
      assert.equal(await p.page.isVisible('#move'), false);
      await p.settle('choose_folder', 'resolve', { path: '/mnt/big/Wren Sagas', problem: null });
      await p.waitForCall('move_game');
      assert.deepEqual((await p.calls()).slice(2), [
        { cmd: 'choose_folder', args: { purpose: 'move' } },
        { cmd: 'move_game', args: { path: '/mnt/big/Wren Sagas' } }]);
      assertState(await p.state(), { button: 'Moving the game', enabled: false, repair: false });

      await p.page.clock.pauseAt(60000);
      const total = Math.floor(3.4 * GiB);
      let done = Math.floor(1.2 * GiB);
      await p.emit('moving', done, total);
      assertState(await p.state(), { button: 'Moving the game 1.2 GB of 3.4 GB', bar: true, enabled: false });
      // The rate and the time left as for a download, once the move has run a few seconds.
      for (let i = 0; i < 16; i += 1) {
        await p.page.clock.runFor(250);
        done += 25 * 1048576;
        await p.emit('moving', done, total);
      }
      assert.equal((await p.state()).button, 'Moving the game 1.6 GB of 3.4 GB · 100 MB/s · about 20 s left');
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.screenshot({ path: path.join(outDir, 'moving.png') });

      // The answer comes on a timer of the page's clock.
      await p.page.clock.resume();
      await p.settle('move_game', 'resolve', { path: '/mnt/big/Wren Sagas' });
      await p.waitForButton('Play');
      assertState(await p.state(), ready('2.0.0', 'Moved the game to /mnt/big/Wren Sagas.'));
      assert.equal(await p.page.isVisible('#move'), true);
      await p.page.screenshot({ path: path.join(outDir, 'moved.png') });
    }, { clock: true });
  });

  // Whatever stops a move, Play is offered again, with the reason (the game is where it was).
  for (const c of [
    { name: 'cancelled', choose: { resolve: { path: null, problem: null } }, said: '' },
    { name: 'a folder with files', choose: { resolve: { path: '/home/player', problem: "That folder isn't empty. Choose an empty folder to move the game to." } },
      said: "That folder isn't empty. Choose an empty folder to move the game to." },
    { name: 'no picker', choose: { reject: 'this launcher has no folder picker' }, said: 'this launcher has no folder picker' },
    { name: 'the move failed', choose: { resolve: { path: '/media/stick/Wren', problem: null } },
      move: { reject: "The game couldn't be moved: the disk is full. It's still where it was." },
      said: "The game couldn't be moved: the disk is full. It's still where it was." },
  ]) {
    test(`Move game: ${c.name}`, async () => {
      await withPage(readyScript({ choose_folder: [c.choose], move_game: c.move ? [c.move] : [] }), async (p) => {
        await p.waitForButton('Play');
        await p.page.click('#move');
        await p.waitForCall(c.move ? 'move_game' : 'choose_folder');
        await p.waitForButton('Play');
        assertState(await p.state(), ready('2.0.0', c.said));
        assert.equal(await p.page.isVisible('#move'), true);
        if (c.move) {
          await p.page.evaluate(() => document.fonts.ready);
          await p.page.screenshot({ path: path.join(outDir, 'move-failed.png') });
        }
      });
    });
  }
});
