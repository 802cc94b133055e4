// Drives the real launcher window on an X display (Xvfb in tests): finds the window, takes
// screenshots, reads the page's state from the pixels and clicks the button.
//
// The page is a fixed 960 × 560 layout, so the places of the button, the progress bar, the status
// line and the footer are known; the readings below look for the page's own colours there.
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';

const WIDTH = 960;
const HEIGHT = 560;
const IMPORT = '/usr/bin/import';
const CONVERT = '/usr/bin/convert';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function run(program, args, options = {}) {
  const stdin = options.input === undefined ? 'ignore' : 'pipe';
  return execFileSync(program, args, { stdio: [stdin, 'pipe', 'pipe'], ...options });
}

// The id of the launcher's window, once it is shown; null when there is none within `ms`.
export async function findWindow(title, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      const ids = run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`])
        .toString().trim().split('\n').filter(Boolean);
      if (ids.length) return ids[0];
    } catch {
      // xdotool exits 1 while no window matches.
    }
    await sleep(100);
  }
  return null;
}

// Runs a program without blocking the event loop (the tests serve content from this process).
function runAsync(program, args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(program, args, { encoding: 'buffer', maxBuffer: 64 << 20 },
      (error, stdout) => (error ? reject(error) : resolve(stdout)));
    if (input !== undefined) child.stdin.end(input);
  });
}

// One picture of the window: its PNG bytes and its pixels (RGB, row by row).
export async function capture(windowId) {
  const png = await runAsync(IMPORT, ['-window', windowId, 'png:-']);
  const rgb = await runAsync(CONVERT, ['png:-', '-depth', '8', 'rgb:-'], png);
  return { png, rgb, width: WIDTH, height: rgb.length / 3 / WIDTH };
}

export function readPng(file) {
  const png = fs.readFileSync(file);
  const rgb = run(CONVERT, ['png:-', '-depth', '8', 'rgb:-'], { input: png, maxBuffer: 64 << 20 });
  return { png, rgb, width: rgb.length / 3 / HEIGHT, height: HEIGHT };
}

function pixel(frame, x, y) {
  const i = (y * frame.width + x) * 3;
  return [frame.rgb[i], frame.rgb[i + 1], frame.rgb[i + 2]];
}

// Pixels in the box that stand out from the dark background (text, the bar's fill).
function brightCount(frame, x0, y0, x1, y1, threshold = 250) {
  let n = 0;
  for (let y = y0; y <= y1; y++) {
    for (let x = x0; x <= x1; x++) {
      const [r, g, b] = pixel(frame, x, y);
      if (r + g + b > threshold) n++;
    }
  }
  return n;
}

// What the page shows, read from a picture of the 960 × 560 window:
//   painted  the web view has drawn the page (before that every other reading is false or 0)
//   enabled  the button has its gold border (Play, Try again) rather than the dim one
//   wide     the disabled button carries a long label (downloading shows one)
//   fill     width in pixels of the progress bar's fill (0 when the bar is hidden or empty)
//   status   the status line holds text
//   version  the footer's version line holds text
//   repair   the Repair link is shown
//   install  the line that says where a first install goes is shown, with its gold Change link
export function readState(frame) {
  // Until the web view paints, the window shows a plain toolkit background.
  const [r0, g0, b0] = pixel(frame, 4, 4);
  if (r0 + g0 + b0 > 120) {
    return { painted: false, enabled: false, wide: false, fill: 0, status: false, version: false,
      repair: false, install: false };
  }
  // The enabled button (320 px wide at least, centred) has a #d8a943 border; the disabled one a
  // dim #6d5a3a border and, for longer labels, a wider box whose inside is dark at x = 321.
  let gold = 0;
  for (let y = 320; y <= 355; y++) {
    for (let x = 318; x <= 324; x++) {
      const [r, g, b] = pixel(frame, x, y);
      if (r > 180 && g > 130 && b < 120) gold++;
    }
  }
  // A long label widens the disabled button beyond its 320 px: its dim left border then lies
  // well left of x = 320 ("Downloading … of …", "Checking for updates").
  let dim = 0;
  for (let y = 320; y <= 355; y++) {
    for (let x = 240; x <= 310; x++) {
      const [r, g, b] = pixel(frame, x, y);
      if (Math.abs(r - 109) < 20 && Math.abs(g - 90) < 20 && Math.abs(b - 58) < 20) dim++;
    }
  }
  // The bar: a 4 px high line 320 px wide under the button; its fill, gold to pale, grows from
  // the bar's left end (a drifting ember elsewhere on the line is not counted).
  let fill = 0;
  for (let y = 374; y <= 398; y++) {
    let row = 0;
    for (let x = 320; x < 640; x++) {
      const [r, g, b] = pixel(frame, x, y);
      if (r + g + b <= 300 || r < b) break;
      row++;
    }
    fill = Math.max(fill, row);
  }
  return {
    painted: true,
    enabled: gold >= 10,
    wide: dim >= 10,
    fill,
    status: brightCount(frame, 160, 390, 800, 415) > 120,
    version: brightCount(frame, 16, 520, 220, 550) > 80,
    repair: brightCount(frame, 860, 520, 950, 550) > 50,
    install: goldCount(frame, 480, 376, 950, 400) > 60,
  };
}

// Pixels in the box of the page's gold (#d8a943: the Change link's text; an ember is a few only).
function goldCount(frame, x0, y0, x1, y1) {
  let n = 0;
  for (let y = y0; y <= y1; y++) {
    for (let x = x0; x <= x1; x++) {
      const [r, g, b] = pixel(frame, x, y);
      if (r > 170 && g > 120 && g < 200 && b < 110) n++;
    }
  }
  return n;
}

// Before a first install the page asks where the game goes: Install is offered beside the folder.
// (The footer's other texts can pass for the version and Repair in the readings above.)
export const offersInstall = (s) => s.painted && s.enabled && s.install;

// The page is ready: Play is offered, with the version and the Repair link.
export const isReady = (s) => s.painted && s.enabled && s.version && s.repair && s.fill === 0 &&
  !s.install;

// Clicks the middle of the button.
export function clickButton(windowId) {
  run('xdotool', ['mousemove', '--window', windowId, String(WIDTH / 2), '338', 'click', '1']);
}

// Starts a first install the page offers: presses its Install button (where Play will be).
export function pressInstall(windowId) {
  clickButton(windowId);
}

// Presses Play from the keyboard: focus the window, Tab to the button (the first thing that takes
// focus), Enter.
export function pressButtonWithKeyboard(windowId) {
  run('xdotool', ['windowfocus', '--sync', windowId]);
  run('xdotool', ['key', '--clearmodifiers', 'Tab', 'Return']);
}
