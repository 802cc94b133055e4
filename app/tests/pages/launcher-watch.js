// The launcher page as the player meets it, watched: loads the real page's markup (/index.html),
// its style sheet and its script into this document, then reports what the page shows each time
// that changes, as lines "WRENTEST {"what": "page", ...}" through the test build's log channel.
// The window tests read the texts from these reports and take their pictures of the window.
(async () => {
  'use strict';
  const report = (what, value) =>
    window.webkit.messageHandlers.wrenlog.postMessage('WRENTEST ' + JSON.stringify({ what, value }));

  const html = await fetch('/index.html').then((r) => r.text());
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const style = document.createElement('link');
  style.rel = 'stylesheet';
  style.href = '/launcher.css';
  style.onload = () => motion();
  document.head.appendChild(style);
  for (const node of [...doc.body.children]) {
    if (node.tagName !== 'SCRIPT') document.body.appendChild(document.importNode(node, true));
  }

  const $ = (id) => document.getElementById(id);
  const centre = (e) => {
    const r = e.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  let last = '';
  const state = () => {
    const value = {
      button: $('go').textContent,
      enabled: !$('go').disabled,
      bar: !$('bar').hidden,
      status: $('status').textContent,
      version: $('version').textContent,
      launcher: $('launcher').textContent,
      repair: !$('repair').hidden,
      repairAt: centre($('repair')),
      // Where a first install goes (null while that line is hidden), and Move game.
      folder: $('folder') && !$('folder').hidden ? $('folder-text').textContent : null,
      changeAt: $('change') ? centre($('change')) : null,
      move: $('move') ? !$('move').hidden : false,
      moveAt: $('move') ? centre($('move')) : null,
      pause: !$('pause').hidden,
      pauseAt: centre($('pause')),
    };
    const text = JSON.stringify(value);
    if (text !== last) {
      last = text;
      report('page', value);
    }
    motion();
  };
  new MutationObserver(state).observe(document.body,
    { subtree: true, childList: true, characterData: true, attributes: true });

  // Whether the page can be seen and how many of its ember animations run, each time either
  // changes (the page marks its root when the embers come to rest), as "motion" reports.
  let lastMotion = '';
  const motion = () => {
    // Reading the embers' computed style first brings the page's style up to date: the engine's
    // getAnimations() alone can answer from before the latest class change.
    for (const e of document.querySelectorAll('.embers i')) getComputedStyle(e).animationPlayState;
    const value = {
      visibility: document.visibilityState,
      drifting: document.getAnimations()
        .filter((a) => a.animationName === 'rise' && a.playState === 'running').length,
    };
    const text = JSON.stringify(value);
    if (text !== lastMotion) {
      lastMotion = text;
      report('motion', value);
    }
  };
  // After the page's own handler, which runs later in the same turn.
  document.addEventListener('visibilitychange', () => setTimeout(motion, 0));
  new MutationObserver(motion).observe(document.documentElement, { attributes: true });

  const script = document.createElement('script');
  script.src = '/launcher.js';
  document.body.appendChild(script);
  state();
})();
