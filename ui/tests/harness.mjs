// Serves the launcher page from 127.0.0.1 under the launcher's content security policy and opens
// it in Debian's Chromium with the launcher's bridge script over the scripted backend of
// mock-bridge.js.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '..');
export const outDir = process.env.PAGE_TEST_OUT || path.join(here, 'out');

export const CSP = "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'";

// The page's fonts: the launcher's own copies when they have been fetched into ui/fonts, else the
// same files from the npm packages this folder installs.
const fontSources = {
  'cinzel-700.woff2': '@fontsource/cinzel/files/cinzel-latin-700-normal.woff2',
  'source-sans-3-600.woff2': '@fontsource/source-sans-3/files/source-sans-3-latin-600-normal.woff2',
};

function resolveFile(urlPath) {
  const name = urlPath.replace(/^\/+/, '');
  if (['index.html', 'launcher.js', 'launcher.css'].includes(name)) return path.join(uiDir, name);
  const font = name.match(/^fonts\/([a-z0-9-]+\.woff2)$/);
  if (font && fontSources[font[1]]) {
    const own = path.join(uiDir, 'fonts', font[1]);
    return fs.existsSync(own) ? own : path.join(here, 'node_modules', fontSources[font[1]]);
  }
  return null;
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

export function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const file = resolveFile(url.pathname === '/' ? '/index.html' : url.pathname);
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[path.extname(file)],
      'Content-Security-Policy': CSP,
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
    });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() });
    });
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

const mockSource = fs.readFileSync(path.join(here, 'mock-bridge.js'), 'utf8');
// The launcher's own bridge script, the same file both window shells compile in.
export const bridgeSource = fs.readFileSync(path.resolve(here, '../../app/shell/bridge.js'), 'utf8');

// Opens the page with the given command script (see mock-bridge.js). Returns the page and helpers.
// Console errors, page errors and requests to any other origin are collected in `problems`.
export async function openPage(browser, baseUrl, script = {}, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 960, height: 560 },
    deviceScaleFactor: options.scale || 1,
    locale: 'en-US',
    reducedMotion: options.reducedMotion || 'no-preference',
  });
  const page = await context.newPage();
  const problems = [];
  // Failed loads are reported once, with their address, by the response and request handlers;
  // the browser's own favicon request is not the page's.
  page.on('console', (m) => m.type() === 'error' && !m.text().startsWith('Failed to load resource')
    && problems.push('console: ' + m.text()));
  page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico')
    && problems.push(`response ${r.status()}: ${r.url()}`));
  page.on('requestfailed', (r) => !(options.blockFonts && r.url().endsWith('.woff2'))
    && problems.push('request failed: ' + r.url()));
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('request', (r) => !r.url().startsWith(baseUrl) && problems.push('request: ' + r.url()));
  if (options.blockFonts) await page.route('**/*.woff2', (route) => route.abort());
  await page.addInitScript({ content: `window.__mockScript = ${JSON.stringify(script)};` });
  await page.addInitScript({ content: mockSource });
  await page.addInitScript({ content: bridgeSource });
  // A fake clock, for tests of what the page says over time; it runs at the real pace until the
  // test pauses it.
  if (options.clock) await page.clock.install({ time: 0 });
  await page.goto(baseUrl + '/index.html');

  const helpers = {
    page,
    context,
    problems,
    // The visible state of the page, in the terms of the state table.
    state: () => page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        button: $('go').textContent,
        enabled: !$('go').disabled,
        bar: !$('bar').hidden,
        fill: $('bar').firstElementChild.style.width,
        repair: !$('repair').hidden,
        pause: !$('pause').hidden,
        status: $('status').textContent,
        version: $('version').textContent,
        speed: $('speed').hidden ? null : $('speed-choice').value,
      };
    }),
    // The calls of the commands that do work, in order (the download speed's are `speedCalls`).
    calls: () => page.evaluate(() => window.__mock.calls.filter((c) => c.cmd !== 'download_speed')
      .map((c) => ({ cmd: c.cmd, args: c.args }))),
    speedCalls: () => page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'download_speed')
      .map((c) => c.args)),
    pending: () => page.evaluate(() => window.__mock.pending()),
    settle: (cmd, kind, value) =>
      page.evaluate(([c, k, v]) => window.__mock.settle(c, k, v), [cmd, kind, value]),
    emit: (phase, done, total) =>
      page.evaluate((p) => window.__mock.emit('progress', p), { phase, done, total }),
    // Waits until the given command has been invoked `count` times in all.
    waitForCall: (cmd, count = 1) => page.waitForFunction(
      ([c, n]) => window.__mock.calls.filter((x) => x.cmd === c).length >= n, [cmd, count]),
    waitForButton: (label) =>
      page.waitForFunction((l) => document.getElementById('go').textContent === l, label),
    // What every test ends with: no call ran beside another, no CSP violation, no error.
    finish: async () => {
      const { maxRunning, violations } = await page.evaluate(() => ({
        maxRunning: window.__mock.maxRunning,
        violations: window.__mock.violations,
      }));
      await context.close();
      return { maxRunning, violations, problems };
    },
  };
  return helpers;
}
