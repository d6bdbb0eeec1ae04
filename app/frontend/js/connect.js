// The connect button and the state under it: applying a new View, the interface scale, the
// status text, timer and mode chip, connecting and disconnecting, and the connection test.

import { state } from './state.js';
import { call } from './api.js';
import { drawChart } from './chart.js';
import { toast } from './dialogs.js';
import { $, h, append, icon, clear, setText } from './dom.js';
import { fmtDur } from './format.js';
import { renderLeft } from './left.js';
import { openServers, forgetGoneProfiles } from './servers.js';
import { openTunHelp } from './settings.js';

export const busy = () => state.busyN > 0;

export function applyView(v) {
  if (!v || typeof v !== 'object') return;
  state.view = v;
  state.view.profiles = state.view.profiles || [];
  state.view.groups = state.view.groups || [];
  state.view.settings = state.view.settings || {};
  state.view.ui = state.view.ui || {};
  state.view.tun = state.view.tun || { ok: false };
  document.documentElement.classList.toggle('reduce-motion', !!state.view.settings.reduceMotion);
  applyScale(state.view.settings.uiScale);
  renderState();
  renderLeft();
  renderModeChip();
  forgetGoneProfiles();
  $('cabBadge').hidden = true;
  for (const s of state.sheets.slice()) if (s.live && s.open) s.refresh();
}
export function applyScale(v) {
  const f = v > 0 ? v / 100 : 1;
  document.documentElement.style.setProperty('--scale', String(f));
  requestAnimationFrame(drawChart);
}
function currentState() {
  if (busy() || (state.view && state.view.connecting)) return 'busy';
  return state.view && state.view.running ? 'on' : 'off';
}
export function renderState() {
  const st = currentState();
  if (st !== state.shownState) {
    const prev = state.shownState;
    state.shownState = st;
    document.body.classList.remove('st-off', 'st-busy', 'st-on');
    document.body.classList.add('st-' + st);
    const status = $('status');
    status.textContent = st === 'on' ? 'Подключено' : st === 'busy' ? 'Подключение…' : 'Не подключено';
    status.classList.remove('rise');
    void status.offsetWidth;
    status.classList.add('rise');
    $('power').setAttribute('aria-label', st === 'off' ? 'Подключить' : 'Отключить');
    if (prev === 'on') $('timer').textContent = '';
  }
  updateTimer();
}
// Under the state: how long the connection runs, or what a connect in flight is doing.
export function updateTimer() {
  const el = $('timer');
  if (state.view && currentState() === 'busy') {
    // One line: a detail too long for it ends in an ellipsis and shows whole on hover.
    const detail = state.view.connectingDetail || '';
    setText(el, detail);
    if (el.title !== detail) el.title = detail;
    return;
  }
  if (el.title) el.title = '';
  if (!state.view || !state.view.running) { setText(el, ''); return; }
  const start = state.stats.connectedAt || state.view.connectedAt;
  setText(el, start > 0 ? fmtDur((Date.now() - start) / 1000) : '');
}
export function renderModeChip() {
  const chip = $('modeChip');
  if (!state.view) return;
  const s = state.view.settings;
  clear(chip);
  if (s.mode !== 'mixed') {
    append(chip, [icon('shield'), h('span', { text: 'VPN (TUN)' + (state.view.tun && state.view.tun.ok ? '' : ' · нужны права') })]);
  } else {
    append(chip, [icon('proxy'), h('span', { text: 'Прокси 127.0.0.1:' + s.mixedPort + (s.systemProxy ? ' · системный' : '') })]);
  }
}
export function activeGroup() {
  if (!state.view || !state.view.groups.length) return null;
  return state.view.groups.find((g) => g.key === state.view.activeGroup) || state.view.groups[0];
}

export function setBusy(on) { state.busyN = Math.max(0, state.busyN + (on ? 1 : -1)); renderState(); }
// Runs a call that may reconnect: while connected, the state shows busy until the call ends.
export async function busyWhileConnected(run) {
  const wasOn = !!(state.view && state.view.running);
  if (wasOn) setBusy(true);
  try {
    return await run();
  } finally {
    if (wasOn) setBusy(false);
  }
}
function shake() {
  const p = $('power');
  p.classList.remove('shake');
  void p.offsetWidth;
  p.classList.add('shake');
  setTimeout(() => p.classList.remove('shake'), 420);
}
export async function toggleConnect() {
  if (busy() || !state.view) return;
  if (!state.view.running) {
    if (!state.view.selected) { toast('Сначала выберите сервер', 'info'); openServers(); return; }
    if (state.view.settings.mode !== 'mixed' && !(state.view.tun && state.view.tun.ok)) { openTunHelp(state.view.tun); return; }
  }
  setBusy(true);
  try {
    applyView(await call('Toggle'));
    resetLatency();
  } catch (e) {
    shake();
    toast(e.message, 'error');
  } finally {
    setBusy(false);
  }
}
function setLatency(kind, text) {
  state.lat.state = kind;
  state.lat.text = text;
  const b = $('latBtn');
  clear(b);
  b.className = 'latbtn' + (kind === 'ok' ? ' ok' : kind === 'fail' ? ' fail' : '');
  // One line: a text too long for the column ends in an ellipsis and shows whole on hover.
  b.title = text;
  const ic = kind === 'busy' ? icon('refresh', 'spin') : kind === 'ok' ? icon('check') : kind === 'fail' ? icon('warn') : icon('bolt');
  append(b, [ic, h('span', { text })]);
}
function resetLatency() { clearTimeout(state.lat.timer); state.lat.timer = 0; setLatency('idle', 'Нажмите для проверки соединения'); }
export async function testConnection() {
  if (state.lat.state === 'busy' || !state.view) return;
  clearTimeout(state.lat.timer);
  const online = !!state.view.running;
  setLatency('busy', online ? 'Проверяем доступ в интернет…' : 'Проверяем сервер…');
  try {
    const ms = await call('TestConnection');
    setLatency('ok', (online ? 'Интернет доступен · ' : 'Сервер отвечает · ') + ms + ' мс');
  } catch (e) {
    setLatency('fail', e.message);
  }
  state.lat.timer = setTimeout(resetLatency, 20000);
}
