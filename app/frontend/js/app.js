// Quorvanta window script: renders the View and Stats records of the program and turns every
// user action into one bridge call. No framework; every value from outside goes in as text.
(function () {
  'use strict';

  // ---------------------------------------------------------------- constants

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
  const MAX_DROP = 4194304;
  const SCALE_STEPS = [80, 90, 100, 110, 125, 150];
  const EVENTS = ['view', 'stats', 'latency', 'toast', 'connecting', 'connecting-detail', 'tun-required',
    'import-request', 'update-progress'];

  // ---------------------------------------------------------------- script state

  let api = null;
  let onEvent = null;
  let view = null;
  let stats = { running: false, connecting: false, connectedAt: 0, up: 0, down: 0, upTotal: 0, downTotal: 0 };
  let busyN = 0;
  let refreshing = false;
  const lat = { state: 'idle', text: '', timer: 0 };
  const hist = { up: new Array(60).fill(0), down: new Array(60).fill(0) };
  let firstRender = true;
  let leftSig = null;
  let shownState = '';
  const sheets = [];
  let pendingSettings = null;
  let saveTimer = 0;
  const progressListeners = new Set();
  const srv = { tab: null, search: '', sort: false, testAll: false };
  let aboutTaps = [];
  let toastSeq = 0;

  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const busy = () => busyN > 0;

  // ---------------------------------------------------------------- DOM helpers

  // h('div', {class: 'x', onclick: fn, title: '...'}, 'text', node, [more]) builds an element.
  // Strings always become text nodes, so nothing from outside is ever parsed as markup.
  function h(tag, props, ...kids) {
    const el = document.createElement(tag);
    if (props) {
      for (const k of Object.keys(props)) {
        const v = props[k];
        if (v === undefined || v === null || v === false) continue;
        if (k === 'class') el.className = v;
        else if (k === 'text') el.textContent = v;
        else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
        else if (k === 'value') el.value = v;
        else if (k === 'checked' || k === 'disabled' || k === 'selected') el[k] = !!v;
        else el.setAttribute(k, v === true ? '' : String(v));
      }
    }
    append(el, kids);
    return el;
  }
  function append(el, kids) {
    for (const c of kids) {
      if (c === null || c === undefined || c === false) continue;
      if (Array.isArray(c)) append(el, c);
      else if (c instanceof Node) el.appendChild(c);
      else el.appendChild(document.createTextNode(String(c)));
    }
  }
  const SVGNS = 'http://www.w3.org/2000/svg';
  function icon(name, cls) {
    const s = document.createElementNS(SVGNS, 'svg');
    s.setAttribute('class', 'ic' + (cls ? ' ' + cls : ''));
    s.setAttribute('aria-hidden', 'true');
    const u = document.createElementNS(SVGNS, 'use');
    u.setAttribute('href', '#i-' + name);
    s.appendChild(u);
    return s;
  }
  function iconBtn(name, title, onclick, cls) {
    return h('button', { class: 'icon-btn sm' + (cls ? ' ' + cls : ''), title, 'aria-label': title, onclick }, icon(name));
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }
  function isField(el) {
    if (!el || el === document.body) return false;
    const t = el.tagName;
    return t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT' || el.isContentEditable;
  }
  function clone(o) { return o === undefined ? undefined : JSON.parse(JSON.stringify(o)); }

  // ---------------------------------------------------------------- formats

  function fmtBytes(n) {
    n = Number(n);
    if (!isFinite(n) || n < 0) n = 0;
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    if (i === 0) return Math.floor(n) + ' B';
    return (n >= 100 ? Math.round(n).toString() : n.toFixed(1)) + ' ' + units[i];
  }
  const fmtRate = (n) => fmtBytes(n) + '/s';
  const pad2 = (n) => (n < 10 ? '0' : '') + n;
  function fmtDur(sec) {
    sec = Math.max(0, Math.floor(sec));
    const hh = Math.floor(sec / 3600);
    const mm = Math.floor((sec % 3600) / 60);
    const ss = sec % 60;
    return hh > 0 ? hh + ':' + pad2(mm) + ':' + pad2(ss) : pad2(mm) + ':' + pad2(ss);
  }
  function plural(n, one, few, many) {
    const a = Math.abs(n) % 100;
    if (a >= 11 && a <= 19) return many;
    const d = a % 10;
    if (d === 1) return one;
    if (d >= 2 && d <= 4) return few;
    return many;
  }
  const servers = (n) => n + ' ' + plural(n, 'сервер', 'сервера', 'серверов');
  function fmtAgo(ts) {
    if (!ts) return '';
    const s = Math.floor(Date.now() / 1000 - ts);
    if (s < 60) return 'только что';
    if (s < 3600) { const n = Math.floor(s / 60); return n + ' ' + plural(n, 'минуту', 'минуты', 'минут') + ' назад'; }
    if (s < 86400) { const n = Math.floor(s / 3600); return n + ' ' + plural(n, 'час', 'часа', 'часов') + ' назад'; }
    const n = Math.floor(s / 86400);
    return n + ' ' + plural(n, 'день', 'дня', 'дней') + ' назад';
  }
  function latText(ms) { return ms > 0 ? ms + ' мс' : ms < 0 ? 'нет ответа' : ''; }
  function latClass(ms) {
    if (!ms) return '';
    if (ms < 0 || ms >= 600) return 'lat-bad';
    return ms < 250 ? 'lat-good' : 'lat-mid';
  }
  function daysLeft(expireTs) { return Math.ceil((expireTs - Date.now() / 1000) / 86400); }
  function clip(s, n) { const a = Array.from(s); return a.length > n ? a.slice(0, n).join('') + '…' : s; }

  // ---------------------------------------------------------------- bridge

  function toError(reason) {
    if (typeof reason === 'string') return new Error(reason);
    if (reason && typeof reason.message === 'string') return new Error(reason.message);
    return new Error(String(reason));
  }
  function call(name, ...args) {
    return new Promise((resolve, reject) => {
      try {
        Promise.resolve(api[name](...args)).then(resolve, (e) => reject(toError(e)));
      } catch (e) {
        reject(toError(e));
      }
    });
  }

  async function connectBridge() {
    for (let waits = 0; !window.quorvanta && waits < 40; waits++) {
      if (!window.quorvantaEvents && waits >= 3) break;
      await sleep(25);
    }
    if (window.quorvanta && window.quorvantaEvents) {
      api = window.quorvanta;
      onEvent = (name, fn) => window.quorvantaEvents.on(name, fn);
      return true;
    }
    if (window.QVMock && window.QVMock.api) {
      api = window.QVMock.api;
      onEvent = window.QVMock.on;
      return true;
    }
    return false;
  }

  // ---------------------------------------------------------------- toasts

  function toast(text, kind, ms) {
    if (text === undefined || text === null || String(text) === '') return null;
    kind = kind || 'info';
    const box = $('toasts');
    const ic = { ok: 'check', error: 'warn', info: 'info', busy: 'refresh' }[kind] || 'info';
    const el = h('div', { class: 'toast ' + kind, role: 'status', 'data-toast': ++toastSeq },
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

  // ---------------------------------------------------------------- sheets

  // opts: id, title, width ('normal' | 'wide' | 'narrow'), back, tools(sheet) -> [nodes],
  // render(body, sheet), footer(sheet) -> [nodes], live, onClose(sheet).
  function openSheet(opts) {
    const prevFocus = document.activeElement;
    const wrap = h('div', { class: 'sheet-wrap ' + (opts.width || 'normal'), 'data-sheet': opts.id });
    const scrim = h('div', { class: 'scrim' });
    const title = h('h2', { class: 'sh-title', text: opts.title });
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
    sheet.setTitle = (t) => { title.textContent = t; panel.setAttribute('aria-label', t); };
    sheet.render = () => {
      if (opts.tools) { clear(tools); append(tools, opts.tools(sheet)); }
      clear(body);
      opts.render(body, sheet);
      clear(foot);
      if (opts.footer) append(foot, opts.footer(sheet));
      foot.hidden = !foot.firstChild;
    };
    sheet.refresh = opts.refresh ? (...a) => opts.refresh(sheet, ...a) : sheet.render;
    sheets.push(sheet);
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
  function closeSheet(sheet) {
    const i = sheets.indexOf(sheet);
    if (i < 0) return;
    sheets.splice(i, 1);
    sheet.open = false;
    if (sheet.onClose) { try { sheet.onClose(sheet); } catch (e) { /* a hook never blocks closing */ } }
    sheet.el.classList.add('closing');
    setTimeout(() => sheet.el.remove(), 210);
    $('home').inert = sheets.length > 0;
    const pf = sheet.prevFocus;
    if (pf && pf !== document.body && document.contains(pf) && !sheet.el.contains(pf)) {
      try { pf.focus({ preventScroll: true }); } catch (e) { /* element gone */ }
    } else if (document.activeElement && sheet.el.contains(document.activeElement)) {
      document.activeElement.blur();
    }
  }
  const closeTop = () => { if (sheets.length) closeSheet(sheets[sheets.length - 1]); };
  function closeAll() { while (sheets.length) closeSheet(sheets[sheets.length - 1]); }
  const findSheet = (id) => sheets.find((s) => s.id === id);

  function confirmDialog(title, text, okText, danger) {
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
  function promptDialog(title, value, placeholder) {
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

  // ---------------------------------------------------------------- view and state

  function applyView(v) {
    if (!v || typeof v !== 'object') return;
    view = v;
    view.profiles = view.profiles || [];
    view.groups = view.groups || [];
    view.settings = view.settings || {};
    view.ui = view.ui || {};
    view.tun = view.tun || { ok: false };
    document.documentElement.classList.toggle('reduce-motion', !!view.settings.reduceMotion);
    applyScale(view.settings.uiScale);
    renderState();
    renderLeft();
    renderModeChip();
    $('cabBadge').hidden = true;
    for (const s of sheets.slice()) if (s.live && s.open) s.refresh();
  }
  function applyScale(v) {
    const f = v > 0 ? v / 100 : 1;
    document.documentElement.style.setProperty('--scale', String(f));
    requestAnimationFrame(drawChart);
  }
  function currentState() {
    if (busy() || (view && view.connecting)) return 'busy';
    return view && view.running ? 'on' : 'off';
  }
  function renderState() {
    const st = currentState();
    if (st !== shownState) {
      const prev = shownState;
      shownState = st;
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
  function updateTimer() {
    const el = $('timer');
    if (view && currentState() === 'busy') { setText(el, view.connectingDetail || ''); return; }
    if (!view || !view.running) { setText(el, ''); return; }
    const start = stats.connectedAt || view.connectedAt;
    setText(el, start > 0 ? fmtDur((Date.now() - start) / 1000) : '');
  }
  function renderModeChip() {
    const chip = $('modeChip');
    if (!view) return;
    const s = view.settings;
    clear(chip);
    if (s.mode !== 'mixed') {
      append(chip, [icon('shield'), h('span', { text: 'VPN (TUN)' + (view.tun && view.tun.ok ? '' : ' · нужны права') })]);
    } else {
      append(chip, [icon('proxy'), h('span', { text: 'Прокси 127.0.0.1:' + s.mixedPort + (s.systemProxy ? ' · системный' : '') })]);
    }
  }
  function activeGroup() {
    if (!view || !view.groups.length) return null;
    return view.groups.find((g) => g.key === view.activeGroup) || view.groups[0];
  }

  // ---------------------------------------------------------------- left column

  function leftSignature() {
    const g = activeGroup();
    return JSON.stringify([view.selectedId, view.activeGroup, view.profiles.length, !!view.ui.showEditServer, refreshing,
      view.update ? view.update.version : '', !!view.viaSudo, view.tunLeftover || null, Math.floor(Date.now() / 60000),
      view.selected || null, g || null, view.groups.length]);
  }
  function renderLeft(force) {
    if (!view) return;
    const sig = leftSignature();
    if (!force && sig === leftSig) return;
    leftSig = sig;
    const left = $('left');
    const focused = document.activeElement && left.contains(document.activeElement) ? document.activeElement.dataset.act : null;
    const animate = firstRender;
    firstRender = false;
    clear(left);
    let step = 0;
    const add = (el) => {
      if (animate) el.classList.add('enter', 'd' + Math.min(4, step++));
      left.appendChild(el);
    };
    if (view.viaSudo) {
      add(h('div', { class: 'banner', role: 'alert' }, h('b', { text: 'Quorvanta запущен через sudo' }),
        'Так делать не нужно: трей, браузер и ваши настройки не работают от root. Закройте программу и запустите её из меню приложений - права для VPN уже выданы.'));
    }
    if (view.tunLeftover) {
      const cmds = (view.tunLeftover.commands || []).join('\n');
      add(h('div', { class: 'banner', role: 'alert' }, h('b', { text: 'Сеть заблокирована правилами VPN' }),
        view.tunLeftover.text || '', h('pre', { class: 'codeblock', text: cmds }),
        h('button', { class: 'btn', onclick: () => copy(cmds, 'Команды скопированы') }, icon('copy'), 'Копировать команды')));
    }
    if (view.update) {
      add(h('button', { class: 'pill update', 'data-act': 'update' }, icon('down'),
        h('span', { class: 'grow', text: 'Доступна версия ' + view.update.version }), icon('chev')));
    }
    if (!view.profiles.length && !view.groups.length) {
      add(h('div', { class: 'card empty' }, icon('shield', 'big'), h('h2', { text: 'Добавьте подписку' }),
        h('p', { text: 'Скопируйте ссылку подписки или ключ (vless://, vmess://, trojan://, ss://, hy2://) и вставьте её - или войдите через личный кабинет.' }),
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
    requestAnimationFrame(() => {
      for (const f of left.querySelectorAll('.bar-fill')) f.style.transform = 'scaleX(' + f.dataset.ratio + ')';
    });
  }
  function serverCard() {
    const p = view.selected;
    const lead = p && p.flag ? h('span', { class: 'flag', text: p.flag }) : icon('globe', 'globe');
    let sub;
    if (p) {
      sub = h('div', { class: 'srv-sub' }, p.description || p.label || p.type);
      if (p.latency) append(sub, [' · ', h('span', { class: latClass(p.latency), text: latText(p.latency) })]);
    } else {
      sub = h('div', { class: 'srv-sub', text: 'Нажмите, чтобы открыть список' });
    }
    const edit = p && view.ui.showEditServer && !p.locked
      ? h('button', { class: 'icon-btn sm', 'data-act': 'edit-selected', title: 'Редактировать', 'aria-label': 'Редактировать' }, icon('edit')) : null;
    return h('div', { class: 'card click srv-card', 'data-act': 'servers', role: 'button', tabindex: '0' }, lead,
      h('div', { class: 'srv-main' }, h('div', { class: 'srv-title', text: p ? p.title : 'Выберите сервер' }), sub),
      edit, icon('chev', 'chev'));
  }
  function groupCard(g) {
    const sub = g.isSub ? g.sub || {} : null;
    const head = h('div', { class: 'grp-head' }, h('div', { class: 'grp-name', text: g.name }));
    if (sub && sub.webPageUrl) head.appendChild(h('button', { class: 'mini', 'data-act': 'open-url', 'data-url': sub.webPageUrl }, icon('open'), 'Страница подписки'));
    if (sub && sub.supportUrl) head.appendChild(h('button', { class: 'mini', 'data-act': 'open-url', 'data-url': sub.supportUrl }, icon('help'), 'Поддержка'));
    if (g.isSub) {
      head.appendChild(h('button', { class: 'mini' + (refreshing ? ' spin' : ''), 'data-act': 'refresh-group', 'data-key': g.key, title: 'Обновить подписку', 'aria-label': 'Обновить подписку' }, icon('refresh')));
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
        const fill = h('div', { class: 'bar-fill' + (r > 0.95 ? ' danger' : r > 0.8 ? ' warn' : ''), 'data-ratio': r.toFixed(4) });
        card.append(h('div', { class: 'bar' }, fill), h('div', { class: 'bar-text', text: fmtBytes(used) + ' / ' + fmtBytes(total) }));
      } else if (used > 0) {
        const fill = h('div', { class: 'bar-fill nolimit', 'data-ratio': '1' });
        card.append(h('div', { class: 'bar' }, fill), h('div', { class: 'bar-text', text: fmtBytes(used) + ' · без лимита' }));
      }
      if (sub.updatedAt) card.append(h('div', { class: 'grp-updated', text: 'Обновлено ' + fmtAgo(sub.updatedAt) }));
    }
    return card;
  }

  // ---------------------------------------------------------------- stats and chart

  function applyStats(s) {
    if (!s || typeof s !== 'object') return;
    stats = s;
    const run = !!s.running;
    setText($('upRate'), fmtRate(run ? s.up : 0));
    setText($('downRate'), fmtRate(run ? s.down : 0));
    setText($('session'), run && (s.upTotal > 0 || s.downTotal > 0)
      ? 'За сессию: ↑ ' + fmtBytes(s.upTotal) + ' · ↓ ' + fmtBytes(s.downTotal) : '');
    hist.up.push(run ? Number(s.up) || 0 : 0); hist.up.shift();
    hist.down.push(run ? Number(s.down) || 0 : 0); hist.down.shift();
    drawChart();
    if (view && !!view.running !== run) {
      view.running = run;
      renderState();
    }
    updateTimer();
  }
  // Text written only when it changes: every write makes the page lay out and paint again.
  function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
  // What the chart shows last; a stats event that changes nothing (the idle state sends one every
  // second) draws nothing.
  let chartDrawn = '';
  function drawChart() {
    if (document.hidden) return;
    const c = $('chart');
    const dpr = window.devicePixelRatio || 1;
    const w = Math.round(c.clientWidth * dpr);
    const hgt = Math.round(c.clientHeight * dpr);
    if (!w || !hgt) return;
    const drawn = w + 'x' + hgt + ':' + hist.up.join(',') + '|' + hist.down.join(',');
    if (drawn === chartDrawn && c.width === w && c.height === hgt) return;
    chartDrawn = drawn;
    if (c.width !== w || c.height !== hgt) { c.width = w; c.height = hgt; }
    const ctx = c.getContext('2d');
    ctx.clearRect(0, 0, w, hgt);
    let max = 65536;
    for (const v of hist.up) if (v > max) max = v;
    for (const v of hist.down) if (v > max) max = v;
    max *= 1.15;
    const series = (data, rgb, strokeA, fillA) => {
      const n = data.length;
      const pts = data.map((v, i) => [(i / (n - 1)) * w, hgt - (v / max) * hgt]);
      ctx.beginPath();
      ctx.moveTo(pts[0][0], pts[0][1]);
      for (let i = 1; i < n - 1; i++) {
        const mx = (pts[i][0] + pts[i + 1][0]) / 2;
        const my = (pts[i][1] + pts[i + 1][1]) / 2;
        ctx.quadraticCurveTo(pts[i][0], pts[i][1], mx, my);
      }
      ctx.lineTo(pts[n - 1][0], pts[n - 1][1]);
      ctx.lineWidth = 2;
      ctx.strokeStyle = 'rgba(' + rgb + ',' + strokeA + ')';
      ctx.stroke();
      ctx.lineTo(w, hgt);
      ctx.lineTo(0, hgt);
      ctx.closePath();
      const g = ctx.createLinearGradient(0, 0, 0, hgt);
      g.addColorStop(0, 'rgba(' + rgb + ',' + fillA + ')');
      g.addColorStop(1, 'rgba(' + rgb + ',0)');
      ctx.fillStyle = g;
      ctx.fill();
    };
    series(hist.up, '143,184,255', 0.9, 0.18);
    series(hist.down, '0,230,118', 1, 0.25);
  }

  // ---------------------------------------------------------------- home actions

  function setBusy(on) { busyN = Math.max(0, busyN + (on ? 1 : -1)); renderState(); }
  function shake() {
    const p = $('power');
    p.classList.remove('shake');
    void p.offsetWidth;
    p.classList.add('shake');
    setTimeout(() => p.classList.remove('shake'), 420);
  }
  async function toggleConnect() {
    if (busy() || !view) return;
    if (!view.running) {
      if (!view.selected) { toast('Сначала выберите сервер', 'info'); openServers(); return; }
      if (view.settings.mode !== 'mixed' && !(view.tun && view.tun.ok)) { openTunHelp(view.tun); return; }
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
  function setLatency(state, text) {
    lat.state = state;
    lat.text = text;
    const b = $('latBtn');
    clear(b);
    b.className = 'latbtn' + (state === 'ok' ? ' ok' : state === 'fail' ? ' fail' : '');
    const ic = state === 'busy' ? icon('refresh', 'spin') : state === 'ok' ? icon('check') : state === 'fail' ? icon('warn') : icon('bolt');
    append(b, [ic, h('span', { text })]);
  }
  function resetLatency() { clearTimeout(lat.timer); lat.timer = 0; setLatency('idle', 'Нажмите для проверки соединения'); }
  async function testConnection() {
    if (lat.state === 'busy' || !view) return;
    clearTimeout(lat.timer);
    const online = !!view.running;
    setLatency('busy', online ? 'Проверяем доступ в интернет…' : 'Проверяем сервер…');
    try {
      const ms = await call('TestConnection');
      setLatency('ok', (online ? 'Интернет доступен · ' : 'Сервер отвечает · ') + ms + ' мс');
    } catch (e) {
      setLatency('fail', e.message);
    }
    lat.timer = setTimeout(resetLatency, 20000);
  }
  async function refreshSubs(key) {
    if (refreshing || !view) return;
    if (!view.groups.some((g) => g.isSub)) { toast('Нет подписок для обновления - добавьте ссылку кнопкой +', 'info'); return; }
    refreshing = true;
    $('refreshBtn').classList.add('spin');
    renderLeft();
    try {
      const n = await call('RefreshSubs', key || '');
      toast('Подписка обновлена · ' + servers(n), 'ok');
    } catch (e) {
      toast('Не удалось обновить подписку:\n' + e.message, 'error');
    } finally {
      refreshing = false;
      $('refreshBtn').classList.remove('spin');
      renderLeft();
      for (const s of sheets) if (s.id === 'servers') s.refresh();
    }
  }
  async function runImport(fn) {
    const t = toast('Импорт…', 'busy');
    try {
      const n = await fn();
      t.dismiss();
      toast('Добавлено: ' + servers(n), 'ok');
      return true;
    } catch (e) {
      t.dismiss();
      toast(e.message, 'error');
      return false;
    }
  }
  const importText = (text) => runImport(() => call('Import', text));
  const importClipboard = () => runImport(() => call('ImportClipboard'));
  async function selectServer(id) {
    const wasOn = !!(view && view.running);
    if (wasOn) setBusy(true);
    try {
      applyView(await call('Select', id));
    } catch (e) {
      toast(e.message, 'error');
    } finally {
      if (wasOn) setBusy(false);
    }
  }
  async function openURL(url) {
    try { await call('OpenURL', url); } catch (e) { toast('Не удалось открыть ссылку: ' + e.message, 'error'); }
  }
  async function openURLPlain(url) {
    try { await call('OpenURL', url); } catch (e) { toast(e.message, 'error'); }
  }
  async function copy(text, okText) {
    try { await call('CopyText', text); toast(okText, 'ok'); } catch (e) { toast(e.message, 'error'); }
  }

  function homeAction(act, el) {
    switch (act) {
      case 'toggle': return toggleConnect();
      case 'ping': return testConnection();
      case 'settings': return openSettings();
      case 'refresh': return refreshSubs('');
      case 'add': return openAdd();
      case 'cabinet': return openCabinet();
      case 'servers': return openServers();
      case 'paste': return importClipboard();
      case 'trouble': return openTrouble();
      case 'announce': return openAnnounce();
      case 'edit-selected': return view && view.selectedId ? openEditor(view.selectedId) : undefined;
      case 'refresh-group': return refreshSubs(el.dataset.key || '');
      case 'open-url': return openURL(el.dataset.url || '');
      case 'update': return openUpdate();
    }
    return undefined;
  }

  // ---------------------------------------------------------------- settings

  function changeSettings(patch, opts) {
    if (!view) return;
    pendingSettings = Object.assign(pendingSettings || clone(view.settings), patch);
    view.settings = clone(pendingSettings);
    renderModeChip();
    if (!(opts && opts.quiet)) { const s = findSheet('settings'); if (s) s.refresh(true); }
    clearTimeout(saveTimer);
    saveTimer = setTimeout(flushSettings, 0);
  }
  async function flushSettings() {
    const rec = pendingSettings;
    pendingSettings = null;
    if (!rec) return;
    const wasOn = !!(view && view.running);
    if (wasOn) setBusy(true);
    try {
      applyView(await call('SaveSettings', rec));
    } catch (e) {
      toast(e.message, 'error');
      try { applyView(await call('GetView')); } catch (e2) { /* the next view event repairs it */ }
    } finally {
      if (wasOn) setBusy(false);
    }
  }
  function stepScale(key) {
    if (!view) return;
    const cur = view.settings.uiScale > 0 ? view.settings.uiScale : 100;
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

  function openSettings() {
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
    const v = view;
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
        try { applyView(await call('SetShowEdit', !view.ui.showEditServer)); } catch (e) { toast(e.message, 'error'); }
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
  function openTunHelp(status) {
    if (findSheet('tun')) return findSheet('tun');
    const st = status || {};
    return openSheet({
      id: 'tun', title: 'Режим VPN (TUN)', width: 'narrow',
      render: (b) => append(b, [
        h('p', { class: 'pre-line', text: st.reason || 'Нет прав для создания VPN-интерфейса.' }),
        h('p', { class: 'hint', text: 'Появится системный запрос пароля (polkit). Права выдаются один раз - дальше VPN включается без пароля.' }),
        h('p', { class: 'hint', text: 'Режим «Прокси» работает без прав администратора, но только для приложений, которые используют прокси.' }),
      ]),
      footer: (sheet) => [
        h('button', { class: 'btn ghost', text: 'Режим прокси', onclick: () => {
          closeSheet(sheet);
          changeSettings({ mode: 'mixed', systemProxy: true });
          setTimeout(() => toast('Режим прокси: 127.0.0.1:' + view.settings.mixedPort, 'info'), 300);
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

  // ---------------------------------------------------------------- server list

  function openServers() {
    const ex = findSheet('servers');
    if (ex) return ex;
    const keys = view.groups.map((g) => g.key);
    srv.tab = srv.tab && srv.tab !== '*' && keys.includes(srv.tab) ? srv.tab
      : keys.includes(view.activeGroup) ? view.activeGroup : keys[0] || '';
    srv.search = '';
    return openSheet({
      id: 'servers', title: 'Выберите сервер', width: 'wide', live: true,
      tools: () => [
        h('button', { class: 'icon-btn sm' + (srv.sort ? ' on' : ''), title: 'Сортировать по задержке', 'aria-label': 'Сортировать по задержке', 'data-tool': 'sort',
          onclick: () => { srv.sort = !srv.sort; toast(srv.sort ? 'Сортировка по задержке' : 'Исходный порядок', 'info', 1500); findSheet('servers').render(); } }, icon('sort')),
        h('button', { class: 'icon-btn sm' + (srv.testAll ? ' spin' : ''), title: 'Проверить задержку всех', 'aria-label': 'Проверить задержку всех', 'data-tool': 'ping-all',
          onclick: () => testAll() }, icon('bolt')),
      ],
      render: renderServers,
      onClose: () => { srv.testAll = false; },
    });
  }
  function currentTab() {
    const keys = view.groups.map((g) => g.key);
    if (srv.tab === '*' && view.groups.length > 1) return '*';
    if (srv.tab && keys.includes(srv.tab)) return srv.tab;
    return keys[0] || '';
  }
  function shownProfiles(tab) {
    const q = srv.search.trim().toLowerCase();
    let list = view.profiles.filter((p) => tab === '*' || p.group === tab);
    if (q) {
      list = list.filter((p) => [p.name, p.server, p.type, p.description].some((x) => String(x || '').toLowerCase().includes(q)) ||
        String(p.label || '').includes(q));
    }
    if (srv.sort || q) list = list.filter((p) => !p.pointer);
    if (srv.sort) {
      const key = (p) => (p.latency > 0 ? p.latency : 1e9);
      list = list.map((p, i) => [p, i]).sort((a, b) => key(a[0]) - key(b[0]) || a[1] - b[1]).map((x) => x[0]);
    }
    return list;
  }
  function renderServers(body, sheet) {
    const searchHad = document.activeElement && document.activeElement.id === 'srvSearch';
    if (!view.groups.length) {
      body.appendChild(h('div', { class: 'card empty' }, icon('server', 'big'), h('h2', { text: 'Пока пусто' }),
        h('p', { text: 'Добавьте подписку или сервер - они появятся здесь.' }),
        h('div', { class: 'btns' }, h('button', { class: 'btn primary', text: 'Добавить', onclick: () => { closeSheet(sheet); openAdd(); } }))));
      return;
    }
    const tab = currentTab();
    if (view.groups.length > 1) {
      const chips = h('div', { class: 'chips', role: 'tablist' });
      const chip = (key, name, count) => h('button', { class: 'chip' + (tab === key ? ' on' : ''), role: 'tab', 'aria-selected': tab === key ? 'true' : 'false', 'data-key': key,
        onclick: async () => {
          srv.tab = key;
          sheet.render();
          if (key !== '*') { try { applyView(await call('SetActiveGroup', key)); } catch (e) { /* ignored */ } }
        } }, h('span', { text: name }), h('span', { class: 'cnt', text: String(count) }));
      for (const g of view.groups) chips.appendChild(chip(g.key, g.name, g.count));
      chips.appendChild(chip('*', 'Все', view.profiles.length));
      body.appendChild(chips);
    }
    const search = h('input', { class: 'field', id: 'srvSearch', type: 'search', placeholder: 'Поиск по названию или адресу', value: srv.search, spellcheck: 'false', autocomplete: 'off',
      oninput: (e) => { srv.search = e.target.value; renderList(); },
      onkeydown: (e) => {
        if (e.key === 'ArrowDown') {
          const first = list.querySelector('.row');
          if (first) { e.preventDefault(); first.focus(); }
        }
      } });
    body.appendChild(h('div', { class: 'toolbar' }, h('label', { class: 'search' }, icon('search'), search),
      h('button', { class: 'btn', onclick: () => openAdd() }, icon('add'), 'Добавить')));
    if (tab !== '*') {
      const g = view.groups.find((x) => x.key === tab);
      const info = [];
      if (g.isSub) {
        if (g.sub && g.sub.updatedAt) info.push('Обновлено ' + fmtAgo(g.sub.updatedAt));
        if (g.sub && g.sub.expire) info.push('до ' + g.sub.expire);
      } else if (g.key === 'manual') info.push('Серверы, добавленные вручную');
      const line = h('div', { class: 'grpline' }, h('span', { class: 'info', text: info.join(' · ') }));
      if (g.isSub) {
        line.append(
          h('button', { class: 'mini' + (refreshing ? ' spin' : ''), onclick: () => refreshSubs(g.key) }, icon('refresh'), 'Обновить'),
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
          srv.tab = null;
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
        list.appendChild(h('div', { class: 'nothing', text: srv.search.trim() ? 'Ничего не найдено' : 'В этой группе нет серверов - обновите подписку.' }));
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
      view.ui.showEditServer ? iconBtn('delete', 'Удалить', (e) => { e.stopPropagation(); deleteProfile(p); }, 'danger') : null);
  }
  function serverRow(p, sheet) {
    const sel = p.id === view.selectedId;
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
        const cur = view.profiles.find((x) => x.id === p.id);
        latEl.textContent = latText(cur ? cur.latency : 0);
        latEl.className = 'lat ' + latClass(cur ? cur.latency : 0);
      } finally { bolt.classList.remove('spin'); }
    }));
    const edit = view.ui.showEditServer && !p.locked ? iconBtn('edit', 'Редактировать', stop(() => openEditor(p.id))) : null;
    const del = view.ui.showEditServer || p.group === 'manual' ? iconBtn('delete', 'Удалить', stop(() => deleteProfile(p)), 'danger') : null;
    return h('div', { class: 'row' + (sel ? ' sel' : ''), role: 'button', tabindex: '0', 'data-id': p.id,
      onclick: () => { closeSheet(sheet); selectServer(p.id); } },
      p.flag ? h('span', { class: 'flag', text: p.flag }) : icon('globe', 'globe'),
      h('div', { class: 'row-main' }, h('div', { class: 'row-title', text: p.title }), h('div', { class: 'row-sub', text: p.description || p.label || p.type })),
      latEl, bolt, edit, del, sel ? icon('check', 'check') : null);
  }
  async function deleteProfile(p) {
    if (!(await confirmDialog('Удалить сервер?', p.name, 'Удалить', true))) return;
    try { await call('DeleteProfile', p.id); toast('Сервер удалён', 'ok'); } catch (e) { toast(e.message, 'error'); }
  }
  function applyLatency(id, ms) {
    if (!view) return;
    for (const p of view.profiles) if (p.id === id) p.latency = ms;
    if (view.selected && view.selected.id === id) view.selected.latency = ms;
    for (const el of document.querySelectorAll('[data-lat]')) {
      if (el.dataset.lat === String(id)) { el.textContent = latText(ms); el.className = 'lat ' + latClass(ms); }
    }
  }
  async function testAll() {
    if (srv.testAll) return;
    const sheet = findSheet('servers');
    const tab = sheet ? currentTab() : '';
    const key = tab === '*' ? '' : tab;
    srv.testAll = true;
    if (sheet) sheet.render();
    const ids = new Set(view.profiles.filter((p) => !key || p.group === key).map((p) => String(p.id)));
    for (const el of document.querySelectorAll('[data-lat]')) if (ids.has(el.dataset.lat)) { el.textContent = '…'; el.className = 'lat'; }
    try {
      await call('PingAll', key);
    } catch (e) {
      toast(e.message, 'error');
      srv.testAll = false;
      const s = findSheet('servers');
      if (s) s.render();
    }
  }

  // ---------------------------------------------------------------- add

  function openAdd() {
    return openSheet({
      id: 'add', title: 'Добавить',
      render: (b, sheet) => {
        const big = (ic, t, s, fn) => h('button', { class: 'big-row', onclick: fn },
          h('span', { class: 'lead' }, icon(ic)), h('span', { class: 'grow' }, h('div', { class: 't', text: t }), h('div', { class: 's', text: s })), icon('chev', 'chev'));
        b.append(
          big('paste', 'Вставить из буфера обмена', 'Ссылка подписки, vless://, vmess://, trojan://, ss://, hy2://, JSON', async () => { if (await importClipboard()) closeSheet(sheet); }),
          big('person', 'Через личный кабинет', 'Meridia / Zelta - вход по email', () => { closeSheet(sheet); openCabinet(); }),
          big('edit', 'Новый сервер вручную', 'VLESS / VMess / Trojan / Shadowsocks / Hysteria2 или JSON', () => { closeSheet(sheet); openEditor(''); }));
        b.appendChild(h('div', { class: 'sec-title', text: 'Или вставьте ссылку' }));
        const area = h('textarea', { class: 'area', id: 'addText', rows: '4', spellcheck: 'false', placeholder: 'https://… - ссылка подписки\nvless://… - один или несколько серверов' });
        const go = h('button', { class: 'btn primary full', onclick: async () => {
          const t = area.value.trim();
          if (!t) { toast('Вставьте ссылку в поле', 'info'); return; }
          go.disabled = true;
          const sp = h('span', { class: 'spinner' });
          go.prepend(sp);
          const ok = await importText(t);
          go.disabled = false;
          sp.remove();
          if (ok) closeSheet(sheet);
        } }, 'Импортировать');
        go.classList.add('mt');
        b.append(area, go, h('p', { class: 'hint', text: 'Подсказка: ссылку можно просто перетащить в окно или нажать Ctrl+V на главном экране.' }));
      },
    });
  }

  // ---------------------------------------------------------------- cabinet

  function openCabinet() {
    const st = { id: null };
    return openSheet({
      id: 'cabinet', title: 'Личный кабинет', width: 'narrow', state: st,
      render: (b, sheet) => {
        const cabs = view.cabinets || [];
        const cab = cabs.find((c) => c.id === st.id);
        const other = h('button', { class: 'link', text: '← Другой проект', onclick: () => { st.id = null; sheet.render(); } });
        if (!cab) {
          b.appendChild(h('p', { class: 'plain', text: 'Выберите проект - подписки из кабинета добавятся автоматически.' }));
          const list = h('div', { class: 'mt' });
          for (const c of cabs) {
            list.appendChild(h('button', { class: 'big-row', 'data-cab': c.id, onclick: () => { st.id = c.id; sheet.render(); } },
              h('span', { class: 'lead' + (c.bound ? ' done' : '') }, icon(c.bound ? 'check' : 'person')),
              h('span', { class: 'grow' }, h('div', { class: 't', text: c.title }), h('div', { class: 's', text: c.bound ? 'Вход выполнен · ' + c.email : 'Не подключён' })),
              icon('chev', 'chev')));
          }
          b.appendChild(list);
        } else if (cab.bound) {
          const sync = h('button', { class: 'btn primary full', onclick: async () => {
            sync.disabled = true;
            const sp = h('span', { class: 'spinner' });
            sync.prepend(sp);
            try { const n = await call('CabinetSync', cab.id); toast('Обновлено подписок: ' + n, 'ok'); } catch (e) { toast(e.message, 'error'); }
            sync.disabled = false;
            sp.remove();
          } }, 'Обновить подписки из кабинета');
          const col = h('div', { class: 'btns-col' },
            sync,
            h('button', { class: 'btn full', onclick: () => openURLPlain(cab.site) }, icon('open'), 'Открыть кабинет в браузере'),
            h('button', { class: 'btn ghost full', onclick: async () => {
              if (!(await confirmDialog('Выйти из кабинета?', 'Подписки останутся в приложении.', 'Выйти', false))) return;
              try {
                await call('CabinetLogout', cab.id);
                view = await call('GetView');
              } catch (e) { toast(e.message, 'error'); }
              if (sheet.open) sheet.render();
            } }, icon('logout'), 'Выйти'),
            other);
          b.append(h('div', { class: 'banner ok' }, h('b', { text: cab.title }), 'Вы вошли как ' + (cab.email || '-')), spaced(col));
        } else {
          const email = h('input', { class: 'field', type: 'email', id: 'cabEmail', placeholder: 'name@example.com', autocomplete: 'username', spellcheck: 'false' });
          const pass = h('input', { class: 'field', type: 'password', id: 'cabPass', placeholder: '••••••••', autocomplete: 'current-password',
            onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); login.click(); } } });
          const login = h('button', { class: 'btn primary full', onclick: async () => {
            const em = email.value.trim();
            const pw = pass.value;
            if (!em || !pw) { toast('Введите email и пароль', 'info'); return; }
            login.disabled = true;
            const sp = h('span', { class: 'spinner' });
            login.prepend(sp);
            try {
              const n = await call('CabinetLogin', cab.id, em, pw);
              toast('Добавлено подписок: ' + n, 'ok');
              closeSheet(sheet);
            } catch (e) { toast(e.message, 'error'); }
            login.disabled = false;
            sp.remove();
          } }, 'Войти и добавить подписку');
          b.append(h('div', { class: 'plain', text: cab.title }),
            spaced(h('div', null, h('label', { class: 'lbl', for: 'cabEmail', text: 'Email' }), email)),
            spaced(h('div', null, h('label', { class: 'lbl', for: 'cabPass', text: 'Пароль' }), pass)),
            spaced(h('div', { class: 'btns-col' }, login,
              h('button', { class: 'btn ghost full', text: 'Регистрация / восстановление пароля', onclick: () => openURLPlain(cab.site) }), other)));
          // Focus goes to the email unless a field already has it (a quick user or a password
          // manager got there first): a late timer must not move typing into the wrong field.
          setTimeout(() => {
            if (sheet.open && document.contains(email) && !isField(document.activeElement)) email.focus();
          }, 30);
        }
      },
    });
  }
  function spaced(el) { el.classList.add('mt'); return el; }

  // ---------------------------------------------------------------- about, panel rule, update

  function openAbout() {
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
    const v = view;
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
    aboutTaps = aboutTaps.filter((t) => now - t <= 2500);
    aboutTaps.push(now);
    if (aboutTaps.length >= 7) {
      aboutTaps = [];
      call('ToggleEditUnlock').catch(() => {});
      toast('Ух ты! Пасхалко! её нету -_-', 'ok');
    }
  }
  async function editUserAgent(st) {
    const a = st.about || {};
    const def = a.defaultUa || 'Quorvanta/';
    const cur = a.userAgent || (view.settings.userAgent || '');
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
      if (u) { view.update = u; openUpdate(); } else toast('Обновления не найдены.', 'info');
    } catch (e) {
      toast('Не удалось проверить обновления: ' + e.message, 'error');
    } finally {
      btn.disabled = false;
      sp.remove();
    }
  }
  function openPanelRule() {
    return openSheet({
      id: 'panel-rule', title: 'JSON Remnawave с вашего хоста',
      render: (b) => b.append(
        h('p', { class: 'plain', text: 'Добавьте это правило в Response Rules панели Remnawave - Quorvanta будет получать полный Xray JSON (балансировщики, правила маршрутизации).' }),
        h('pre', { class: 'codeblock', text: PANEL_RULE })),
      footer: () => [h('button', { class: 'btn primary', 'data-autofocus': true, onclick: () => copy(PANEL_RULE, 'Правило скопировано') }, icon('copy'), 'Копировать')],
    });
  }
  function openUpdate() {
    const u = view && view.update;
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
    progressListeners.add(onProgress);
    unsub = () => progressListeners.delete(onProgress);
    return openSheet({
      id: 'update', title: 'Доступна версия ' + u.version,
      render: (b) => {
        bar = h('div');
        barText = h('p', { class: 'hint', hidden: true });
        err = h('p', { class: 'errline' });
        const changes = Array.isArray(u.changes) ? u.changes : [];
        append(b, [
          h('p', { class: 'plain', text: 'Установлена версия ' + view.version + (u.publishedAt ? ' · новая от ' + u.publishedAt : '') }),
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

  // ---------------------------------------------------------------- editor

  async function openEditor(id) {
    let data;
    try { data = await call('GetEditor', id || ''); } catch (e) { toast(e.message, 'error'); return null; }
    data = data && typeof data === 'object' ? data : {};
    const st = { id: id || '', fields: Object.assign({}, data.fields || {}), xray: !!data.xray, json: !!data.xray, err: '' };
    let errEl = null;
    const readBack = (body) => {
      for (const el of body.querySelectorAll('[data-f]')) {
        const k = el.dataset.f;
        st.fields[k] = el.type === 'checkbox' ? el.checked : el.value;
      }
    };
    const sheet = openSheet({
      id: 'editor', title: id ? 'Редактор сервера' : 'Новый сервер', width: 'wide', state: st,
      render: (b, s) => {
        const f = st.fields;
        const modes = st.xray ? h('div', { class: 'seg mode-switch' }, h('button', { class: 'on acc', text: 'Xray JSON' }))
          : h('div', { class: 'seg mode-switch' },
            h('button', { class: st.json ? '' : 'on acc', text: 'Поля', onclick: () => { readBack(b); st.json = false; s.render(); } }),
            h('button', { class: st.json ? 'on acc' : '', text: 'JSON', onclick: () => { readBack(b); st.json = true; s.render(); } }));
        b.appendChild(modes);
        const field = (label, key, attrs, cls) => {
          const inp = h('input', Object.assign({ class: 'field' + (attrs && attrs.mono ? ' mono' : ''), type: 'text', 'data-f': key, value: f[key] == null ? '' : String(f[key]), spellcheck: 'false', autocomplete: 'off' }, attrs || {}));
          inp.removeAttribute('mono');
          return h('div', { class: cls || '' }, h('label', { class: 'lbl', text: label }), inp);
        };
        if (st.json) {
          b.appendChild(h('div', { class: 'grid2' }, field('Имя', 'name', { placeholder: '🇩🇪 Германия' }, 'full'),
            h('div', { class: 'full' }, h('label', { class: 'lbl', text: st.xray ? 'Конфигурация Xray' : 'Конфигурация сервера (JSON)' }),
              h('textarea', { class: 'area code', 'data-f': 'json', spellcheck: 'false', value: f.json || '' }))));
        } else {
          const types = [['VLESS', 'vless'], ['VMess', 'vmess'], ['Trojan', 'trojan'], ['Shadowsocks', 'shadowsocks'], ['Hysteria2', 'hysteria2']];
          b.appendChild(h('div', { class: 'type-chips' }, types.map(([l, val]) => h('button', { class: 'chip' + (f.type === val ? ' on' : ''), 'data-type': val, text: l,
            onclick: () => { readBack(b); f.type = val; s.render(); } }))));
          const t = f.type;
          const g = h('div', { class: 'grid2' });
          g.append(field('Имя', 'name', { placeholder: '🇩🇪 Германия' }, 'full'),
            field('Сервер', 'server', { placeholder: 'server.example.com' }),
            field('Порт', 'port', { type: 'number', placeholder: '443', inputmode: 'numeric' }));
          if (t === 'vless' || t === 'vmess') g.append(field('UUID', 'uuid', { mono: true }, 'full'));
          else g.append(field('Пароль', 'password', null, 'full'));
          if (t === 'vless') g.append(field('Flow', 'flow', { placeholder: 'xtls-rprx-vision' }));
          if (t === 'shadowsocks') g.append(field('Метод шифрования', 'flow', { placeholder: '2022-blake3-aes-128-gcm' }));
          if (t !== 'shadowsocks') {
            const net = h('select', { class: 'sel field', 'data-f': 'network' }, ['tcp', 'ws', 'grpc', 'http', 'httpupgrade'].map((n) => h('option', { value: n, text: n })));
            net.value = f.network || 'tcp';
            const swRow = (title, sub, key) => h('div', { class: 'sw-row full' },
              h('div', { class: 'opt-text' }, h('div', { class: 'opt-title', text: title }), h('div', { class: 'opt-sub', text: sub })),
              h('input', { type: 'checkbox', 'data-f': key, checked: !!f[key], hidden: true }),
              h('button', { class: 'switch', role: 'switch', 'aria-checked': f[key] ? 'true' : 'false', 'aria-label': title,
                onclick: () => { readBack(b); f[key] = !f[key]; s.render(); } }));
            g.append(field('SNI', 'sni', { placeholder: 'www.example.com' }), field('Fingerprint (uTLS)', 'fp', { placeholder: 'chrome' }),
              h('div', null, h('label', { class: 'lbl', text: 'Транспорт' }), net), field('Path / serviceName', 'path', { placeholder: '/' }),
              field('Host', 'host'), h('div'),
              swRow('Reality', 'Нужны public key и short id', 'reality'));
            if (f.reality) g.append(field('Public key', 'pubkey', { mono: true }), field('Short ID', 'shortid', { mono: true }));
            g.append(swRow('Не проверять сертификат', 'Небезопасно - только для самоподписанных', 'insecure'));
          }
          b.appendChild(g);
        }
        errEl = h('p', { class: 'errline', id: 'editorErr', text: st.err });
        b.appendChild(errEl);
      },
      footer: (s) => {
        const save = h('button', { class: 'btn primary', 'data-save': true, onclick: async () => {
          readBack(s.body);
          save.disabled = true;
          const sp = h('span', { class: 'spinner' });
          save.prepend(sp);
          try {
            await call('SaveEditor', st.id, normFields(st.fields), st.json);
            toast(st.id ? 'Сервер сохранён' : 'Сервер добавлен', 'ok');
            closeSheet(s);
          } catch (e) {
            st.err = e.message;
            if (errEl) errEl.textContent = e.message;
          }
          save.disabled = false;
          sp.remove();
        } }, 'Сохранить');
        if (!st.id) return [save];
        return [
          iconBtn('delete', 'Удалить', async () => {
            readBack(s.body);
            if (!(await confirmDialog('Удалить сервер?', st.fields.name || '', 'Удалить', true))) return;
            try { await call('DeleteProfile', st.id); closeSheet(s); toast('Сервер удалён', 'ok'); } catch (e) { toast(e.message, 'error'); }
          }, 'danger'),
          h('button', { class: 'btn', onclick: async () => {
            try { const text = await call('ExportProfile', st.id); await call('CopyText', text); toast('Конфигурация скопирована', 'ok'); } catch (e) { toast(e.message, 'error'); }
          } }, icon('copy'), 'JSON'),
          save,
        ];
      },
    });
    return sheet;
  }
  function normFields(f) {
    const out = {};
    for (const k of ['name', 'type', 'server', 'port', 'uuid', 'password', 'flow', 'sni']) out[k] = f[k] == null ? '' : String(f[k]);
    out.insecure = !!f.insecure;
    out.reality = !!f.reality;
    for (const k of ['pubkey', 'shortid', 'fp', 'network', 'path', 'host', 'json']) out[k] = f[k] == null ? '' : String(f[k]);
    return out;
  }

  // ---------------------------------------------------------------- log

  function openLog() {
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

  // ---------------------------------------------------------------- troubleshooting, announcement

  function openTrouble() {
    const g = activeGroup();
    const sub = g && g.isSub ? g.sub || {} : null;
    const s = view.settings;
    const tun = s.mode !== 'mixed';
    return openSheet({
      id: 'trouble', title: 'Проблемы с подключением?',
      render: (b, sheet) => {
        const row = (ic, t, sub2, fn) => h('button', { class: 'big-row', onclick: () => { closeSheet(sheet); fn(); } },
          h('span', { class: 'lead' }, icon(ic)), h('span', { class: 'grow' }, h('div', { class: 't', text: t }), h('div', { class: 's', text: sub2 })), icon('chev', 'chev'));
        b.appendChild(row('bolt', 'Проверить все серверы', 'Найдём серверы, которые отвечают быстрее всего, и вы сможете переключиться.', () => {
          openServers();
          srv.sort = true;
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
  function openAnnounce() {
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

  // ---------------------------------------------------------------- events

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
      connecting: () => { if (view) { view.connecting = true; view.connectingDetail = ''; renderState(); } },
      'connecting-detail': (d) => { if (view) { view.connectingDetail = String(d || ''); renderState(); } },
      'tun-required': (st) => openTunHelp(st),
      'import-request': onImportRequest,
      'update-progress': (p) => { for (const fn of Array.from(progressListeners)) fn(p); },
    };
    for (const name of EVENTS) {
      onEvent(name, (payload) => {
        try { handlers[name](payload); } catch (e) { console.warn('event ' + name + ': ' + e.message); }
      });
    }
  }

  // ---------------------------------------------------------------- keyboard and input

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
    const root = sheets.length ? sheets[sheets.length - 1].el.querySelector('.sheet') : $('home');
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
  function onKey(e) {
    if (e.defaultPrevented) return;
    const k = e.key;
    const mod = e.ctrlKey || e.metaKey;
    if (k === 'F5' || (mod && (k === 'r' || k === 'R'))) {
      e.preventDefault();
      if (!sheets.length) refreshSubs('');
      return;
    }
    if (mod && ['+', '=', '-', '_', '0'].includes(k)) { e.preventDefault(); stepScale(k); return; }
    if (k === 'Escape') { if (sheets.length) { e.preventDefault(); closeTop(); } return; }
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
    if ((k === ' ' || k === 'Enter') && onPage && !sheets.length) { e.preventDefault(); toggleConnect(); return; }
    if (k === ' ' && t && t.tagName !== 'BUTTON' && t.getAttribute('role') === 'button') { e.preventDefault(); t.click(); return; }
    if (k === 'Enter' && t && t.tagName !== 'BUTTON' && t.hasAttribute('tabindex') && t.tabIndex >= 0) { e.preventDefault(); t.click(); }
  }
  function onPaste(e) {
    const t = e.target;
    if (t && t.closest && t.closest('input, textarea, [contenteditable="true"]')) return;
    if (sheets.length || !view) return;
    e.preventDefault();
    const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    if (text && text.trim()) importText(text.trim()); else importClipboard();
  }
  function onDrop(e) {
    e.preventDefault();
    const dt = e.dataTransfer;
    if (!dt || !view) return;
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
  function onContextMenu(e) {
    const t = e.target;
    if (t && t.closest && t.closest('input, textarea, pre, .toast-msg, .selectable, .kv-v')) return;
    e.preventDefault();
  }

  // ---------------------------------------------------------------- boot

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
      if (!el || sheets.length) return;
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
    setInterval(() => renderLeft(true), 60000);
    if (window.QVMock && api === window.QVMock.api && typeof window.QVMock.demo === 'function') {
      window.QVMock.demo({
        servers: openServers, settings: openSettings, add: openAdd, cabinet: openCabinet, editor: openEditor, about: openAbout,
        update: openUpdate, logs: openLog, trouble: openTrouble, tun: openTunHelp, announce: openAnnounce, panelRule: openPanelRule,
      }, toast, toggleConnect);
    }
    const sp = $('splash');
    sp.classList.add('gone');
    setTimeout(() => sp.remove(), 450);
  }

  // Test hooks: pure display formats, exposed read-only for the UI tests.
  window.QVFormat = Object.freeze({ fmtBytes, fmtRate, fmtDur, plural, fmtAgo, latText, latClass, daysLeft, clip });

  boot();
})();
