// Keyboard, clipboard, drag-and-drop and context menu handling of the whole page.

import { state } from './state.js';
import { refreshSubs, importText, importClipboard } from './actions.js';
import { openAdd } from './add.js';
import { toggleConnect } from './connect.js';
import { toast, closeTop, closeAll, findSheet } from './dialogs.js';
import { $, isField } from './dom.js';
import { openLog } from './help.js';
import { openServers } from './servers.js';
import { stepScale, openSettings } from './settings.js';

// A dropped file above this size (4 MiB) is refused unread.
const MAX_DROP = 4194304;

function focusCandidates(root) {
  const sel = 'button, [tabindex]:not([tabindex="-1"]), input, select, textarea, a[href]';
  return Array.from(root.querySelectorAll(sel)).filter((el) => {
    if (el.disabled || el.closest('[hidden]')) return false;
    if (el.type === 'checkbox' && el.hidden) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  });
}
function moveFocus(key) {
  const root = state.sheets.length ? state.sheets[state.sheets.length - 1].el.querySelector('.sheet') : $('home');
  const cands = focusCandidates(root);
  if (!cands.length) return;
  const cur = document.activeElement;
  if (!cur || !root.contains(cur) || cur === root) { cands[0].focus(); return; }
  const a = cur.getBoundingClientRect();
  const cx = a.left + a.width / 2;
  const cy = a.top + a.height / 2;
  let best = null;
  let bestScore = Infinity;
  for (const el of cands) {
    if (el === cur) continue;
    const r = el.getBoundingClientRect();
    const ex = r.left + r.width / 2;
    const ey = r.top + r.height / 2;
    let along, cross;
    if (key === 'ArrowRight') { if (r.left < a.right - 4 && ex <= cx + 4) continue; along = ex - cx; cross = ey - cy; }
    else if (key === 'ArrowLeft') { if (r.right > a.left + 4 && ex >= cx - 4) continue; along = cx - ex; cross = ey - cy; }
    else if (key === 'ArrowDown') { if (r.top < a.bottom - 4 && ey <= cy + 4) continue; along = ey - cy; cross = ex - cx; }
    else { if (r.bottom > a.top + 4 && ey >= cy - 4) continue; along = cy - ey; cross = ex - cx; }
    if (along <= 0) continue;
    const score = along + 2.2 * Math.abs(cross);
    if (score < bestScore) { bestScore = score; best = el; }
  }
  if (best) {
    best.focus({ preventScroll: true });
    best.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'smooth' });
  }
}
export function onKey(e) {
  if (e.defaultPrevented) return;
  const k = e.key;
  const mod = e.ctrlKey || e.metaKey;
  if (k === 'F5' || (mod && (k === 'r' || k === 'R'))) {
    e.preventDefault();
    if (!state.sheets.length) refreshSubs('');
    return;
  }
  if (mod && ['+', '=', '-', '_', '0'].includes(k)) { e.preventDefault(); stepScale(k); return; }
  if (k === 'Escape') { if (state.sheets.length) { e.preventDefault(); closeTop(); } return; }
  if (e.ctrlKey && !e.metaKey && !e.altKey) {
    if (k === ',') { e.preventDefault(); closeAll(); openSettings(); return; }
    if (k === 'n' || k === 'N') { e.preventDefault(); closeAll(); openAdd(); return; }
    if (k === 'l' || k === 'L') { e.preventDefault(); openLog(); return; }
    if (k === 'f' || k === 'F' || k === 'k') {
      e.preventDefault();
      if (!findSheet('servers')) openServers();
      setTimeout(() => { const f = $('srvSearch'); if (f) f.focus(); }, 60);
      return;
    }
  }
  const t = document.activeElement;
  if (isField(t)) return;
  if (k === 'ArrowUp' || k === 'ArrowDown' || k === 'ArrowLeft' || k === 'ArrowRight') { e.preventDefault(); moveFocus(k); return; }
  const onPage = !t || t === document.body || t === document.documentElement;
  if ((k === ' ' || k === 'Enter') && onPage && !state.sheets.length) { e.preventDefault(); toggleConnect(); return; }
  if (k === ' ' && t && t.tagName !== 'BUTTON' && t.getAttribute('role') === 'button') { e.preventDefault(); t.click(); return; }
  if (k === 'Enter' && t && t.tagName !== 'BUTTON' && t.hasAttribute('tabindex') && t.tabIndex >= 0) { e.preventDefault(); t.click(); }
}
export function onPaste(e) {
  const t = e.target;
  if (t && t.closest && t.closest('input, textarea, [contenteditable="true"]')) return;
  if (state.sheets.length || !state.view) return;
  e.preventDefault();
  const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
  if (text && text.trim()) importText(text.trim()); else importClipboard();
}
export function onDrop(e) {
  e.preventDefault();
  const dt = e.dataTransfer;
  if (!dt || !state.view) return;
  const files = dt.files ? Array.from(dt.files) : [];
  if (files.length) {
    for (const f of files) {
      if (f.size > MAX_DROP) { toast(f.name + ': файл слишком большой', 'error'); continue; }
      f.text().then((txt) => { if (txt.trim()) importText(txt.trim()); }, (err) => toast(f.name + ': ' + err.message, 'error'));
    }
    return;
  }
  const text = (dt.getData('text/uri-list') || dt.getData('text/plain') || '').trim();
  if (text) importText(text);
}
export function onContextMenu(e) {
  const t = e.target;
  if (t && t.closest && t.closest('input, textarea, pre, .toast-msg, .selectable, .kv-v')) return;
  e.preventDefault();
}
