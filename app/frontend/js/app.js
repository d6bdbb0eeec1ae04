// Quorvanta window script: renders the View and Stats records of the program and turns every
// user action into one bridge call. No framework; every value from outside goes in as text.
// This module starts the page: it finds the bridge, routes the core's events and binds the
// page-wide handlers; the views live in the modules it imports.

import { state } from './state.js';
import { openAbout, openPanelRule, openUpdate } from './about.js';
import { importText, homeAction } from './actions.js';
import { openAdd, openCabinet } from './add.js';
import { call, connectBridge, listen } from './api.js';
import { applyStats, drawChart } from './chart.js';
import { applyView, renderState, updateTimer } from './connect.js';
import { toast, confirmDialog } from './dialogs.js';
import { $, h } from './dom.js';
import { openEditor } from './editor.js';
import { fmtBytes, fmtRate, fmtDur, plural, fmtAgo, latText, latClass, daysLeft, clip } from './format.js';
import { openLog, openTrouble, openAnnounce } from './help.js';
import { onKey, onPaste, onDrop, onContextMenu } from './input.js';
import { renderLeft } from './left.js';
import { openServers, applyLatency } from './servers.js';
import { openSettings, openTunHelp } from './settings.js';

function onImportRequest(p) {
  p = p || {};
  const url = String(p.url || '');
  const shown = Array.from(url).length > 70 ? Array.from(url).slice(0, 67).join('') + '…' : url;
  confirmDialog('Добавить подписку?', 'Подписка с сайта ' + (p.host || '') + ' будет добавлена в Quorvanta.\n\n' + shown, 'Добавить', false)
    .then((ok) => { if (ok) importText(url); });
}
function subscribe() {
  const handlers = {
    view: (v) => applyView(v),
    stats: (s) => applyStats(s),
    latency: (p) => { if (p) applyLatency(p.id, p.ms); },
    toast: (p) => { if (p) toast(p.text, p.kind); },
    connecting: () => { if (state.view) { state.view.connecting = true; state.view.connectingDetail = ''; renderState(); } },
    'connecting-detail': (d) => { if (state.view) { state.view.connectingDetail = String(d || ''); renderState(); } },
    'tun-required': (st) => openTunHelp(st),
    'import-request': onImportRequest,
    'update-progress': (p) => { for (const fn of Array.from(state.progressListeners)) fn(p); },
  };
  listen(handlers);
}

async function boot() {
  if (!(await connectBridge())) {
    document.body.className = '';
    document.body.textContent = '';
    document.body.appendChild(h('div', { class: 'fatal', text: 'Не удалось подключиться к ядру Quorvanta' }));
    return;
  }
  subscribe();
  document.getElementById('home').addEventListener('click', (e) => {
    const el = e.target.closest('[data-act]');
    if (!el || state.sheets.length) return;
    if (el.dataset.act === 'edit-selected') e.stopPropagation();
    homeAction(el.dataset.act, el);
  });
  document.addEventListener('keydown', onKey);
  document.addEventListener('paste', onPaste);
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', onDrop);
  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) drawChart(); });
  window.addEventListener('resize', () => drawChart());
  try { applyView(await call('GetView')); } catch (e) { toast(e.message, 'error'); }
  try { applyStats(await call('GetStats')); } catch (e) { /* the next stats event fills it */ }
  setInterval(updateTimer, 1000);
  setInterval(() => renderLeft(), 60000);
  const sp = $('splash');
  sp.classList.add('gone');
  setTimeout(() => sp.remove(), 450);
  // The sheet openers, for the preview backend's demonstration states and the page tests.
  window.QVSheets = Object.freeze({
    servers: openServers, settings: openSettings, add: openAdd, cabinet: openCabinet, editor: openEditor, about: openAbout,
    update: openUpdate, logs: openLog, trouble: openTrouble, tun: openTunHelp, announce: openAnnounce, panelRule: openPanelRule,
  });
}

// Test hooks: pure display formats, exposed read-only for the UI tests.
window.QVFormat = Object.freeze({ fmtBytes, fmtRate, fmtDur, plural, fmtAgo, latText, latClass, daysLeft, clip });

boot();
