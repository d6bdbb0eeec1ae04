// The home screen's left column: banners, the selected server's card, the active group's card with
// its traffic bar, the announcement and the help link; redrawn only when its signature changes.

import { state } from './state.js';
import { copy } from './actions.js';
import { activeGroup } from './connect.js';
import { $, h, append, icon, clear } from './dom.js';
import { fmtBytes, plural, servers, fmtAgo, latText, latClass, daysLeft } from './format.js';

function leftSignature() {
  const g = activeGroup();
  return JSON.stringify([state.view.selectedId, state.view.activeGroup, state.view.profiles.length, !!state.view.ui.showEditServer, state.refreshing,
    state.view.update ? state.view.update.version : '', !!state.view.viaSudo, state.view.tunLeftover || null, timeTexts(g),
    state.view.selected || null, g || null, state.view.groups.length]);
}
// The texts of the group card that move with the clock alone (days left, "updated ... ago").
function timeTexts(g) {
  const sub = g && g.isSub ? g.sub : null;
  if (!sub) return null;
  return [sub.expireTs ? daysLeft(sub.expireTs) : 0, sub.updatedAt ? fmtAgo(sub.updatedAt) : ''];
}
export function renderLeft(force) {
  if (!state.view) return;
  const sig = leftSignature();
  if (!force && sig === state.leftSig) return;
  state.leftSig = sig;
  const left = $('left');
  const focused = document.activeElement && left.contains(document.activeElement) ? document.activeElement.dataset.act : null;
  const animate = state.firstRender;
  state.firstRender = false;
  clear(left);
  let step = 0;
  const add = (el) => {
    if (animate) el.classList.add('enter', 'd' + Math.min(4, step++));
    left.appendChild(el);
  };
  if (state.view.viaSudo) {
    add(h('div', { class: 'banner', role: 'alert' }, h('b', { text: 'Quorvanta запущен через sudo' }),
      'Так делать не нужно: трей, браузер и ваши настройки не работают от root. Закройте программу и запустите её из меню приложений - права для VPN уже выданы.'));
  }
  if (state.view.tunLeftover) {
    // One command to paste into a terminal, shown whole (wrapped) and copied as it is.
    const cmd = String(state.view.tunLeftover.command || '');
    add(h('div', { class: 'banner', role: 'alert' }, h('b', { text: 'Сеть заблокирована правилами VPN' }),
      state.view.tunLeftover.text || '', cmd ? h('pre', { class: 'codeblock wrap', text: cmd }) : null,
      cmd ? h('button', { class: 'btn', onclick: () => copy(cmd, 'Команда скопирована') }, icon('copy'), 'Копировать команду') : null));
  }
  if (state.view.update) {
    add(h('button', { class: 'pill update', 'data-act': 'update' }, icon('down'),
      h('span', { class: 'grow', text: 'Доступна версия ' + state.view.update.version }), icon('chev')));
  }
  if (!state.view.profiles.length && !state.view.groups.length) {
    add(h('div', { class: 'card empty' }, icon('shield', 'big'), h('h2', { text: 'Добавьте подписку' }),
      h('p', { text: 'Скопируйте ссылку подписки или ключ (vless://, vmess://, trojan://, ss://) и вставьте её - или войдите через личный кабинет.' }),
      h('div', { class: 'btns' },
        h('button', { class: 'btn primary', 'data-act': 'paste' }, icon('paste'), 'Вставить из буфера'),
        h('button', { class: 'btn', 'data-act': 'add' }, icon('link'), 'Ввести ссылку'),
        h('button', { class: 'btn', 'data-act': 'cabinet' }, icon('person'), 'Личный кабинет'))));
  } else {
    add(serverCard());
    const g = activeGroup();
    if (g) add(groupCard(g));
    if (g && g.sub && g.sub.announce) {
      add(h('div', { class: 'card click ann', 'data-act': 'announce', role: 'button', tabindex: '0' }, icon('campaign'),
        h('p', { class: 'clamp3 selectable', text: g.sub.announce })));
    }
    add(h('button', { class: 'pill', 'data-act': 'trouble' }, icon('help'), h('span', { class: 'grow', text: 'Проблемы с подключением?' }), icon('chev', 'sm')));
  }
  if (focused) {
    const back = left.querySelector('[data-act="' + focused + '"]');
    if (back) back.focus({ preventScroll: true });
  }
  // A bar is drawn at once at the value it already showed; only a new value grows into place
  // (a software-rendered page pays for every frame of that transition).
  const grow = [];
  for (const f of left.querySelectorAll('.bar-fill')) {
    const key = f.dataset.key + ' ' + f.className;
    if (state.barsShown.get(key) === f.dataset.ratio) f.style.transform = 'scaleX(' + f.dataset.ratio + ')';
    else grow.push(f);
    state.barsShown.set(key, f.dataset.ratio);
  }
  if (grow.length) {
    requestAnimationFrame(() => {
      for (const f of grow) f.style.transform = 'scaleX(' + f.dataset.ratio + ')';
    });
  }
}
function serverCard() {
  const p = state.view.selected;
  const lead = p && p.flag ? h('span', { class: 'flag', text: p.flag }) : icon('globe', 'globe');
  let sub;
  if (p) {
    sub = h('div', { class: 'srv-sub', title: p.description || p.label || p.type }, p.description || p.label || p.type);
    if (p.latency) append(sub, [' · ', h('span', { class: latClass(p.latency), text: latText(p.latency) })]);
  } else {
    sub = h('div', { class: 'srv-sub', text: 'Нажмите, чтобы открыть список' });
  }
  const edit = p && state.view.ui.showEditServer && !p.locked
    ? h('button', { class: 'icon-btn sm', 'data-act': 'edit-selected', title: 'Редактировать', 'aria-label': 'Редактировать' }, icon('edit')) : null;
  return h('div', { class: 'card click srv-card', 'data-act': 'servers', role: 'button', tabindex: '0' }, lead,
    h('div', { class: 'srv-main' }, h('div', { class: 'srv-title', text: p ? p.title : 'Выберите сервер', title: p ? p.title : null }), sub),
    edit, icon('chev', 'chev'));
}
function groupCard(g) {
  const sub = g.isSub ? g.sub || {} : null;
  const head = h('div', { class: 'grp-head' }, h('div', { class: 'grp-name', text: g.name, title: g.name }));
  if (sub && sub.webPageUrl) head.appendChild(h('button', { class: 'mini', 'data-act': 'open-url', 'data-url': sub.webPageUrl }, icon('open'), 'Страница подписки'));
  if (sub && sub.supportUrl) head.appendChild(h('button', { class: 'mini', 'data-act': 'open-url', 'data-url': sub.supportUrl }, icon('help'), 'Поддержка'));
  if (g.isSub) {
    head.appendChild(h('button', { class: 'mini' + (state.refreshing ? ' spin' : ''), 'data-act': 'refresh-group', 'data-key': g.key, title: 'Обновить подписку', 'aria-label': 'Обновить подписку' }, icon('refresh')));
  }
  const details = h('div', { class: 'grp-details' });
  const parts = [];
  if (sub && sub.expireTs) {
    const d = daysLeft(sub.expireTs);
    if (d <= 0) parts.push(h('span', { class: 'danger', text: 'Подписка истекла' }));
    else parts.push(h('span', { class: d <= 3 ? 'warn' : '', text: 'Осталось ' + d + ' ' + plural(d, 'день', 'дня', 'дней') }));
    if (sub.expire) parts.push('до ' + sub.expire);
  }
  if (g.isSub) parts.push(servers(g.count));
  else if (g.key === 'manual') parts.push(servers(g.count) + ', добавленных вручную');
  else parts.push(servers(g.count));
  parts.forEach((p, i) => { if (i) details.appendChild(document.createTextNode(' · ')); append(details, [p]); });
  const card = h('div', { class: 'card grp-card' }, head, details);
  if (sub) {
    const used = (Number(sub.upload) || 0) + (Number(sub.download) || 0);
    const total = Number(sub.total) || 0;
    if (total > 0) {
      const r = Math.min(1, used / total);
      const fill = h('div', { class: 'bar-fill' + (r > 0.95 ? ' danger' : r > 0.8 ? ' warn' : ''), 'data-ratio': r.toFixed(4), 'data-key': g.key });
      card.append(h('div', { class: 'bar' }, fill), h('div', { class: 'bar-text', text: fmtBytes(used) + ' / ' + fmtBytes(total) }));
    } else if (used > 0) {
      const fill = h('div', { class: 'bar-fill nolimit', 'data-ratio': '1', 'data-key': g.key });
      card.append(h('div', { class: 'bar' }, fill), h('div', { class: 'bar-text', text: fmtBytes(used) + ' · без лимита' }));
    }
    if (sub.updatedAt) card.append(h('div', { class: 'grp-updated', text: 'Обновлено ' + fmtAgo(sub.updatedAt) }));
  }
  return card;
}
