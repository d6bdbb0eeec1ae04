// Shared test harness: Debian's Chromium driven by playwright-core, the page served from
// app/frontend/ through request interception on a fake origin. Any request to another origin,
// any console error and any page error fail the scenario.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const ORIGIN = 'https://app.quorvanta.local';
const ROOT = path.resolve(__dirname, '../../../app/frontend');
const REPO = path.resolve(__dirname, '../../..');
const ARTIFACTS = path.join(REPO, 'build', 'ui-artifacts');
const CHROMIUM = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const FAKE_BRIDGE = fs.readFileSync(path.join(__dirname, 'fake-bridge.js'), 'utf8');
// The preview backend: a bridge with demonstration data, put in front of the page's scripts as the
// program's shell puts its own.
const PREVIEW = fs.readFileSync(path.join(ROOT, 'preview', 'mock.js'), 'utf8');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png', '.ttf': 'font/ttf', '.woff2': 'font/woff2', '.md': 'text/markdown; charset=utf-8',
};

let browserPromise = null;
function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  }
  return browserPromise;
}
async function closeBrowser() {
  if (browserPromise) {
    const b = await browserPromise;
    browserPromise = null;
    await b.close();
  }
}

// Opens the page. opts: query (string after '?'), bridge (config object for the fake bridge;
// without it the preview backend answers), noBridge (neither: the page as the program would
// show it without its bridge), width, height, clock (true installs Playwright's fake clock before
// the page loads), reducedMotion.
async function open(opts = {}) {
  const b = await browser();
  const context = await b.newContext({
    viewport: { width: opts.width || 1280, height: opts.height || 760 },
    deviceScaleFactor: 1,
    reducedMotion: opts.reducedMotion === false ? 'no-preference' : 'reduce',
    locale: 'ru-RU',
    timezoneId: 'UTC',
  });
  const errors = [];
  const foreign = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      foreign.push(route.request().url());
      return route.abort('blockedbyclient');
    }
    let rel = decodeURIComponent(url.pathname);
    if (rel.endsWith('/')) rel += 'index.html';
    const file = path.join(ROOT, path.normalize(rel));
    if (!file.startsWith(ROOT + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      return route.fulfill({ status: 404, body: 'not found' });
    }
    return route.fulfill({
      status: 200,
      headers: { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' },
      body: fs.readFileSync(file),
    });
  });
  // A fake clock stands still from the start: the page's time moves only when the test (or
  // settle below) says so, however busy the machine is.
  if (opts.clock) {
    const start = opts.clockTime || new Date('2026-06-01T12:00:00Z');
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start);
  }
  if (opts.bridge) {
    await context.addInitScript({ content: 'window.__fakeConfig = ' + JSON.stringify(opts.bridge) + ';\n' + FAKE_BRIDGE });
  } else if (!opts.noBridge) {
    await context.addInitScript({ content: PREVIEW });
  }
  // Every toast is recorded as it appears, so that a test can check one that a busy machine let
  // time out and leave before the test looked.
  await context.addInitScript({ content: `
    window.__toastLog = [];
    document.addEventListener('DOMContentLoaded', () => {
      const box = document.getElementById('toasts');
      if (!box) return;
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) {
            if (!n.classList || !n.classList.contains('toast')) continue;
            const kind = ['ok', 'error', 'info', 'busy'].find((k) => n.classList.contains(k)) || '';
            const msg = n.querySelector('.toast-msg');
            window.__toastLog.push({ kind, text: msg ? msg.textContent : '' });
          }
        }
      }).observe(box, { childList: true });
    });` });
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  // The view is the page's own state; tests read it through the DOM only, plus these helpers.
  page.calls = async (name) => page.evaluate((n) => (window.__calls || []).filter((c) => !n || c.name === n), name || null);
  page.clearCalls = async () => page.evaluate(() => { if (window.__calls) window.__calls.length = 0; });
  page.fire = async (name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
  // Makes v the fake bridge's state from now on and sends it as a "view" event.
  page.setView = async (v) => page.evaluate((x) => { window.__fakeConfig.view = x; window.__emit('view', x); }, v);
  // Waits for a toast of this kind (and text, if given) since the page loaded or the last
  // clearToasts, and returns the text of the latest such toast.
  // A time-out says what the page did show and which bridge calls it made.
  page.waitToast = async (kind, want) => {
    try {
      await page.waitForFunction(([k, w]) => window.__toastLog.some((t) => t.kind === k && (w === null || t.text === w)),
        [kind, want === undefined ? null : want]);
    } catch (e) {
      const seen = await page.evaluate(() => ({ toasts: window.__toastLog, calls: (window.__calls || []).map((c) => c.name) }))
        .catch((err) => 'page unreadable: ' + err.message);
      throw named('no ' + kind + ' toast; the page showed ' + JSON.stringify(seen), e);
    }
    return page.evaluate((k) => window.__toastLog.filter((t) => t.kind === k).pop().text, kind);
  };
  page.clearToasts = async () => page.evaluate(() => { window.__toastLog.length = 0; });
  page.respond = async (name, response) => page.evaluate(([n, r]) => { window.__fakeConfig.responses[n] = r; }, [name, response]);
  const url = ORIGIN + '/index.html' + (opts.query ? '?' + opts.query : '');
  // Waits for the splash to leave a page just loaded; with a fake clock, first runs the page's
  // timers past its exit (450 ms after boot).
  const settle = async () => {
    if (opts.clock) await page.clock.runFor(600);
    await page.waitForSelector('#splash', { state: 'detached', timeout: 10000 });
  };
  await page.goto(url);
  if (!opts.noWait) await settle();
  // Starts the next scenario on the same page: checks the previous one left no error, then
  // reloads the page with a new fake-bridge configuration (cheaper than a new page).
  page.restart = async (bridge) => {
    assert.deepEqual(foreign, [], 'requests to other origins');
    assert.deepEqual(errors, [], 'console or page errors');
    await page.evaluate((c) => window.sessionStorage.setItem('qvFake', JSON.stringify(c)), bridge);
    await page.goto(url);
    await settle();
  };
  // The same for the preview backend: checks, then loads the page with other query parameters.
  page.visit = async (query) => {
    assert.deepEqual(foreign, [], 'requests to other origins');
    assert.deepEqual(errors, [], 'console or page errors');
    await page.goto(ORIGIN + '/index.html' + (query ? '?' + query : ''));
    await settle();
  };
  const done = async () => {
    try {
      assert.deepEqual(foreign, [], 'requests to other origins');
      assert.deepEqual(errors, [], 'console or page errors');
    } finally {
      await context.close();
    }
  };
  return { page, context, errors, foreign, done };
}

// Prefixes an error's message and stack (the test runner prints the stack) with what failed.
function named(what, e) {
  const head = what + ': ';
  e.message = head + e.message;
  if (typeof e.stack === 'string') e.stack = head + e.stack;
  return e;
}

async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

// A fake bridge configuration with a believable view; pieces can be overridden per scenario.
function baseView(over = {}) {
  const SUB = 'https://sub.example.com/s/abc';
  const profiles = [
    { id: 'p1', name: '🇩🇪 Германия', flag: '🇩🇪', title: 'Германия', type: 'VLESS', server: 'de.example.com', port: 443, group: SUB, latency: 120, xray: false, label: 'vless | tcp | reality' },
    { id: 'p2', name: '🇳🇱 Нидерланды', flag: '🇳🇱', title: 'Нидерланды', type: 'VLESS', server: 'nl.example.com', port: 443, group: SUB, latency: 0, xray: false, label: 'vless | ws | tls', description: 'Быстрый' },
    { id: 'p3', name: 'Home', flag: '', title: 'Home', type: 'SHADOWSOCKS', server: '10.0.0.2', port: 8388, group: 'manual', latency: 0, xray: false, label: 'shadowsocks | tcp | none' },
  ];
  const v = {
    running: false, connecting: false, connectingDetail: '', connectedAt: 0, selectedId: 'p1', selected: profiles[0], profiles,
    groups: [
      { key: SUB, name: 'Premium', isSub: true, count: 2, sub: { id: 's1', name: 'Premium', url: SUB, expire: '01.07.2026', expireTs: Math.floor(Date.parse('2026-07-01T00:00:00Z') / 1000), upload: 1073741824, download: 3221225472, total: 10737418240, updatedAt: 0, announce: '', supportUrl: 'https://support.example.com', webPageUrl: '' } },
      { key: 'manual', name: 'Мои серверы', isSub: false, count: 1 },
    ],
    activeGroup: SUB,
    settings: {
      mode: 'mixed', mixedPort: 2080, bypassLan: true, enableIPv6: false, mtu: 1500, strictRoute: false, stack: 'gvisor', allowLan: false,
      sniff: true, ignoreFakeDns: true, remoteDns: '8.8.8.8', directDns: '77.88.8.8', logLevel: 'warn', systemProxy: false,
      autoConnect: false, autostart: false, startHidden: false, closeToTray: true, subUpdateHours: 12, subTimeoutBypass: true,
      disableSubAutoUpdate: false, bypassApps: [], bypassDomains: [], ignoreSubRouting: false, reduceMotion: false, userAgent: '', uiScale: 0,
    },
    ui: { editUnlocked: false, showEditServer: false },
    tun: { ok: false, reason: 'Для VPN на macOS запустите Quorvanta из Terminal: sudo -H /Applications/Quorvanta.app/Contents/MacOS/quorvanta' },
    cabinets: [
      { id: 'meridia', title: 'Meridia - VPN', site: 'https://meridia.example.com', email: '', bound: false },
      { id: 'zelta', title: 'Zelta - VPN', site: 'https://zelta.example.com', email: 'me@example.com', bound: true },
    ],
    version: '0.2.3', platform: 'darwin/arm64', os: 'darwin', hwid: 'hw-1', dataDir: '/Users/me/Library/Application Support/Quorvanta',
    elevated: false, tray: false, viaSudo: false, now: 0,
  };
  return Object.assign(v, over);
}

module.exports = { open, named, shot, closeBrowser, baseView, ORIGIN, ARTIFACTS };
