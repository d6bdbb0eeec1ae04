// The settings sheet: changes saved as one whole record, the interface scale steps, and the
// TUN permission help.

import { state } from './state.js';
import { openAbout } from './about.js';
import { call } from './api.js';
import { applyView, applyScale, renderModeChip, busyWhileConnected, toggleConnect } from './connect.js';
import { toast, openSheet, closeSheet, findSheet } from './dialogs.js';
import { h, append, icon, isField, clone } from './dom.js';
import { openLog } from './help.js';

// The interface scales, in percent, that Ctrl + and Ctrl − step through.
const SCALE_STEPS = [80, 90, 100, 110, 125, 150];

export function changeSettings(patch, opts) {
  if (!state.view) return;
  state.pendingSettings = Object.assign(state.pendingSettings || clone(state.view.settings), patch);
  state.view.settings = clone(state.pendingSettings);
  renderModeChip();
  if (!(opts && opts.quiet)) { const s = findSheet('settings'); if (s) s.refresh(true); }
  clearTimeout(state.saveTimer);
  state.saveTimer = setTimeout(flushSettings, 0);
}
async function flushSettings() {
  const rec = state.pendingSettings;
  state.pendingSettings = null;
  if (!rec) return;
  await busyWhileConnected(async () => {
    try {
      applyView(await call('SaveSettings', rec));
    } catch (e) {
      toast(e.message, 'error');
      try { applyView(await call('GetView')); } catch (e2) { /* the next view event repairs it */ }
    }
  });
}
export function stepScale(key) {
  if (!state.view) return;
  const cur = state.view.settings.uiScale > 0 ? state.view.settings.uiScale : 100;
  let v;
  if (key === '0') v = 100;
  else {
    let i = SCALE_STEPS.findIndex((s) => s >= cur);
    if (i < 0) i = SCALE_STEPS.length - 1;
    i += key === '+' || key === '=' ? 1 : -1;
    v = SCALE_STEPS[Math.max(0, Math.min(SCALE_STEPS.length - 1, i))];
  }
  const stored = v === 100 ? 0 : v;
  changeSettings({ uiScale: stored });
  applyScale(stored);
  toast('Масштаб интерфейса: ' + v + '%', 'info', 1200);
}
function toInt(s) { const n = parseInt(String(s).trim(), 10); return isFinite(n) ? n : 0; }
function splitList(s) { return String(s).split(/[\n,;]+/).map((x) => x.trim()).filter(Boolean); }

export function openSettings() {
  const ex = findSheet('settings');
  if (ex) return ex;
  return openSheet({
    id: 'settings', title: 'Настройки', width: 'wide', live: true,
    render: renderSettings,
    refresh: (sheet, force) => {
      if (!force && sheet.body.contains(document.activeElement) && isField(document.activeElement)) return;
      const top = sheet.body.scrollTop;
      sheet.render();
      sheet.body.scrollTop = top;
    },
  });
}
function renderSettings(body) {
  const v = state.view;
  const s = v.settings;
  const tun = s.mode !== 'mixed';
  const linux = v.os === 'linux';
  const sec = (t) => body.appendChild(h('div', { class: 'sec-title', text: t }));
  const row = (title, sub, control, extra) => {
    const el = h('div', { class: 'opt' + (extra && extra.col ? ' col' : ''), 'data-key': extra && extra.key },
      h('div', { class: 'opt-text' }, h('div', { class: 'opt-title', text: title }), sub ? h('div', { class: 'opt-sub', text: sub }) : null),
      control);
    body.appendChild(el);
    return el;
  };
  const sw = (key, on, fn) => h('button', { class: 'switch', role: 'switch', 'aria-checked': on ? 'true' : 'false', 'data-key': key, 'aria-label': key,
    onclick: fn || (() => changeSettings({ [key]: !s[key] })) });
  const seg = (key, opts) => h('div', { class: 'seg', role: 'group', 'data-key': key }, opts.map(([label, val]) =>
    h('button', { class: s[key] === val ? 'on' : '', 'aria-pressed': s[key] === val ? 'true' : 'false', 'data-val': val, text: label,
      onclick: () => { if (s[key] !== val) changeSettings({ [key]: val }); } })));
  const num = (key, ph) => h('input', { class: 'field', type: 'number', inputmode: 'numeric', value: s[key] ? String(s[key]) : '', placeholder: ph, 'data-key': key,
    onchange: (e) => changeSettings({ [key]: toInt(e.target.value) }, { quiet: true }),
    onkeydown: (e) => { if (e.key === 'Enter') e.target.blur(); } });
  const txt = (key, ph) => h('input', { class: 'field', type: 'text', value: s[key] || '', placeholder: ph, spellcheck: 'false', 'data-key': key,
    onchange: (e) => changeSettings({ [key]: e.target.value }, { quiet: true }),
    onkeydown: (e) => { if (e.key === 'Enter') e.target.blur(); } });
  const select = (key, opts, asInt) => {
    const el = h('select', { class: 'sel field', 'data-key': key,
      onchange: (e) => {
        const val = asInt ? toInt(e.target.value) : e.target.value;
        changeSettings({ [key]: val }, { quiet: true });
        if (key === 'uiScale') applyScale(val);
      } }, opts.map(([val, label]) => h('option', { value: String(val), text: label })));
    el.value = String(s[key]);
    if (el.selectedIndex < 0 || el.value !== String(s[key])) el.selectedIndex = -1;
    return el;
  };

  sec('Подключение');
  row('Режим', tun ? 'Весь трафик системы идёт через VPN' : 'Только приложения, использующие прокси 127.0.0.1:' + s.mixedPort,
    seg('mode', [['VPN (TUN)', 'tun'], ['Прокси', 'mixed']]));
  if (tun) {
    const t = v.tun || {};
    if (t.ok) {
      body.appendChild(h('div', { class: 'banner ok opt-banner' }, 'Права для TUN выданы' + (v.elevated ? ' (запущено от администратора)' : '') + '.'));
    } else {
      body.appendChild(h('div', { class: 'banner opt-banner' }, h('b', { text: 'Нужны права для режима VPN' }), t.reason || '',
        t.action ? h('div', null, h('button', { class: 'btn primary', text: 'Выдать права', onclick: () => runFix(false) })) : null));
    }
    body.lastChild.classList.add('tun-banner');
    row('Сетевой стек TUN', 'gVisor - совместимость, System - скорость', seg('stack', [['gVisor', 'gvisor'], ['System', 'system']]));
    row('MTU', '1280-9000, по умолчанию 1500', num('mtu', '1500'));
    row('Строгая маршрутизация', 'Блокирует утечки мимо VPN (может мешать локальным сервисам)', sw('strictRoute', s.strictRoute));
  }
  row('Обход локальной сети', 'Роутер, принтеры и NAS - напрямую', sw('bypassLan', s.bypassLan));
  row('IPv6', 'Маршрутизировать IPv6-трафик', sw('enableIPv6', s.enableIPv6));
  row('Определение доменов (sniffing)', 'Нужно для маршрутизации по доменам', sw('sniff', s.sniff));
  row('Игнорировать FakeDNS роутера', 'Восстанавливать домены из HTTP/HTTPS/QUIC вместо виртуальных IP. Помогает при VPN на роутере', sw('ignoreFakeDns', s.ignoreFakeDns));

  sec('Локальный прокси');
  row('Порт HTTP/SOCKS', 'Работает в обоих режимах', num('mixedPort', '2080'));
  row('Доступ из локальной сети', 'Другие устройства смогут использовать этот прокси', sw('allowLan', s.allowLan));
  if (!tun && v.os !== 'darwin' && !linux) {
    row('Системный прокси', 'Прописать прокси в GNOME / KDE при подключении', sw('systemProxy', s.systemProxy));
  }

  sec('DNS');
  row('Удалённый DNS', 'Через VPN: 8.8.8.8, tls://1.1.1.1 или https://dns.google/dns-query', txt('remoteDns', '8.8.8.8'));
  row('Прямой DNS', 'Для обхода: local - системный', txt('directDns', 'local'));

  sec('Маршрутизация');
  const listArea = (key, ph, oninput) => h('textarea', { class: 'area', rows: '3', placeholder: ph, spellcheck: 'false', 'data-key': key,
    value: (s[key] || []).join('\n'),
    onchange: (e) => changeSettings({ [key]: splitList(e.target.value) }, { quiet: true }), oninput });
  row('Приложения в обход VPN', 'Имена процессов по одному в строке, например steam. Только в режиме TUN.', listArea('bypassApps', 'telegram-desktop'), { col: true });
  const ignoreRow = h('div', { class: 'slide' + ((s.bypassDomains || []).length ? ' open' : '') });
  row('Сайты в обход VPN', 'Домены по одному в строке; домен включает и все свои поддомены.',
    listArea('bypassDomains', 'example.ru', (e) => ignoreRow.classList.toggle('open', e.target.value.trim() !== '')), { col: true });
  body.appendChild(ignoreRow);
  const ig = row('Игнорировать маршрутизацию подписки', 'Работает только ваш список сайтов, правила обхода из подписки отключаются', sw('ignoreSubRouting', s.ignoreSubRouting));
  ignoreRow.appendChild(ig);

  sec('Приложение');
  row('Подключаться при запуске', null, sw('autoConnect', s.autoConnect));
  if (!linux) {
    row('Запускать вместе с системой', null, sw('autostart', s.autostart));
    if (s.autostart) row('Запускать свёрнутым', v.tray ? 'Сразу в трей' : null, sw('startHidden', s.startHidden));
    row('Не выключать VPN при закрытии окна', v.tray ? 'Окно сворачивается в трей' : 'Окно сворачивается; трей недоступен в этой среде', sw('closeToTray', s.closeToTray));
  }
  row('Обновлять подписку при тайм-ауте в обход VPN', 'Если запрос через VPN длится больше 10 секунд, повторить через провайдера', sw('subTimeoutBypass', s.subTimeoutBypass));
  row('Отключить автообновление подписок', 'При запуске и в фоне; ручное обновление остаётся доступным', sw('disableSubAutoUpdate', s.disableSubAutoUpdate));
  row('Резервный интервал обновления', 'Если подписка не передаёт свой интервал. Интервал Remnawave имеет приоритет.',
    select('subUpdateHours', [[1, 'Каждый час'], [3, 'Каждые 3 часа'], [6, 'Каждые 6 часов'], [12, 'Каждые 12 часов'], [24, 'Раз в сутки'], [72, 'Раз в 3 дня']], true));
  row('Масштаб интерфейса', 'Также Ctrl + / Ctrl − / Ctrl 0',
    select('uiScale', [[0, 'Авто (100%)'], [80, '80%'], [90, '90%'], [110, '110%'], [125, '125%'], [150, '150%']], true));
  row('Меньше анимаций', 'Для слабых компьютеров и удалённых рабочих столов', sw('reduceMotion', s.reduceMotion));
  if (v.ui.editUnlocked) {
    row('Показывать редактирование серверов', null, sw('showEditServer', !!v.ui.showEditServer, async () => {
      try { applyView(await call('SetShowEdit', !state.view.ui.showEditServer)); } catch (e) { toast(e.message, 'error'); }
    }));
  }

  sec('Диагностика');
  row('Подробность журнала', null, select('logLevel', [['error', 'error'], ['warn', 'warn'], ['info', 'info'], ['debug', 'debug']], false));
  const link = (title, sub, ic, fn, mono) => body.appendChild(h('button', { class: 'opt click', onclick: fn },
    h('div', { class: 'opt-text' }, h('div', { class: 'opt-title', text: title }), sub ? h('div', { class: 'opt-sub' + (mono ? ' mono' : ''), text: sub }) : null), icon(ic, 'chev')));
  link('Журнал', null, 'chev', () => openLog());
  link('Папка данных', v.dataDir, 'folder', async () => { try { await call('OpenDataDir'); } catch (e) { toast(e.message, 'error'); } }, true);
  link('О приложении', 'Версия ' + v.version + ' · ' + v.platform, 'chev', () => openAbout());
}

async function runFix(connectAfter) {
  try {
    const restarting = await call('FixTun');
    if (restarting) { toast('Перезапуск Quorvanta с правами администратора…', 'info'); return; }
    const v = await call('GetView');
    applyView(v);
    if (v.tun && v.tun.ok) {
      toast('Права выданы - VPN-режим доступен', 'ok');
      if (connectAfter && !v.running && v.selected) toggleConnect();
    }
  } catch (e) {
    toast(e.message, 'error');
  }
}
export function openTunHelp(status) {
  if (findSheet('tun')) return findSheet('tun');
  const st = status || {};
  return openSheet({
    id: 'tun', title: 'Режим VPN (TUN)', width: 'narrow',
    render: (b) => append(b, [
      h('p', { class: 'pre-line', text: st.reason || 'Нет прав для создания VPN-интерфейса.' }),
      // The Linux ways to the rights: the capability grant at installation, or root.
      h('p', { class: 'hint', text: 'Права выдаются один раз, при установке: sudo make install CAPS=1 (выполняет setcap cap_net_admin,cap_net_raw+ep для установленной программы) - дальше VPN включается без пароля. Или запустите Quorvanta с правами root: sudo -E.' }),
      h('p', { class: 'hint', text: 'Режим «Прокси» работает без прав администратора, но только для приложений, которые используют прокси.' }),
    ]),
    footer: (sheet) => [
      h('button', { class: 'btn ghost', text: 'Режим прокси', onclick: () => {
        closeSheet(sheet);
        changeSettings({ mode: 'mixed', systemProxy: true });
        setTimeout(() => toast('Режим прокси: 127.0.0.1:' + state.view.settings.mixedPort, 'info'), 300);
      } }),
      st.action ? h('button', { class: 'btn primary', 'data-autofocus': true, text: 'Выдать права', onclick: async (e) => {
        const b = e.currentTarget;
        b.disabled = true;
        b.prepend(h('span', { class: 'spinner' }));
        await runFix(true);
        closeSheet(sheet);
      } }) : null,
    ],
  });
}
