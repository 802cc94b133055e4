// Opens the launcher, waits until its page offers Play (saying what it shows on the way), saves
// screenshots of the window, presses Play and waits for the launcher to end.
//
//   node press-play.mjs LAUNCHER SHOT_DIR
//
// Needs an X display (xvfb-run provides one). The launcher gets this process's environment.
// Exit status: the launcher's, or 1 when the page never offered Play.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  capture, clickButton, findWindow, isReady, offersInstall, pressInstall, readState, sleep,
} from '../../app/tests/window_driver.mjs';

const [launcherPath, shotDir] = process.argv.slice(2);
if (!launcherPath || !shotDir) {
  console.error('usage: node press-play.mjs LAUNCHER SHOT_DIR');
  process.exit(2);
}
fs.mkdirSync(shotDir, { recursive: true });
const launcher = spawn(launcherPath, [], { stdio: 'inherit' });
const exited = new Promise((resolve) => launcher.on('exit', (code) => resolve(code)));

function describe(s) {
  if (isReady(s)) return s.status ? 'Play is offered, with a note in the status line' : 'Play is offered';
  if (offersInstall(s)) return 'Install is offered';
  if (s.fill > 0) return 'working, with the progress bar';
  if (s.enabled) return 'Try again is offered';
  return 'checking';
}

async function main() {
  const windowId = await findWindow('Wren Sagas');
  if (!windowId) throw new Error('the launcher window did not appear');
  let last = '';
  let savedProgress = false;
  const deadline = Date.now() + 15 * 60 * 1000;
  for (;;) {
    if (Date.now() > deadline) throw new Error('the page did not offer Play');
    const frame = await capture(windowId);
    const state = readState(frame);
    const text = describe(state);
    if (text !== last) console.log(`  the page: ${text}`);
    last = text;
    if (state.fill > 100 && !savedProgress) {
      fs.writeFileSync(path.join(shotDir, 'launcher-progress.png'), frame.png);
      savedProgress = true;
    }
    if (isReady(state)) {
      fs.writeFileSync(path.join(shotDir, 'launcher-ready.png'), frame.png);
      break;
    }
    if (offersInstall(state)) {
      console.log('  pressing Install');
      pressInstall(windowId);
      await sleep(500);
      continue;
    }
    if (state.enabled && !state.version) {
      fs.writeFileSync(path.join(shotDir, 'launcher-try-again.png'), frame.png);
      throw new Error('the page offers Try again (see launcher-try-again.png)');
    }
    await sleep(200);
  }
  console.log('  pressing Play');
  clickButton(windowId);
  const code = await Promise.race([exited, sleep(30000).then(() => 'still running')]);
  console.log(`  the launcher ended with status ${code}`);
  return code === 0 ? 0 : 1;
}

main().then((status) => process.exit(status), (error) => {
  console.error(`press-play: ${error.message}`);
  launcher.kill('SIGTERM');
  process.exit(1);
});
