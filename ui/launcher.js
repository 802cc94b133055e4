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
const repairLink = document.getElementById('repair');
const speed = document.getElementById('speed');
const speedChoice = document.getElementById('speed-choice');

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

function onProgress(event) {
  const { phase, done, total } = (event && event.payload) || {};
  if (phase === 'launcher') {
    // Its bar once the download's size is known; before that the bar stays as it was.
    show('Updating the launcher');
    if (total > 0) {
      bar.hidden = false;
      fill.style.width = Math.min(100, (100 * done) / total) + '%';
    }
    return;
  }
  bar.hidden = false;
  fill.style.width = (total > 0 ? Math.min(100, (100 * done) / total) : 0) + '%';
  if (phase === 'downloading') {
    show('Downloading ' + mb(done) + ' of ' + mb(total));
  } else if (phase === 'checking') {
    show('Checking files');
  } else {
    show('Almost ready');
  }
}

function ready(version) {
  bar.hidden = true;
  versionLine.textContent = 'Version ' + version;
  repairLink.hidden = false;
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
  show('Checking for updates');
  // A launcher update that fails (the launcher logs why) does not end the start while a game is
  // installed: the page goes on to the game and says so once Play is offered. With nothing
  // installed it is the start's failure, as before.
  let launcherFailure = null;
  try {
    await call('self_update');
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
  // With nothing recorded (even when the files on disk already match the release), the update
  // writes the record and names the version, so Play never starts without one.
  if (status.needs_update || !status.installed) {
    ready(await call('update', { repair: false }));
  } else {
    ready(status.installed);
  }
}

// After a repair failed: when the update server cannot be used and a version is installed, the
// game is still there to play, so the page goes back to Play and says why the repair could not
// run; otherwise the repair failed for real. Gives whether it went back to Play.
async function repairNeedsServer(reason) {
  let status;
  try {
    status = await call('check');
  } catch {
    return false;
  }
  if (status.online || !status.installed) return false;
  ready(status.installed);
  const why = status.server_error === true ? 'The server has a problem right now: '
    : "It can't be reached: ";
  statusLine.textContent = 'Repair needs a working connection to the update server. ' + why + reason;
  return true;
}

async function fix() {
  statusLine.textContent = '';
  repairLink.hidden = true;
  show('Checking files');
  try {
    ready(await call('update', { repair: true }));
    statusLine.textContent = 'All files checked.';
  } catch (reason) {
    const text = describe(reason);
    if (!(await repairNeedsServer(text))) failed(text, fix);
  }
}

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
