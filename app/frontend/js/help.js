// Help sheets: the log viewer, the troubleshooting list and the subscription's announcement with
// its addresses turned into links.

import { state } from './state.js';
import { refreshSubs, openURLPlain, copy } from './actions.js';
import { call } from './api.js';
import { activeGroup } from './connect.js';
import { toast, openSheet, closeSheet, findSheet } from './dialogs.js';
import { h, icon, iconBtn, clear } from './dom.js';
import { openServers, testAll } from './servers.js';
import { changeSettings, openSettings } from './settings.js';

export function openLog() {
  const st = { text: null, timer: 0 };
  let pre = null;
  const read = async () => {
    let t = '';
    try { t = await call('ReadLog', 800); } catch (e) { t = ''; }
    if (typeof t !== 'string') t = t == null ? '' : String(t);
    if (!sheet.open || t === st.text) return;
    st.text = t;
    const body = sheet.body;
    const atBottom = body.scrollHeight - body.scrollTop - body.clientHeight <= 40;
    clear(pre);
    if (!t) { pre.classList.add('empty-log'); pre.textContent = 'Журнал пуст'; } else {
      pre.classList.remove('empty-log');
      for (const line of t.split('\n')) {
        const cls = /\b(ERROR|FATAL|error)\b/.test(line) ? 'e' : /\b(WARN|warn)\b/.test(line) ? 'w' : '';
        pre.appendChild(cls ? h('span', { class: cls, text: line }) : document.createTextNode(line));
        pre.appendChild(document.createTextNode('\n'));
      }
    }
    if (atBottom) body.scrollTop = body.scrollHeight;
  };
  const sheet = openSheet({
    id: 'log', title: 'Журнал', width: 'wide', state: st,
    tools: () => [
      iconBtn('copy', 'Копировать', () => copy(st.text || '', 'Журнал скопирован')),
      iconBtn('delete', 'Очистить', async () => { try { await call('ClearLog'); } catch (e) { /* ignored */ } read(); }),
      iconBtn('folder', 'Открыть папку', async () => { try { await call('OpenDataDir'); } catch (e) { toast(e.message, 'error'); } }),
    ],
    render: (b) => {
      b.classList.add('log-body');
      pre = h('pre', { class: 'logbox empty-log', tabindex: '0', text: '' });
      b.appendChild(pre);
    },
    onClose: () => clearInterval(st.timer),
  });
  read();
  st.timer = setInterval(read, 2000);
  return sheet;
}

export function openTrouble() {
  const g = activeGroup();
  const sub = g && g.isSub ? g.sub || {} : null;
  const s = state.view.settings;
  const tun = s.mode !== 'mixed';
  return openSheet({
    id: 'trouble', title: 'Проблемы с подключением?',
    render: (b, sheet) => {
      const row = (ic, t, sub2, fn) => h('button', { class: 'big-row', onclick: () => { closeSheet(sheet); fn(); } },
        h('span', { class: 'lead' }, icon(ic)), h('span', { class: 'grow' }, h('div', { class: 't', text: t }), h('div', { class: 's', text: sub2 })), icon('chev', 'chev'));
      b.appendChild(row('bolt', 'Проверить все серверы', 'Найдём серверы, которые отвечают быстрее всего, и вы сможете переключиться.', () => {
        openServers();
        state.srv.sort = true;
        const sl = findSheet('servers');
        if (sl) sl.render();
        setTimeout(() => testAll(), 250);
      }));
      if (sub) b.appendChild(row('refresh', 'Обновить подписку', 'Адреса серверов могли измениться.', () => refreshSubs(g.key)));
      if (tun) {
        b.appendChild(row('proxy', 'Переключиться в режим прокси', 'Если VPN-интерфейс конфликтует с другим VPN или антивирусом.', () => { changeSettings({ mode: 'mixed' }); toast('Режим прокси', 'info'); }));
      } else {
        b.appendChild(row('shield', 'Переключиться в режим VPN', 'Если приложения не используют системный прокси.', () => { changeSettings({ mode: 'tun' }); toast('Режим VPN (TUN)', 'info'); }));
      }
      b.appendChild(row('tune', 'Сменить DNS', 'Сейчас: ' + (s.remoteDns || '') + '. Попробуйте tls://1.1.1.1 или https://dns.google/dns-query.', () => {
        openSettings();
        setTimeout(() => {
          const f = document.querySelector('.sheet-wrap[data-sheet="settings"] input[data-key="remoteDns"]');
          if (f) { f.scrollIntoView({ block: 'center' }); f.focus({ preventScroll: true }); }
        }, 300);
      }));
      b.appendChild(row('log', 'Открыть журнал', 'Пригодится, если пишете в поддержку.', () => openLog()));
      if (sub && sub.supportUrl) b.appendChild(row('help', 'Написать в поддержку', sub.supportUrl, () => openURLPlain(sub.supportUrl)));
    },
  });
}
// Splits an announcement into text nodes and link elements; the text itself is never parsed.
function linkify(text) {
  const out = [];
  const re = /https?:\/\/[^\s<>"'«»]+/g;
  let last = 0;
  let m;
  while ((m = re.exec(text))) {
    let url = m[0];
    const trail = url.match(/[.,;:!?)\]]+$/);
    if (trail) url = url.slice(0, -trail[0].length);
    if (m.index > last) out.push(document.createTextNode(text.slice(last, m.index)));
    out.push(h('a', { role: 'link', tabindex: '0', 'data-url': url, text: url, onclick: (e) => { e.preventDefault(); openURLPlain(url); } }));
    last = m.index + url.length;
    re.lastIndex = last;
  }
  if (last < text.length) out.push(document.createTextNode(text.slice(last)));
  return out;
}
export function openAnnounce() {
  const g = activeGroup();
  if (!g || !g.isSub || !g.sub) return null;
  const sub = g.sub;
  return openSheet({
    id: 'announce', title: g.name,
    render: (b) => {
      b.appendChild(h('p', { class: 'ann-full selectable' }, linkify(String(sub.announce || ''))));
      if (sub.webPageUrl || sub.supportUrl) {
        b.appendChild(h('div', { class: 'row-btns' },
          sub.webPageUrl ? h('button', { class: 'btn', onclick: () => openURLPlain(sub.webPageUrl) }, icon('open'), 'Страница подписки') : null,
          sub.supportUrl ? h('button', { class: 'btn', onclick: () => openURLPlain(sub.supportUrl) }, icon('help'), 'Поддержка') : null));
      }
    },
  });
}
