// The launcher page: on load it brings the launcher and the game up to date, then offers Play.
// It talks to the launcher only through window.wren.invoke (commands) and window.wren.listen
// (the "progress" event). A command resolves with its JSON value or rejects with a plain text.
'use strict';

// What the button does when clicked: a function, or null while the button is disabled.
let action = null;

const button = document.getElementById('go');
const bar = document.getElementById('bar');
const fill = bar.firstElementChild;
const statusLine = document.getElementById('status');
const versionLine = document.getElementById('version');
const launcherLine = document.getElementById('launcher');
const repairLink = document.getElementById('repair');
const pauseLink = document.getElementById('pause');
const speed = document.getElementById('speed');
const speedChoice = document.getElementById('speed-choice');
const folderLine = document.getElementById('folder');
const folderText = document.getElementById('folder-text');
const changeLink = document.getElementById('change');
const moveLink = document.getElementById('move');

// Invokes a command. A missing bridge or one that throws becomes a rejection like any other.
function call(command, args) {
  return new Promise((resolve) => resolve(window.wren.invoke(command, args)));
}

// The text of a rejection: the bridge rejects with plain strings, anything else is described.
function describe(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

// The embers drift only while the launcher is at work and the page can be seen: each of their
// frames costs a repaint. A moment after the page has come to wait on the player (an enabled
// button) they come to rest where they are, and at once when the page is hidden (a minimised
// window); they drift on when work starts again while the page is shown.
const REST_AFTER_MS = 1500;
let restTimer = null;

function settle() {
  clearTimeout(restTimer);
  restTimer = null;
  const root = document.documentElement;
  if (document.visibilityState !== 'visible') {
    root.classList.add('rest');
  } else if (action === null) {
    root.classList.remove('rest');
  } else if (!root.classList.contains('rest')) {
    restTimer = setTimeout(() => root.classList.add('rest'), REST_AFTER_MS);
  }
}

document.addEventListener('visibilitychange', settle);

// Puts a label on the button; without an action the button is disabled and does nothing.
function show(label, next) {
  button.textContent = label;
  action = typeof next === 'function' ? next : null;
  button.disabled = action === null;
  settle();
}

// A byte count in mebibytes: one decimal below 10, whole numbers with the locale's separators above.
function mb(bytes) {
  const n = bytes / 1048576;
  return (n < 10 ? n.toFixed(1) : Math.round(n).toLocaleString()) + ' MB';
}

// A size as the launcher writes sizes: megabytes below a gigabyte, then gigabytes, with one decimal
// below 10, rounded by `round`: to the nearest unless asked otherwise (room needed is rounded up and
// room free down, as the launcher's sentences do).
function sizeText(bytes, round = Math.round) {
  const giga = bytes >= 1073741824;
  const unit = giga ? 1073741824 : 1048576;
  const tenths = round((bytes * 10) / unit);
  const name = giga ? ' GB' : ' MB';
  if (tenths < 100) return (tenths / 10).toFixed(1) + name;
  return round(bytes / unit).toLocaleString() + name;
}

// A rate in the same units: kilobytes below one megabyte a second.
function rateText(bytesPerSecond) {
  if (bytesPerSecond < 1048576) {
    return Math.max(1, Math.round(bytesPerSecond / 1024)).toLocaleString() + ' KB/s';
  }
  return mb(bytesPerSecond) + '/s';
}

// The time left, rounded the way a person would say it: to five seconds under a minute, to whole
// minutes under an hour, and to ten minutes beyond.
function timeLeftText(seconds) {
  if (seconds <= 55) return 'about ' + Math.max(5, Math.ceil(seconds / 5) * 5) + ' s left';
  if (seconds < 3570) return 'about ' + Math.max(1, Math.round(seconds / 60)) + ' min left';
  const tens = Math.round(seconds / 600);
  const hours = Math.floor(tens / 6);
  const minutes = (tens % 6) * 10;
  return 'about ' + hours + ' h' + (minutes ? ' ' + minutes + ' min' : '') + ' left';
}

// The rate of the running phase, smoothed over its last seconds so that the time left does not
// jump with each report. Reports arrive from several workers and in bursts: the rate is sampled
// at most every half second, each sample weighted by the time it covers. Nothing is said until
// the phase has run for a few seconds, and a phase that changes starts its own estimate (checking
// the downloaded files goes at another pace than the download). While a phase runs a tick samples
// it once reports have paused for a second and a half, so that a stalled download slows the rate down too.
const RATE_SAMPLE_MS = 500;
const RATE_TIME_CONSTANT_MS = 5000;
const RATE_WARM_UP_MS = 3000;
let estimate = null;
let estimateTick = null;

function stopEstimate() {
  estimate = null;
  clearInterval(estimateTick);
  estimateTick = null;
}

function sampleEstimate(now) {
  const e = estimate;
  const elapsed = now - e.sampledAt;
  if (elapsed < RATE_SAMPLE_MS) return;
  const instant = ((e.done - e.sampledDone) * 1000) / elapsed;
  const weight = 1 - Math.exp(-elapsed / RATE_TIME_CONSTANT_MS);
  e.rate = e.rate === null ? instant : e.rate + weight * (instant - e.rate);
  e.sampledAt = now;
  e.sampledDone = e.done;
}

// The label of the running phase, with the rate (of bytes) and the time left once they are known.
function progressLabel() {
  const e = estimate;
  const parts = [e.phase === 'downloading' ? 'Downloading ' + mb(e.done) + ' of ' + mb(e.total)
    : e.phase === 'moving' ? 'Moving the game ' + sizeText(e.done) + ' of ' + sizeText(e.total)
      : e.phase === 'checking' ? 'Checking files' : 'Almost ready'];
  const known = e.rate !== null && e.rate > 0 && e.sampledAt - e.start >= RATE_WARM_UP_MS;
  if (known && e.done < e.total) {
    if (e.phase === 'downloading' || e.phase === 'moving') parts.push(rateText(e.rate));
    parts.push(timeLeftText((e.total - e.done) / e.rate));
  }
  return parts.join(' \u00b7 ');
}

function onProgress(event) {
  const { phase, done, total } = (event && event.payload) || {};
  if (phase === 'launcher') {
    // Its bar once the download's size is known; before that the bar stays as it was.
    stopEstimate();
    show('Updating the launcher');
    if (total > 0) {
      bar.hidden = false;
      fill.style.width = Math.min(100, (100 * done) / total) + '%';
    }
    return;
  }
  bar.hidden = false;
  fill.style.width = (total > 0 ? Math.min(100, (100 * done) / total) : 0) + '%';
  // The label says "Pausing" until the update has stopped.
  if (pausing) return;
  pauseLink.hidden = !updating;
  const now = performance.now();
  if (estimate === null || estimate.phase !== phase || estimate.total !== total) {
    // What the first report already counts (files kept from an earlier run) took none of this
    // phase's time: the rate starts from it.
    stopEstimate();
    estimate = { phase, total, done, start: now, reportedAt: now, sampledAt: now,
      sampledDone: done, rate: null };
    estimateTick = setInterval(() => {
      const later = performance.now();
      if (later - estimate.reportedAt < 1500) return;
      sampleEstimate(later);
      show(progressLabel());
    }, 1000);
  }
  estimate.done = Math.max(estimate.done, done);
  estimate.reportedAt = now;
  sampleEstimate(now);
  show(progressLabel());
}

// The installed version, once Play has been offered.
let installedVersion = null;

// Pause: offered in the footer, in Repair's place, while an update runs (a check of the files, its
// download, its verification), it asks the launcher to stop the update where it can go on from.
// The update then answers that it paused, with the download's figures, and the page waits on the
// player with Resume; the launcher keeps the pause, so the next start offers Resume too.
let updating = false;
let pausing = false;

// Runs `update` with the repair flag, offering Pause while it runs; gives its answer.
async function runUpdate(repair) {
  updating = true;
  pausing = false;
  try {
    return await call('update', { repair });
  } finally {
    updating = false;
    pausing = false;
    pauseLink.hidden = true;
  }
}

function isPaused(answer) {
  return Boolean(answer) && answer.paused === true;
}

pauseLink.addEventListener('click', (event) => {
  event.preventDefault();
  if (!updating || pausing) return;
  pausing = true;
  pauseLink.hidden = true;
  stopEstimate();
  show('Pausing');
  // Not paused after all (the launcher could not be asked): the update goes on as it was.
  call('pause').catch(() => {
    if (!updating) return;
    pausing = false;
    pauseLink.hidden = false;
  });
});

// The paused state: the bar where the download stopped, its figures in the status line and
// Resume, which runs `resume`.
function paused({ done, total }, resume) {
  stopEstimate();
  repairLink.hidden = true;
  moveLink.hidden = true;
  pauseLink.hidden = true;
  const known = Number.isFinite(done) && Number.isFinite(total) && total > 0;
  bar.hidden = false;
  fill.style.width = (known ? Math.min(100, (100 * done) / total) : 0) + '%';
  statusLine.textContent = known ? 'Paused \u00b7 ' + mb(done) + ' of ' + mb(total) : 'Paused';
  show('Resume', resume);
}

// Resume of a paused update (not a repair): the update runs again from where it stopped.
async function resumeUpdate() {
  statusLine.textContent = '';
  repairLink.hidden = true;
  show('Resuming');
  try {
    await finishUpdate();
  } catch (reason) {
    failed(describe(reason), start);
  }
}

// The start sequence's update: Play once it is done, or the paused state.
async function finishUpdate() {
  const answer = await runUpdate(false);
  if (isPaused(answer)) paused(answer, resumeUpdate);
  else ready(answer.version);
}

function ready(version) {
  stopEstimate();
  bar.hidden = true;
  installedVersion = version;
  versionLine.textContent = 'Version ' + version;
  repairLink.hidden = false;
  moveLink.hidden = false;
  show('Play', () => {
    show('Starting');
    // On success the launcher closes; only a refusal comes back here.
    call('play').catch((reason) => {
      statusLine.textContent = describe(reason);
      ready(version);
    });
  });
}

function failed(error, retry) {
  stopEstimate();
  bar.hidden = true;
  statusLine.textContent = 'Something went wrong: ' + error;
  show('Try again', retry);
}

// What the status line says when the update server cannot be used, by whether it answered.
const OFFLINE_WITH = "Can't reach the update server, so you'll play the version you have.";
const OFFLINE_WITHOUT = "Can't reach the update server. Check the internet connection.";
const SERVER_PROBLEM_WITH =
  "The update server has a problem right now, so you'll play the version you have.";
const SERVER_PROBLEM_WITHOUT =
  'The update server has a problem right now; your connection is fine. Try again later.';
// A launcher update that failed keeps nobody from an installed game.
const LAUNCHER_NOT_UPDATED =
  "The launcher couldn't update itself this time; it will try again when you next start it.";

async function start() {
  statusLine.textContent = '';
  repairLink.hidden = true;
  moveLink.hidden = true;
  folderLine.hidden = true;
  show('Checking for updates');
  // A launcher update that fails (the launcher logs why) does not end the start while a game is
  // installed: the page goes on to the game and says so once Play is offered. With nothing
  // installed it is the start's failure, as before.
  // The launcher answers with its own version (shown in the footer) and whether it updated itself
  // since it last ran, which the status line then says once Play is offered.
  let launcherFailure = null;
  let launcherUpdated = null;
  try {
    const launcher = await call('self_update');
    if (launcher && typeof launcher.version === 'string') {
      launcherLine.textContent = 'Launcher ' + launcher.version;
      if (launcher.updated === true) launcherUpdated = launcher.version;
    }
  } catch (reason) {
    launcherFailure = describe(reason);
  }
  try {
    const status = await call('check');
    if (launcherFailure !== null && !status.installed) {
      failed(launcherFailure, start);
      return;
    }
    await afterCheck(status);
    // What the check had to say about the game's server comes first.
    if (launcherFailure !== null && action !== null && statusLine.textContent === '') {
      statusLine.textContent = LAUNCHER_NOT_UPDATED;
    }
    if (launcherUpdated !== null && action !== null && statusLine.textContent === '') {
      statusLine.textContent = 'Updated the launcher to ' + launcherUpdated + '.';
    }
  } catch (reason) {
    failed(describe(reason), start);
  }
}

// Play, an update, or Try again, by what the check found.
async function afterCheck(status) {
  if (!status.online) {
    // A server that answered wrongly is its problem, not the player's connection.
    const problem = status.server_error === true;
    if (status.installed) {
      ready(status.installed);
      statusLine.textContent = problem ? SERVER_PROBLEM_WITH : OFFLINE_WITH;
    } else {
      statusLine.textContent = problem ? SERVER_PROBLEM_WITHOUT : OFFLINE_WITHOUT;
      show('Try again', start);
    }
    return;
  }
  // An update the player paused waits for Resume, whenever it was paused.
  if (status.paused) {
    paused(status.paused, resumeUpdate);
    return;
  }
  // With nothing recorded (even when the files on disk already match the release), the update
  // writes the record and names the version, so Play never starts without one.
  if (status.needs_update || !status.installed) {
    // Before the first install the player says where the game goes; an install that has begun
    // goes on where it is.
    if (!status.installed && (await offerInstall())) return;
    await finishUpdate();
  } else {
    ready(status.installed);
  }
}

// After a repair failed: when the update server cannot be used and a version is installed, the
// game is still there to play, so the page goes back to Play and says in a sentence why the repair
// could not run (the failure's whole chain, with its address, is in the launcher's log);
// otherwise the repair failed for real. Gives whether it went back to Play.
async function repairNeedsServer() {
  let status;
  try {
    status = await call('check');
  } catch {
    return false;
  }
  if (status.online || !status.installed) return false;
  ready(status.installed);
  statusLine.textContent = 'Repair needs a working connection to the update server. ' +
    (status.server_error === true ? 'The server has a problem right now.'
      : "It can't be reached right now.");
  return true;
}

async function fix() {
  statusLine.textContent = '';
  repairLink.hidden = true;
  moveLink.hidden = true;
  show('Checking files');
  try {
    // The update answers with the version and how many files it wrote anew: for a repair, the
    // files it restored.
    const answer = await runUpdate(true);
    // A paused repair's Resume repairs again: it goes on from what the paused one had done.
    if (isPaused(answer)) {
      paused(answer, fix);
      return;
    }
    const { version, rebuilt } = answer;
    ready(version);
    statusLine.textContent = rebuilt > 0
      ? 'Repaired ' + rebuilt + (rebuilt === 1 ? ' file.' : ' files.') : 'All files checked.';
  } catch (reason) {
    const text = describe(reason);
    if (!(await repairNeedsServer())) failed(text, fix);
  }
}

// Where the first install goes: "Install to <folder> · X needed, Y free" with a Change link, and
// the Install button. A long folder is shortened in its middle to keep the line on one line.
let shownFolder = null;

function folderSummary(folder) {
  const room = [];
  if (folder.holds_game) room.push('the game is already there');
  else if (typeof folder.needed === 'number') room.push(sizeText(folder.needed, Math.ceil) + ' needed');
  if (typeof folder.free === 'number') room.push(sizeText(folder.free, Math.floor) + ' free');
  return room.length ? ' \u00b7 ' + room.join(', ') : '';
}

function fitFolder() {
  if (shownFolder === null || folderLine.hidden) return;
  const path = shownFolder.path;
  const summary = folderSummary(shownFolder);
  const put = (text) => { folderText.textContent = 'Install to ' + text + summary; };
  put(path);
  // The whole folder shows on hover when it had to be shortened.
  folderLine.title = '';
  if (folderLine.scrollWidth <= folderLine.clientWidth) return;
  folderLine.title = path;
  // The most characters of the path, half from each end, that fit beside an ellipsis.
  let low = 0;
  let high = path.length - 1;
  const cut = (keep) => path.slice(0, Math.ceil(keep / 2)) + '\u2026' +
    path.slice(path.length - Math.floor(keep / 2));
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    put(cut(mid));
    if (folderLine.scrollWidth <= folderLine.clientWidth) low = mid;
    else high = mid - 1;
  }
  put(cut(low));
}

function showFolder(folder) {
  shownFolder = folder;
  folderLine.hidden = false;
  fitFolder();
}

function offerInstallButton() {
  show('Install', install);
}

// Gives whether the page now waits on the player to install. A launcher that cannot say where
// the game goes, or an install that has begun already, installs at once as before.
async function offerInstall() {
  let folder;
  try {
    folder = await call('install_folder');
  } catch {
    return false;
  }
  if (!folder || typeof folder.path !== 'string' || folder.begun || folder.installed) return false;
  // The check's own progress (it hashed what the folder holds) is over.
  stopEstimate();
  bar.hidden = true;
  showFolder(folder);
  offerInstallButton();
  return true;
}

async function install() {
  folderLine.hidden = true;
  statusLine.textContent = '';
  show('Checking for updates');
  try {
    await finishUpdate();
  } catch (reason) {
    failed(describe(reason), start);
  }
}

let choosing = false;

async function changeFolder() {
  choosing = true;
  statusLine.textContent = '';
  // Nothing else starts while the picker is open or the folder is being checked.
  show('Install');
  try {
    const picked = await call('choose_folder');
    if (picked && typeof picked.problem === 'string') {
      statusLine.textContent = picked.problem;
    } else if (picked && typeof picked.path === 'string') {
      showFolder(await call('install_folder', { path: picked.path }));
    }
  } catch (reason) {
    statusLine.textContent = describe(reason);
  } finally {
    choosing = false;
    offerInstallButton();
  }
}

changeLink.addEventListener('click', (event) => {
  event.preventDefault();
  if (action === install && !choosing) changeFolder();
});

// Move game: the player picks an empty folder, and the launcher moves the installed game there;
// a move that fails leaves the game where it was.
async function moveGame() {
  const version = installedVersion;
  statusLine.textContent = '';
  repairLink.hidden = true;
  moveLink.hidden = true;
  show('Choosing a folder');
  let picked;
  try {
    picked = await call('choose_folder', { purpose: 'move' });
  } catch (reason) {
    ready(version);
    statusLine.textContent = describe(reason);
    return;
  }
  if (!picked || typeof picked.path !== 'string' || typeof picked.problem === 'string') {
    ready(version);
    if (picked && typeof picked.problem === 'string') statusLine.textContent = picked.problem;
    return;
  }
  show('Moving the game');
  try {
    const moved = await call('move_game', { path: picked.path });
    ready(version);
    statusLine.textContent = 'Moved the game to ' + moved.path + '.';
  } catch (reason) {
    ready(version);
    statusLine.textContent = describe(reason);
  }
}

moveLink.addEventListener('click', (event) => {
  event.preventDefault();
  // Only while Play waits: not while the game starts or other work runs.
  if (action) moveGame();
});

window.addEventListener('resize', fitFolder);
document.fonts.addEventListener('loadingdone', fitFolder);

// The download speed: shown once the launcher has said which one the player chose, and applied at
// once when changed, to a download that is running too. The launcher reads and changes it beside
// any other command.
const SPEED_NOT_KEPT = "The new download speed applies now, but it couldn't be saved for next time.";

function showSpeed(bytesPerSecond) {
  const value = String(bytesPerSecond);
  // A limit the list does not offer (set some other way) is shown as it is.
  if (![...speedChoice.options].some((o) => o.value === value)) {
    speedChoice.add(new Option(mb(bytesPerSecond) + '/s', value));
  }
  speedChoice.value = value;
  speed.hidden = false;
}

speedChoice.addEventListener('change', () => {
  call('download_speed', { bytes_per_second: Number(speedChoice.value) }).catch(() => {
    statusLine.textContent = SPEED_NOT_KEPT;
  });
});

call('download_speed')
  .then((answer) => showSpeed(answer.bytes_per_second))
  .catch(() => {});

button.addEventListener('click', () => {
  if (action) action();
});

repairLink.addEventListener('click', (event) => {
  event.preventDefault();
  // The link stays visible while Play is starting; a repair then waits for the page to be idle.
  if (action) fix();
});

// Listen for progress first, so that no event of the first command is missed.
new Promise((resolve) => resolve(window.wren.listen('progress', onProgress)))
  .catch(() => {})
  .then(start);
