// The server list sheet: group tabs, search, sorting, the group's own actions, server rows and
// latency checks.

import { state } from './state.js';
import { refreshSubs, selectServer, copy } from './actions.js';
import { openAdd } from './add.js';
import { call } from './api.js';
import { applyView } from './connect.js';
import { toast, openSheet, closeSheet, findSheet, confirmDialog, promptDialog } from './dialogs.js';
import { h, icon, iconBtn, clear } from './dom.js';
import { openEditor } from './editor.js';
import { fmtAgo, latText, latClass } from './format.js';

export function openServers() {
  const ex = findSheet('servers');
  if (ex) return ex;
  const keys = state.view.groups.map((g) => g.key);
  state.srv.tab = state.srv.tab && state.srv.tab !== '*' && keys.includes(state.srv.tab) ? state.srv.tab
    : keys.includes(state.view.activeGroup) ? state.view.activeGroup : keys[0] || '';
  state.srv.search = '';
  return openSheet({
    id: 'servers', title: 'Выберите сервер', width: 'wide', live: true,
    tools: () => [
      h('button', { class: 'icon-btn sm' + (state.srv.sort ? ' on' : ''), title: 'Сортировать по задержке', 'aria-label': 'Сортировать по задержке', 'data-tool': 'sort',
        onclick: () => { state.srv.sort = !state.srv.sort; toast(state.srv.sort ? 'Сортировка по задержке' : 'Исходный порядок', 'info', 1500); findSheet('servers').render(); } }, icon('sort')),
      h('button', { class: 'icon-btn sm' + (state.srv.pending ? ' spin' : ''), title: 'Проверить задержку всех', 'aria-label': 'Проверить задержку всех', 'data-tool': 'ping-all',
        onclick: () => testAll() }, icon('bolt')),
    ],
    render: renderServers,
  });
}
function currentTab() {
  const keys = state.view.groups.map((g) => g.key);
  if (state.srv.tab === '*' && state.view.groups.length > 1) return '*';
  if (state.srv.tab && keys.includes(state.srv.tab)) return state.srv.tab;
  return keys[0] || '';
}
function shownProfiles(tab) {
  const q = state.srv.search.trim().toLowerCase();
  let list = state.view.profiles.filter((p) => tab === '*' || p.group === tab);
  if (q) {
    list = list.filter((p) => [p.name, p.server, p.type, p.description].some((x) => String(x || '').toLowerCase().includes(q)) ||
      String(p.label || '').includes(q));
  }
  if (state.srv.sort || q) list = list.filter((p) => !p.pointer);
  if (state.srv.sort) {
    const key = (p) => (p.latency > 0 ? p.latency : 1e9);
    list = list.map((p, i) => [p, i]).sort((a, b) => key(a[0]) - key(b[0]) || a[1] - b[1]).map((x) => x[0]);
  }
  return list;
}
function renderServers(body, sheet) {
  const searchHad = document.activeElement && document.activeElement.id === 'srvSearch';
  if (!state.view.groups.length) {
    body.appendChild(h('div', { class: 'card empty' }, icon('server', 'big'), h('h2', { text: 'Пока пусто' }),
      h('p', { text: 'Добавьте подписку или сервер - они появятся здесь.' }),
      h('div', { class: 'btns' }, h('button', { class: 'btn primary', text: 'Добавить', onclick: () => { closeSheet(sheet); openAdd(); } }))));
    return;
  }
  const tab = currentTab();
  if (state.view.groups.length > 1) {
    const chips = h('div', { class: 'chips', role: 'tablist' });
    const chip = (key, name, count) => h('button', { class: 'chip' + (tab === key ? ' on' : ''), role: 'tab', 'aria-selected': tab === key ? 'true' : 'false', 'data-key': key,
      onclick: async () => {
        state.srv.tab = key;
        sheet.render();
        if (key !== '*') { try { applyView(await call('SetActiveGroup', key)); } catch (e) { /* ignored */ } }
      } }, h('span', { text: name, title: name }), h('span', { class: 'cnt', text: String(count) }));
    for (const g of state.view.groups) chips.appendChild(chip(g.key, g.name, g.count));
    chips.appendChild(chip('*', 'Все', state.view.profiles.length));
    body.appendChild(chips);
  }
  const search = h('input', { class: 'field', id: 'srvSearch', type: 'search', placeholder: 'Поиск по названию или адресу', value: state.srv.search, spellcheck: 'false', autocomplete: 'off',
    oninput: (e) => { state.srv.search = e.target.value; renderList(); },
    onkeydown: (e) => {
      if (e.key === 'ArrowDown') {
        const first = list.querySelector('.row');
        if (first) { e.preventDefault(); first.focus(); }
      }
    } });
  body.appendChild(h('div', { class: 'toolbar' }, h('label', { class: 'search' }, icon('search'), search),
    h('button', { class: 'btn', onclick: () => openAdd() }, icon('add'), 'Добавить')));
  if (tab !== '*') {
    const g = state.view.groups.find((x) => x.key === tab);
    const info = [];
    if (g.isSub) {
      if (g.sub && g.sub.updatedAt) info.push('Обновлено ' + fmtAgo(g.sub.updatedAt));
      if (g.sub && g.sub.expire) info.push('до ' + g.sub.expire);
    } else if (g.key === 'manual') info.push('Серверы, добавленные вручную');
    const line = h('div', { class: 'grpline' }, h('span', { class: 'info', text: info.join(' · ') }));
    if (g.isSub) {
      line.append(
        h('button', { class: 'mini' + (state.refreshing ? ' spin' : ''), onclick: () => refreshSubs(g.key) }, icon('refresh'), 'Обновить'),
        h('button', { class: 'mini', onclick: async () => {
          const name = await promptDialog('Название подписки', g.name);
          if (!name) return;
          try { await call('RenameGroup', g.key, name); } catch (e) { toast(e.message, 'error'); }
        } }, icon('edit'), 'Переименовать'),
        h('button', { class: 'mini', onclick: () => copy(g.key, 'Ссылка подписки скопирована') }, icon('link'), 'Ссылка'));
    }
    line.append(h('button', { class: 'mini danger', onclick: async () => {
      const what = g.isSub ? 'подписку «' + g.name + '» и все её серверы' : 'все серверы, добавленные вручную';
      if (!(await confirmDialog('Удалить?', 'Будут удалены ' + what + '.', 'Удалить', true))) return;
      try {
        await call('DeleteGroup', g.key);
        state.srv.tab = null;
        toast('Удалено', 'ok');
      } catch (e) { toast(e.message, 'error'); }
    } }, icon('delete'), 'Удалить'));
    body.appendChild(line);
  }
  const list = h('div', { class: 'list', role: 'list' });
  body.appendChild(list);
  function renderList() {
    clear(list);
    const items = shownProfiles(tab);
    if (!items.length) {
      list.appendChild(h('div', { class: 'nothing', text: state.srv.search.trim() ? 'Ничего не найдено' : 'В этой группе нет серверов - обновите подписку.' }));
      return;
    }
    items.forEach((p, i) => {
      const el = p.pointer ? separatorRow(p) : serverRow(p, sheet);
      if (i < 14) { el.classList.add('fadein'); el.style.animationDelay = i * 18 + 'ms'; }
      list.appendChild(el);
    });
  }
  renderList();
  if (searchHad) {
    search.focus({ preventScroll: true });
    const n = search.value.length;
    try { search.setSelectionRange(n, n); } catch (e) { /* search inputs may refuse */ }
  }
}
function separatorRow(p) {
  return h('div', { class: 'sep', 'data-id': p.id },
    h('div', { class: 'sep-text' }, h('div', { class: 'sep-name', text: p.name }), p.description ? h('div', { class: 'sep-desc', text: p.description }) : null),
    state.view.ui.showEditServer ? iconBtn('delete', 'Удалить', (e) => { e.stopPropagation(); deleteProfile(p); }, 'danger') : null);
}
function serverRow(p, sheet) {
  const sel = p.id === state.view.selectedId;
  const latEl = h('span', { class: 'lat ' + latClass(p.latency), 'data-lat': p.id, text: latText(p.latency) });
  const stop = (fn) => (e) => { e.stopPropagation(); fn(e); };
  const bolt = iconBtn('bolt', 'Проверить задержку', stop(async () => {
    latEl.textContent = '…';
    latEl.className = 'lat';
    bolt.classList.add('spin');
    try {
      const ms = await call('PingOne', p.id);
      applyLatency(p.id, ms);
    } catch (e) {
      toast(e.message, 'error');
      const cur = state.view.profiles.find((x) => x.id === p.id);
      latEl.textContent = latText(cur ? cur.latency : 0);
      latEl.className = 'lat ' + latClass(cur ? cur.latency : 0);
    } finally { bolt.classList.remove('spin'); }
  }));
  const edit = state.view.ui.showEditServer && !p.locked ? iconBtn('edit', 'Редактировать', stop(() => openEditor(p.id))) : null;
  const del = state.view.ui.showEditServer || p.group === 'manual' ? iconBtn('delete', 'Удалить', stop(() => deleteProfile(p)), 'danger') : null;
  return h('div', { class: 'row' + (sel ? ' sel' : ''), role: 'button', tabindex: '0', 'data-id': p.id,
    onclick: () => { closeSheet(sheet); selectServer(p.id); } },
    p.flag ? h('span', { class: 'flag', text: p.flag }) : icon('globe', 'globe'),
    h('div', { class: 'row-main' }, h('div', { class: 'row-title', text: p.title, title: p.title }), h('div', { class: 'row-sub', text: p.description || p.label || p.type, title: p.description || p.label || p.type })),
    latEl, bolt, edit, del, sel ? icon('check', 'check') : null);
}
async function deleteProfile(p) {
  if (!(await confirmDialog('Удалить сервер?', p.name, 'Удалить', true))) return;
  try { await call('DeleteProfile', p.id); toast('Сервер удалён', 'ok'); } catch (e) { toast(e.message, 'error'); }
}
export function applyLatency(id, ms) {
  if (!state.view) return;
  for (const p of state.view.profiles) if (p.id === id) p.latency = ms;
  if (state.view.selected && state.view.selected.id === id) state.view.selected.latency = ms;
  for (const el of document.querySelectorAll('[data-lat]')) {
    if (el.dataset.lat === String(id)) { el.textContent = latText(ms); el.className = 'lat ' + latClass(ms); }
  }
  if (state.srv.pending && state.srv.pending.delete(String(id))) endSweepIfDone();
}
// A profile gone from the list has no result to wait for.
export function forgetGoneProfiles() {
  if (!state.srv.pending || !state.view) return;
  const ids = new Set(state.view.profiles.map((p) => String(p.id)));
  for (const id of Array.from(state.srv.pending)) if (!ids.has(id)) state.srv.pending.delete(id);
  endSweepIfDone();
}
function endSweepIfDone() {
  if (!state.srv.pending || state.srv.pending.size) return;
  state.srv.pending = null;
  showSweep();
}
// The test-all button spins while results are awaited; only the button changes, the list stays.
function showSweep() {
  const b = document.querySelector('[data-sheet="servers"] [data-tool="ping-all"]');
  if (b) b.classList.toggle('spin', !!state.srv.pending);
}
// Tests every server of the list's tab (every server without the list): the program answers with
// one "latency" event per server; the button spins until the last of them has come.
export async function testAll() {
  if (state.srv.pending) return;
  const sheet = findSheet('servers');
  const tab = sheet ? currentTab() : '';
  const key = tab === '*' ? '' : tab;
  const ids = new Set(state.view.profiles.filter((p) => !p.pointer && (!key || p.group === key)).map((p) => String(p.id)));
  if (!ids.size) return;
  state.srv.pending = ids;
  showSweep();
  for (const el of document.querySelectorAll('[data-lat]')) if (ids.has(el.dataset.lat)) { el.textContent = '…'; el.className = 'lat'; }
  try {
    await call('PingAll', key);
  } catch (e) {
    toast(e.message, 'error');
    if (state.srv.pending === ids) {
      state.srv.pending = null;
      showSweep();
    }
  }
}
