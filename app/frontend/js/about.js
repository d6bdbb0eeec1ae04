// The about sheet, the panel rule instructions and the update sheet, with their fixed links and
// texts.

import { state } from './state.js';
import { openURLPlain, copy } from './actions.js';
import { call } from './api.js';
import { toast, openSheet, findSheet, promptDialog } from './dialogs.js';
import { h, append, icon, iconBtn } from './dom.js';
import { changeSettings } from './settings.js';

const SITE_URL = 'https://quorvanta.example/';
const BRANDS = [
  { title: 'Meridia - VPN', chat: 'https://meridia.example/telegram' },
  { title: 'Zelta - VPN', chat: 'https://zelta.example/telegram' },
];
const MAKERS = 'Quorvanta · сделано командой Quorvanta';
const UA_RE = '^Quorvanta\\/';
const PANEL_RULE = [
  '{',
  '  "name": "Quorvanta Xray JSON",',
  '  "description": "Return XRAY_JSON for Quorvanta client",',
  '  "enabled": true,',
  '  "operator": "AND",',
  '  "conditions": [',
  '    {',
  '      "headerName": "user-agent",',
  '      "operator": "REGEX",',
  '      "value": "' + UA_RE + '",',
  '      "caseSensitive": false',
  '    }',
  '  ],',
  '  "responseType": "XRAY_JSON",',
  '  "responseModifications": {',
  '    "additionalExtendedClientsRegex": [',
  '      "' + UA_RE + '"',
  '    ]',
  '  }',
  '},',
].join('\n');

export function openAbout() {
  const st = { about: null };
  const sheet = openSheet({
    id: 'about', title: 'О приложении', back: true, live: true, state: st,
    render: (b) => renderAbout(b, st),
    refresh: (s) => { const top = s.body.scrollTop; s.render(); s.body.scrollTop = top; },
  });
  call('GetAbout').then((a) => { st.about = a; if (sheet.open) sheet.refresh(); }, () => {});
  return sheet;
}
function renderAbout(b, st) {
  const a = st.about || {};
  const v = state.view;
  const sec = (t) => h('div', { class: 'sec-title', text: t });
  const linkRow = (t, s, ic, fn, attrs) => h('button', Object.assign({ class: 'big-row', onclick: fn }, attrs || {}),
    h('span', { class: 'grow' }, h('div', { class: 't', text: t }), s ? h('div', { class: 's', text: s }) : null), icon(ic, 'chev'));
  const siteHost = SITE_URL.replace(/^https?:\/\//, '').replace(/\/.*$/, '');
  b.append(
    h('div', { class: 'hero' }, h('img', { src: 'img/icon.png', alt: '' }), h('h2', { text: 'Quorvanta' }),
      h('p', { text: 'VPN-клиент для ' + (v.os === 'darwin' ? 'macOS' : 'Linux') })),
    sec('Рекомендуемые VPN-сервисы'),
    ...BRANDS.map((br) => linkRow(br.title, 'Открыть в Telegram', 'open', () => openURLPlain(br.chat))),
    sec('Версии'),
    h('div', { class: 'kv' }, h('span', { class: 'kv-k', text: 'Приложение' }), h('span', { class: 'kv-v', text: a.app || v.version }), h('span'),
      h('span', { class: 'kv-k', text: 'Xray' }), h('span', { class: 'kv-v', text: a.xray || '…' }), h('span')),
    linkRow('Сайт проекта', siteHost + ' - загрузки и список изменений', 'open', () => openURLPlain(SITE_URL)),
    linkRow('Проверить наличие обновлений', v.update ? 'Доступна версия ' + v.update.version : null, 'refresh', (e) => checkUpdate(e.currentTarget), { 'data-act-about': 'check-update' }),
    linkRow('Получение JSON Remnawave с вашего хоста', 'Инструкция для правил ответов (Response Rules)', 'chev', () => openPanelRule()),
    sec('Отказ от ответственности'),
    h('p', { class: 'plain', text: 'Quorvanta предназначен только для законного и ответственного использования. Пользователь самостоятельно несет ответственность за соблюдение законов своей страны и правил использования сетевых сервисов.' }),
    sec('Конфиденциальность'),
    h('p', { class: 'plain', id: 'privacy', text: 'Это приложение - только инструмент для прокси и VPN-подключений. Мы не собираем о вас никакие данные.', onclick: privacyTap }),
    sec('Текущее устройство'),
    h('div', { class: 'kv' },
      h('span', { class: 'kv-k', text: 'Система' }), h('span', { class: 'kv-v', text: a.os || v.platform }), h('span'),
      h('span', { class: 'kv-k', text: 'Компьютер' }), h('span', { class: 'kv-v', text: a.device || '-' }), h('span'),
      h('span', { class: 'kv-k', text: 'HWID' }), h('span', { class: 'kv-v', text: a.hwid || v.hwid }),
      iconBtn('copy', 'Копировать', () => copy(a.hwid || v.hwid, 'HWID скопирован'))),
    linkRow('Текущий агент HWID', a.userAgent || '', 'edit', () => editUserAgent(st)),
    h('p', { class: 'closing', text: MAKERS }));
  const uaRow = b.querySelectorAll('.big-row');
  const last = uaRow[uaRow.length - 1];
  if (last) { last.querySelector('.s') && last.querySelector('.s').classList.add('mono'); last.style.marginTop = '0.5rem'; }
}
function privacyTap() {
  const now = Date.now();
  state.aboutTaps = state.aboutTaps.filter((t) => now - t <= 2500);
  state.aboutTaps.push(now);
  if (state.aboutTaps.length >= 7) {
    state.aboutTaps = [];
    call('ToggleEditUnlock').catch(() => {});
    toast('Ух ты! Пасхалко! её нету -_-', 'ok');
  }
}
async function editUserAgent(st) {
  const a = st.about || {};
  const def = a.defaultUa || 'Quorvanta/';
  const cur = a.userAgent || (state.view.settings.userAgent || '');
  const ans = await promptDialog('Агент HWID (User-Agent)', cur, def);
  if (ans === null) return;
  changeSettings({ userAgent: ans === (a.defaultUa || '') ? '' : ans });
  toast('User-Agent сохранён', 'ok');
  setTimeout(() => {
    call('GetAbout').then((x) => { st.about = x; const s = findSheet('about'); if (s) s.refresh(); }, () => {});
  }, 500);
}
async function checkUpdate(btn) {
  if (btn.disabled) return;
  btn.disabled = true;
  const sp = h('span', { class: 'spinner' });
  btn.appendChild(sp);
  try {
    const u = await call('CheckUpdate');
    if (u) { state.view.update = u; openUpdate(); } else toast('Обновления не найдены.', 'info');
  } catch (e) {
    toast('Не удалось проверить обновления: ' + e.message, 'error');
  } finally {
    btn.disabled = false;
    sp.remove();
  }
}
export function openPanelRule() {
  return openSheet({
    id: 'panel-rule', title: 'JSON Remnawave с вашего хоста',
    render: (b) => b.append(
      h('p', { class: 'plain', text: 'Добавьте это правило в Response Rules панели Remnawave - Quorvanta будет получать полный Xray JSON (балансировщики, правила маршрутизации).' }),
      h('pre', { class: 'codeblock', text: PANEL_RULE })),
    footer: () => [h('button', { class: 'btn primary', 'data-autofocus': true, onclick: () => copy(PANEL_RULE, 'Правило скопировано') }, icon('copy'), 'Копировать')],
  });
}
export function openUpdate() {
  const u = state.view && state.view.update;
  if (!u) return null;
  let bar = null, barText = null, err = null, install = null, unsub = null;
  const onProgress = (p) => {
    if (!bar || !document.contains(bar)) return;
    p = p || {};
    const wrap = bar.parentElement;
    if (p.stage === 'download') {
      wrap.hidden = false; barText.hidden = false;
      const pct = Math.max(0, Math.min(1, Number(p.pct) || 0));
      bar.style.transform = 'scaleX(' + pct + ')';
      barText.textContent = 'Загрузка ' + Math.round(pct * 100) + '%';
    } else if (p.stage === 'install') {
      wrap.hidden = false; barText.hidden = false;
      bar.style.transform = 'scaleX(1)';
      barText.textContent = 'Установка…';
    } else if (p.stage === 'restart') {
      wrap.hidden = false; barText.hidden = false;
      bar.style.transform = 'scaleX(1)';
      barText.textContent = 'Перезапуск…';
    } else if (p.stage === 'error') {
      wrap.hidden = true; barText.hidden = true;
      err.textContent = p.error || '';
      if (install) { install.disabled = false; const sp = install.querySelector('.spinner'); if (sp) sp.remove(); }
    }
  };
  state.progressListeners.add(onProgress);
  unsub = () => state.progressListeners.delete(onProgress);
  return openSheet({
    id: 'update', title: 'Доступна версия ' + u.version,
    render: (b) => {
      bar = h('div');
      barText = h('p', { class: 'hint', hidden: true });
      err = h('p', { class: 'errline' });
      const changes = Array.isArray(u.changes) ? u.changes : [];
      append(b, [
        h('p', { class: 'plain', text: 'Установлена версия ' + state.view.version + (u.publishedAt ? ' · новая от ' + u.publishedAt : '') }),
        changes.length ? h('ul', { class: 'changes' }, changes.map((c) => h('li', { text: c }))) : null,
        h('p', { class: 'hint', text: u.package === 'deb' ? 'Пакет установится через apt - система спросит пароль.' : 'Скачайте новую версию на сайте.' }),
        h('div', { class: 'progress', hidden: true }, bar), barText, err]);
    },
    footer: () => {
      install = u.inApp ? h('button', { class: 'btn primary', 'data-autofocus': true, onclick: async () => {
        install.disabled = true;
        install.prepend(h('span', { class: 'spinner' }));
        err.textContent = '';
        try { await call('InstallUpdate'); } catch (e) {
          err.textContent = e.message;
          install.disabled = false;
          const sp = install.querySelector('.spinner');
          if (sp) sp.remove();
        }
      } }, 'Обновить') : null;
      return [h('button', { class: 'btn ghost', text: 'Через браузер', onclick: () => openURLPlain(u.downloadUrl || u.websiteUrl) }), install];
    },
    onClose: () => unsub(),
  });
}
