// Preview backend: a bridge that answers every call with demonstration data, so that the page can
// be looked at in an ordinary browser. It is never part of the program: the preview server
// (serve.py) and the page tests put it in front of the page's own scripts, where the program's
// shell puts its bridge. Query parameters pick demonstration states (empty, on, edit, tun, mode,
// update, sudo, leftover, lat, sheet, toast, toastKind) so that every screen can be reproduced.
(function () {
  'use strict';

  const q = new URLSearchParams(window.location.search);
  const START = Date.now();
  const SUB_URL = 'https://sub.quorvanta.example/s/7f3c9a2e41d8';
  const FLAGS = ['🇩🇪', '🇳🇱', '🇫🇮', '🇸🇪', '🇺🇸', '🇬🇧', '🇫🇷', '🇵🇱', '🇹🇷', '🇯🇵', '🇰🇿', '🇱🇻', '🇦🇹', '🇨🇭'];
  const COUNTRIES = ['Германия', 'Нидерланды', 'Финляндия', 'Швеция', 'США', 'Великобритания', 'Франция', 'Польша',
    'Турция', 'Япония', 'Казахстан', 'Латвия', 'Австрия', 'Швейцария'];
  // A made-up host under a reserved example domain; letters outside a-z become "x".
  function host(country, i) {
    const two = Array.from(country.toLowerCase()).slice(0, 2).join('');
    return (two + (i + 1) + '.vpn.example.com').replace(/[^a-z0-9.]/g, 'x');
  }

  function makeProfiles() {
    const list = COUNTRIES.map((c, i) => ({
      id: String(i + 1),
      name: FLAGS[i] + ' ' + c,
      flag: FLAGS[i],
      title: c,
      type: i % 4 === 3 ? 'HYSTERIA2' : 'VLESS',
      server: host(c, i),
      port: 443,
      group: SUB_URL,
      latency: 0,
      xray: i % 5 === 0,
      label: i % 4 === 3 ? 'hysteria2 | quic | tls' : i % 5 === 0 ? 'vless | xhttp | reality | json' : 'vless | tcp | reality',
    }));
    list[1].description = 'Быстрый, YouTube без рекламы';
    list.splice(4, 0, {
      id: '50', name: '⬇️ Другие протоколы ⬇️', flag: '', title: '⬇️ Другие протоколы ⬇️', type: 'VLESS',
      server: '0.0.0.0', port: 443, group: SUB_URL, latency: 0, xray: true, label: 'vless | tcp | none | json',
      pointer: true, description: 'Резервные серверы на Hysteria2',
    });
    list.push({
      id: '99', name: 'Домашний сервер', flag: '', title: 'Домашний сервер', type: 'SHADOWSOCKS', server: '192.168.1.10',
      port: 8388, group: 'manual', latency: 0, xray: false, label: 'shadowsocks | tcp | chacha20-ietf-poly1305',
    });
    return list;
  }

  const profiles = makeProfiles();
  const state = {
    running: false,
    connecting: false,
    connectingDetail: '',
    connectedAt: 0,
    selectedId: '1',
    selected: null,
    profiles,
    groups: [
      {
        key: SUB_URL, name: 'Quorvanta Premium', isSub: true, count: profiles.length - 1,
        sub: {
          id: 's1', name: 'Quorvanta Premium', url: SUB_URL, expire: '12.12.2026',
          expireTs: Math.floor(START / 1000) + 55 * 86400, upload: 3.2e9, download: 41.7e9, total: 100 * 1024 ** 3,
          updatedAt: Math.floor(START / 1000) - 7 * 60,
          announce: 'Новые серверы в Японии и Казахстане уже в списке!\nПоддержка: https://chat.quorvanta.example/support',
          supportUrl: 'https://chat.quorvanta.example/support', webPageUrl: 'https://my.quorvanta.example/',
        },
      },
      { key: 'manual', name: 'Мои серверы', isSub: false, count: 1 },
    ],
    activeGroup: SUB_URL,
    settings: {
      mode: 'tun', mixedPort: 2080, bypassLan: true, enableIPv6: false, mtu: 1500, strictRoute: false, stack: 'gvisor',
      allowLan: false, sniff: true, ignoreFakeDns: true, remoteDns: '8.8.8.8', directDns: 'local', logLevel: 'warn',
      systemProxy: false, autoConnect: false, autostart: false, startHidden: false, closeToTray: true, subUpdateHours: 12,
      subTimeoutBypass: true, disableSubAutoUpdate: false, bypassApps: [], bypassDomains: [], ignoreSubRouting: false,
      reduceMotion: false, userAgent: '', uiScale: 0,
    },
    ui: { editUnlocked: false, showEditServer: false },
    tun: { ok: true },
    cabinets: [
      { id: 'meridia', title: 'Meridia - VPN', site: 'https://cabinet.meridia.example', email: '', bound: false },
      { id: 'zelta', title: 'Zelta - VPN', site: 'https://cabinet.zelta.example', email: 'user@zelta.example', bound: true },
    ],
    version: '0.2.0',
    platform: 'linux/amd64',
    os: 'linux',
    hwid: 'install-3f9a1c7e5b2d4086a1e9c3b7d5f20864',
    dataDir: '/home/user/.config/quorvanta',
    elevated: false,
    tray: true,
    viaSudo: false,
    now: START,
  };
  const totals = { up: 0, down: 0 };
  let demoUpdate = null;
  let progress = 0;
  let progressTimer = 0;

  if (q.get('empty') === '1') {
    state.profiles = [];
    state.groups = [];
    state.selectedId = '';
    state.activeGroup = '';
  }
  if (q.get('on') === '1') {
    state.running = true;
    state.connectedAt = START - 754 * 1000;
    totals.up = 52000000;
    totals.down = 812000000;
  }
  if (q.get('edit') === '1') state.ui = { editUnlocked: true, showEditServer: true };
  if (q.get('tun') === '0') {
    state.tun = { ok: false, reason: 'Для режима VPN (TUN) нужно разрешение CAP_NET_ADMIN.', action: 'setcap' };
  }
  if (q.get('mode')) state.settings.mode = q.get('mode');
  if (q.get('update') === '1') {
    demoUpdate = {
      version: '0.2.1', publishedAt: '2026-10-25', changes: ['Ускорено переключение серверов', 'Исправлен системный прокси в KDE'],
      downloadUrl: 'https://quorvanta.example/download/quorvanta_0.2.1_amd64.deb', websiteUrl: 'https://quorvanta.example/',
      package: 'deb', inApp: true,
    };
    state.update = demoUpdate;
  }
  if (q.get('sudo') === '1') state.viaSudo = true;
  if (q.get('leftover') === '1') {
    state.tunLeftover = {
      text: 'Прошлый запуск Quorvanta в режиме VPN завершился аварийно, и его правила маршрутизации остались в системе: пока они есть, интернет недоступен. Запустите Quorvanta с правами root (sudo -E) - при старте правила будут удалены. Или удалите их сами одной командой в терминале:',
      command: "sudo sh -c 'ip rule del pref 9004; ip rule del pref 9005; ip -6 rule del pref 9004; ip -6 rule del pref 9005; ip route flush table 2022; ip -6 route flush table 2022'",
    };
  }
  if (q.get('lat') === '1') {
    state.profiles.forEach((p, i) => { p.latency = i === 4 ? -1 : 35 + ((97 * i) % 520); });
  }

  // Event handlers per name, called in the order of subscription.
  const handlers = new Map();
  function on(name, fn) {
    if (!handlers.has(name)) handlers.set(name, []);
    const list = handlers.get(name);
    list.push(fn);
    return () => {
      const i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    };
  }
  function emit(name, payload) {
    for (const fn of (handlers.get(name) || []).slice()) fn(payload);
  }

  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const rnd = (a, b) => a + Math.floor(Math.random() * (b - a + 1));
  function view() {
    state.now = Date.now();
    state.selected = state.profiles.find((p) => p.id === state.selectedId) || null;
    const v = JSON.parse(JSON.stringify(state));
    if (!state.update) delete v.update;
    return v;
  }
  function recount() {
    for (const g of state.groups) g.count = state.profiles.filter((p) => p.group === g.key).length;
  }
  function statsRecord() {
    return {
      running: state.running, connecting: false, connectedAt: state.connectedAt,
      up: 0, down: 0, upTotal: totals.up, downTotal: totals.down,
    };
  }

  const api = {
    async GetView() { return view(); },
    async GetStats() { return statsRecord(); },
    async Toggle() {
      if (state.running) {
        state.running = false;
        state.connectedAt = 0;
        return view();
      }
      await wait(1300);
      state.running = true;
      state.connectedAt = Date.now();
      totals.up = 0;
      totals.down = 0;
      return view();
    },
    async Select(id) {
      state.selectedId = String(id);
      if (state.running) await wait(800);
      return view();
    },
    async SetActiveGroup(key) { state.activeGroup = String(key); return view(); },
    async TestConnection() { await wait(700); return rnd(40, 159); },
    async RefreshSubs() {
      await wait(1200);
      const g = state.groups.find((x) => x.isSub);
      if (g) g.sub.updatedAt = Math.floor(Date.now() / 1000);
      emit('view', view());
      return { added: 14, skipped: 0 };
    },
    async PingAll(key) {
      const list = state.profiles.filter((p) => !key || p.group === key);
      list.forEach((p, i) => {
        setTimeout(() => {
          p.latency = Math.random() < 0.1 ? -1 : rnd(30, 429);
          emit('latency', { id: p.id, ms: p.latency });
        }, 150 + 90 * i);
      });
    },
    async PingOne(id) {
      await wait(500);
      const ms = rnd(40, 339);
      const p = state.profiles.find((x) => x.id === String(id));
      if (p) p.latency = ms;
      return ms;
    },
    async ImportClipboard() {
      await wait(600);
      throw new Error('буфер пуст - скопируйте ссылку подписки и попробуйте ещё раз');
    },
    async Import() { await wait(900); return { added: 3, skipped: 1 }; },
    async DeleteProfile(id) {
      state.profiles = state.profiles.filter((p) => p.id !== String(id));
      recount();
      emit('view', view());
    },
    async DeleteGroup() {},
    async RenameGroup(key, name) {
      const g = state.groups.find((x) => x.key === key);
      if (g) {
        g.name = String(name);
        if (g.sub) g.sub.name = String(name);
      }
      emit('view', view());
    },
    async CopyText() {},
    async SaveSettings(s) { state.settings = JSON.parse(JSON.stringify(s)); return view(); },
    async SetShowEdit(on) { state.ui.showEditServer = !!on; return view(); },
    async ToggleEditUnlock() {
      state.ui.editUnlocked = !state.ui.editUnlocked;
      state.ui.showEditServer = state.ui.editUnlocked;
      emit('view', view());
      return state.ui.editUnlocked;
    },
    async GetEditor(id) {
      const p = state.profiles.find((x) => x.id === String(id));
      return {
        id: id ? String(id) : '',
        fields: {
          name: p ? p.name : '', type: 'vless', server: p ? p.server : '', port: '443',
          uuid: '6f1c2b9e-3d4a-4e8f-9b7c-1a2d3e4f5a6b', password: '', flow: 'xtls-rprx-vision', sni: 'www.example.com',
          insecure: false, reality: true, pubkey: 'Zx8cT3mQ1vB7nK4pR2sW9yL6hJ5gF0dA3eC8uI1oP4k', shortid: '6ba85179e30d4fc2',
          fp: 'chrome', network: 'tcp', path: '', host: '', json: '{\n  "outbounds": []\n}',
        },
        xray: false,
      };
    },
    async SaveEditor() { await wait(300); },
    async ExportProfile() { return '{}'; },
    async CabinetLogin() { await wait(900); return 1; },
    async CabinetSync() { await wait(900); return 1; },
    async CabinetLogout() {},
    async FixTun() { await wait(800); state.tun = { ok: true }; return false; },
    async ReadLog() {
      return [
        '+0300 2026-12-14 10:21:03 INFO network: updated default interface wlp2s0, index 3',
        '+0300 2026-12-14 10:21:03 INFO inbound/tun[tun-in]: started at quorvanta0',
        '+0300 2026-12-14 10:21:41 WARN dns: exchange failed for www.example.com. IN A: context deadline exceeded',
        '+0300 2026-12-14 10:22:07 ERROR [3181520964 1.2s] connection: open outbound/vless[proxy]: dial tcp 203.0.113.7:443: connect: connection refused',
      ].join('\n');
    },
    async ClearLog() {},
    async OpenDataDir() {},
    async OpenURL(url) { window.open(String(url), '_blank', 'noopener'); },
    async GetAbout() {
      return {
        app: '0.2.0', xray: '26.7.28', pelorix: '1.12.19-varko-1', os: 'Ubuntu 26.04.1 LTS · amd64', device: 'demo-laptop',
        hwid: state.hwid, userAgent: state.settings.userAgent || 'Quorvanta/0.2.0', defaultUa: 'Quorvanta/0.2.0',
      };
    },
    async CheckUpdate() { await wait(500); return demoUpdate ? JSON.parse(JSON.stringify(demoUpdate)) : null; },
    async InstallUpdate() {
      clearInterval(progressTimer);
      progress = 0;
      progressTimer = setInterval(() => {
        progress = Math.min(1, Math.round((progress + 0.1) * 10) / 10);
        emit('update-progress', { stage: 'download', pct: progress, error: '' });
        if (progress >= 1) {
          clearInterval(progressTimer);
          emit('update-progress', { stage: 'install', pct: 1, error: '' });
        }
      }, 200);
    },
  };

  // Traffic of the demonstration connection, one sample a second.
  setInterval(() => {
    const s = statsRecord();
    if (state.running) {
      s.up = rnd(40000, 130000);
      s.down = rnd(400000, 2800000);
      totals.up += rnd(40000, 130000);
      totals.down += rnd(400000, 2800000);
      s.upTotal = totals.up;
      s.downTotal = totals.down;
    }
    emit('stats', s);
  }, 1000);

  // The demonstration's sheet and toast, once the page has booted (it publishes its sheet
  // openers as QVSheets when it is ready).
  const sheet = q.get('sheet');
  const toastText = q.get('toast');
  if (sheet || toastText) {
    const ready = setInterval(() => {
      const open = window.QVSheets;
      if (!open) return;
      clearInterval(ready);
      if (sheet) {
        setTimeout(() => {
          if (sheet === 'editor') open.editor('1');
          else if (sheet === 'tun') {
            open.tun(state.tun.ok ? { ok: false, action: 'setcap', reason: 'Для режима VPN (TUN) нужно разрешение CAP_NET_ADMIN.' } : state.tun);
          } else if (open[sheet]) open[sheet]();
        }, 50);
      }
      if (toastText) setTimeout(() => emit('toast', { kind: q.get('toastKind') || 'ok', text: toastText }), 60);
    }, 25);
  }

  window.quorvanta = Object.freeze(api);
  window.quorvantaEvents = Object.freeze({ on });
})();
