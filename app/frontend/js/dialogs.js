// Toasts and sheets: the toast stack, the sheet stack with its focus handling, and the confirm
// and prompt dialogs built on it.

import { state } from './state.js';
import { $, h, append, icon, clear } from './dom.js';

export function toast(text, kind, ms) {
  if (text === undefined || text === null || String(text) === '') return null;
  kind = kind || 'info';
  const box = $('toasts');
  const ic = { ok: 'check', error: 'warn', info: 'info', busy: 'refresh' }[kind] || 'info';
  const el = h('div', { class: 'toast ' + kind, role: 'status', 'data-toast': ++state.toastSeq },
    icon(ic), h('div', { class: 'toast-msg', text: String(text) }));
  const t = { el, gone: false, timer: 0 };
  t.dismiss = () => {
    if (t.gone) return;
    t.gone = true;
    clearTimeout(t.timer);
    el.classList.add('out');
    setTimeout(() => el.remove(), 230);
  };
  el.addEventListener('click', (e) => {
    if (window.getSelection && String(window.getSelection()).length && e.target.closest('.toast-msg')) return;
    t.dismiss();
  });
  box.appendChild(el);
  const live = Array.from(box.querySelectorAll('.toast:not(.out)'));
  while (live.length > 3) {
    const old = live.shift();
    old.classList.add('out');
    setTimeout(() => old.remove(), 230);
  }
  if (kind !== 'busy') t.timer = setTimeout(t.dismiss, ms || (kind === 'error' ? 6500 : 3200));
  return t;
}

// opts: id, title, width ('normal' | 'wide' | 'narrow'), back, tools(sheet) -> [nodes],
// render(body, sheet), footer(sheet) -> [nodes], live, onClose(sheet).
export function openSheet(opts) {
  const prevFocus = document.activeElement;
  const wrap = h('div', { class: 'sheet-wrap ' + (opts.width || 'normal'), 'data-sheet': opts.id });
  const scrim = h('div', { class: 'scrim' });
  const title = h('h2', { class: 'sh-title', text: opts.title, title: opts.title });
  const tools = h('div', { class: 'sh-tools' });
  const body = h('div', { class: 'sh-body' });
  const foot = h('div', { class: 'sh-foot' });
  const sheet = {
    id: opts.id, el: wrap, body, foot, tools, titleEl: title, live: !!opts.live, open: true,
    refresh: null, onClose: opts.onClose || null, prevFocus, state: opts.state || {},
  };
  const closeBtn = h('button', { class: 'icon-btn sm', title: 'Закрыть (Esc)', 'aria-label': 'Закрыть', onclick: () => closeSheet(sheet) }, icon('close'));
  const head = h('div', { class: 'sh-head' },
    opts.back ? h('button', { class: 'icon-btn sm', title: 'Назад', 'aria-label': 'Назад', onclick: () => closeSheet(sheet) }, icon('chev', 'back')) : null,
    title, tools, closeBtn);
  const panel = h('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': opts.title }, head, body, foot);
  scrim.addEventListener('click', () => closeSheet(sheet));
  wrap.append(scrim, panel);
  sheet.closeBtn = closeBtn;
  sheet.setTitle = (t) => { title.textContent = t; title.title = t; panel.setAttribute('aria-label', t); };
  sheet.render = () => {
    if (opts.tools) { clear(tools); append(tools, opts.tools(sheet)); }
    clear(body);
    opts.render(body, sheet);
    clear(foot);
    if (opts.footer) append(foot, opts.footer(sheet));
    foot.hidden = !foot.firstChild;
  };
  sheet.refresh = opts.refresh ? (...a) => opts.refresh(sheet, ...a) : sheet.render;
  state.sheets.push(sheet);
  $('home').inert = true;
  $('sheets').appendChild(wrap);
  sheet.render();
  requestAnimationFrame(() => {
    if (!sheet.open) return;
    const auto = panel.querySelector('[data-autofocus]') ||
      body.querySelector('button:not([disabled]), input:not([disabled]), textarea, select, [tabindex="0"]') ||
      foot.querySelector('button:not([disabled])') || closeBtn;
    if (auto && !panel.contains(document.activeElement)) auto.focus({ preventScroll: false });
  });
  return sheet;
}
export function closeSheet(sheet) {
  const i = state.sheets.indexOf(sheet);
  if (i < 0) return;
  state.sheets.splice(i, 1);
  sheet.open = false;
  if (sheet.onClose) { try { sheet.onClose(sheet); } catch (e) { /* a hook never blocks closing */ } }
  sheet.el.classList.add('closing');
  setTimeout(() => sheet.el.remove(), 210);
  $('home').inert = state.sheets.length > 0;
  const pf = sheet.prevFocus;
  if (pf && pf !== document.body && document.contains(pf) && !sheet.el.contains(pf)) {
    try { pf.focus({ preventScroll: true }); } catch (e) { /* element gone */ }
  } else if (document.activeElement && sheet.el.contains(document.activeElement)) {
    document.activeElement.blur();
  }
}
export const closeTop = () => { if (state.sheets.length) closeSheet(state.sheets[state.sheets.length - 1]); };
export function closeAll() { while (state.sheets.length) closeSheet(state.sheets[state.sheets.length - 1]); }
export const findSheet = (id) => state.sheets.find((s) => s.id === id);

export function confirmDialog(title, text, okText, danger) {
  return new Promise((resolve) => {
    let result = false;
    openSheet({
      id: 'confirm', title, width: 'narrow',
      render: (b) => b.appendChild(h('p', { class: 'pre-line', text })),
      footer: (s) => [
        h('button', { class: 'btn ghost', text: 'Отмена', onclick: () => closeSheet(s) }),
        h('button', { class: 'btn ' + (danger ? 'danger' : 'primary'), text: okText, 'data-autofocus': true, onclick: () => { result = true; closeSheet(s); } }),
      ],
      onClose: () => resolve(result),
    });
  });
}
export function promptDialog(title, value, placeholder) {
  return new Promise((resolve) => {
    let result = null;
    let input = null;
    const done = (s) => { result = input.value.trim(); closeSheet(s); };
    openSheet({
      id: 'prompt', title, width: 'narrow',
      render: (b, s) => {
        input = h('input', { class: 'field', type: 'text', value: value || '', placeholder: placeholder || '', 'data-autofocus': true, spellcheck: 'false',
          onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); done(s); } } });
        b.appendChild(input);
        setTimeout(() => input.select(), 30);
      },
      footer: (s) => [
        h('button', { class: 'btn ghost', text: 'Отмена', onclick: () => closeSheet(s) }),
        h('button', { class: 'btn primary', text: 'Сохранить', onclick: () => done(s) }),
      ],
      onClose: () => resolve(result),
    });
  });
}
