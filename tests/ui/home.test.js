// Boot, demonstration states, display formats, events and hostile texts on the home screen.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { open, named, closeBrowser, baseView } = require('./lib/harness');

after(closeBrowser);

const text = (page, sel) => page.locator(sel).first().innerText();

test('boot: preview backend, bound bridge, late bridge, no bridge', async () => {
  const rows = [
    {
      name: 'preview backend answers when no bridge is bound',
      opts: {},
      check: async (page) => {
        assert.equal(await text(page, '.grp-name'), 'Quorvanta Premium');
        assert.equal(await text(page, '.srv-title'), 'Германия');
      },
    },
    {
      name: 'bound bridge',
      opts: { bridge: { view: baseView() } },
      check: async (page) => {
        assert.equal(await text(page, '.grp-name'), 'Premium');
        const calls = (await page.calls()).map((c) => c.name);
        assert.deepEqual(calls.slice(0, 2), ['GetView', 'GetStats']);
        for (const ev of ['view', 'stats', 'latency', 'toast', 'connecting', 'connecting-detail', 'tun-required', 'import-request', 'update-progress']) {
          assert.equal(await page.evaluate((n) => window.__handlerCount(n), ev), 1, 'one handler for ' + ev);
        }
      },
    },
    {
      name: 'a bridge that appears after 200 ms is waited for',
      opts: { bridge: { view: baseView(), late: 200 } },
      check: async (page) => assert.equal(await text(page, '.grp-name'), 'Premium'),
    },
    {
      // The page the program ships, without the bridge its shell binds: no demonstration data
      // of its own, only the screen that says the core cannot be reached.
      name: 'no bridge',
      opts: { noBridge: true, noWait: true },
      check: async (page) => {
        await page.waitForFunction(() => document.body.innerText.includes('Не удалось подключиться к ядру Quorvanta'));
        assert.equal((await page.innerText('body')).trim(), 'Не удалось подключиться к ядру Quorvanta');
        assert.equal(await page.locator('.srv-card, .grp-card, .row').count(), 0);
      },
    },
  ];
  for (const row of rows) {
    const { page, done } = await open(row.opts);
    try { await row.check(page); } catch (e) { throw named(row.name, e); }
    await done();
  }
});

test('demonstration states of the preview backend', async () => {
  const rows = [
    { q: 'empty=1', check: async (p) => {
      assert.equal(await text(p, '.empty h2'), 'Добавьте подписку');
      assert.equal(await p.locator('.srv-card, .grp-card').count(), 0);
    } },
    { q: 'on=1', check: async (p) => {
      assert.match(await p.getAttribute('body', 'class'), /st-on/);
      assert.equal(await text(p, '#status'), 'Подключено');
      assert.match(await text(p, '#timer'), /^12:[3-5]\d$/);
      assert.equal(await p.getAttribute('#power', 'aria-label'), 'Отключить');
    } },
    { q: 'update=1', check: async (p) => assert.equal(await text(p, '.pill.update'), 'Доступна версия 0.2.1') },
    { q: 'sudo=1', check: async (p) => assert.match(await text(p, '.banner'), /^Quorvanta запущен через sudo/) },
    { q: 'tun=0', check: async (p) => {
      assert.equal(await text(p, '#modeChip'), 'VPN (TUN) · нужны права');
      await p.click('#power');
      await p.waitForSelector('[data-sheet="tun"]');
      assert.match(await text(p, '[data-sheet="tun"] .sh-body'), /CAP_NET_ADMIN/);
      assert.equal(await p.locator('[data-sheet="tun"] .sh-foot .btn.primary').innerText(), 'Выдать права');
    } },
    { q: 'mode=mixed', check: async (p) => assert.equal(await text(p, '#modeChip'), 'Прокси 127.0.0.1:2080') },
    { q: 'edit=1', check: async (p) => assert.equal(await p.locator('.srv-card [data-act="edit-selected"]').count(), 1) },
    { q: 'lat=1', check: async (p) => {
      assert.equal(await text(p, '.srv-sub .lat-good'), '35 мс');
    } },
    { q: 'toast=Готово&toastKind=error', check: async (p) => {
      assert.equal(await p.waitToast('error'), 'Готово');
    } },
  ];
  const { page, done } = await open({});
  for (const row of rows) {
    try {
      await page.visit(row.q);
      await row.check(page);
    } catch (e) { throw named(row.q, e); }
  }
  await done();
});

test('display formats', async () => {
  const { page, done } = await open({ bridge: { view: baseView() } });
  const now = Math.floor(Date.now() / 1000);
  const rows = [
    ['fmtBytes', [1024], '1.0 KB'], ['fmtBytes', [1023], '1023 B'], ['fmtBytes', [102400], '100 KB'],
    ['fmtBytes', [512], '512 B'], ['fmtBytes', [1572864], '1.5 MB'], ['fmtBytes', [157286400], '150 MB'],
    ['fmtBytes', [-5], '0 B'], ['fmtBytes', ['x'], '0 B'], ['fmtBytes', [2 * 1024 ** 5], '2048 TB'],
    ['fmtRate', [2048], '2.0 KB/s'],
    ['fmtDur', [3660], '1:01:00'], ['fmtDur', [59], '00:59'], ['fmtDur', [754], '12:34'], ['fmtDur', [36000], '10:00:00'],
    ['plural', [11, 'one', 'few', 'many'], 'many'], ['plural', [12, 'one', 'few', 'many'], 'many'],
    ['plural', [14, 'one', 'few', 'many'], 'many'], ['plural', [21, 'one', 'few', 'many'], 'one'],
    ['plural', [22, 'one', 'few', 'many'], 'few'], ['plural', [1, 'one', 'few', 'many'], 'one'],
    ['plural', [5, 'one', 'few', 'many'], 'many'], ['plural', [111, 'one', 'few', 'many'], 'many'],
    ['latText', [120], '120 мс'], ['latText', [-1], 'нет ответа'], ['latText', [0], ''],
    ['latClass', [249], 'lat-good'], ['latClass', [250], 'lat-mid'], ['latClass', [599], 'lat-mid'],
    ['latClass', [600], 'lat-bad'], ['latClass', [-1], 'lat-bad'], ['latClass', [0], ''],
    ['fmtAgo', [0], ''], ['fmtAgo', [now - 30], 'только что'], ['fmtAgo', [now - 5 * 60], '5 минут назад'],
    ['fmtAgo', [now - 3600], '1 час назад'], ['fmtAgo', [now - 2 * 86400], '2 дня назад'], ['fmtAgo', [now - 21 * 60], '21 минуту назад'],
    ['clip', ['a'.repeat(32), 32], 'a'.repeat(32)], ['clip', ['a'.repeat(33), 32], 'a'.repeat(32) + '…'],
  ];
  for (const [fn, args, want] of rows) {
    const got = await page.evaluate(([f, a]) => window.QVFormat[f](...a), [fn, args]);
    assert.equal(got, want, fn + '(' + JSON.stringify(args) + ')');
  }

  // Group card details rendered from a view.
  const day = 86400;
  const t = Math.floor(Date.now() / 1000);
  const cards = [
    { name: 'expired', sub: { expireTs: t - day, expire: '01.01.2026', total: 0 }, details: /^Подписка истекла · до 01\.01\.2026 · 2 сервера$/, danger: 'Подписка истекла' },
    { name: 'three days left', sub: { expireTs: t + 3 * day - 60, expire: '05.06.2026' }, details: /^Осталось 3 дня · до 05\.06\.2026 · 2 сервера$/, warn: 'Осталось 3 дня' },
    { name: 'no limit', sub: { total: 0, upload: 1024, download: 1024 }, bar: '2.0 KB · без лимита' },
    { name: 'no traffic', sub: { total: 0, upload: 0, download: 0 }, noBar: true },
    { name: 'over the limit', sub: { total: 1024, upload: 4096, download: 0 }, bar: '4.0 KB / 1.0 KB', fill: 'danger' },
    { name: 'above 80 %', sub: { total: 1000, upload: 850, download: 0 }, fill: 'warn' },
  ];
  for (const c of cards) {
    const v = baseView();
    Object.assign(v.groups[0].sub, { expireTs: 0, expire: '', upload: 0, download: 0, total: 0 }, c.sub);
    const p = page;
    await page.fire('view', v);
    try {
      if (c.details) assert.match(await text(p, '.grp-details'), c.details);
      if (c.danger) assert.equal(await text(p, '.grp-details .danger'), c.danger);
      if (c.warn) assert.equal(await text(p, '.grp-details .warn'), c.warn);
      if (c.bar) assert.equal(await text(p, '.bar-text'), c.bar);
      if (c.noBar) assert.equal(await p.locator('.bar').count(), 0);
      if (c.fill) {
        assert.match(await p.getAttribute('.bar-fill', 'class'), new RegExp(c.fill));
      }
    } catch (e) { throw named(c.name, e); }
  }

  // Second line of the server card: description, else label, else type, then latency.
  const lines = [
    [{ description: 'Быстрый', label: 'vless | ws | tls', type: 'VLESS', latency: 0 }, 'Быстрый'],
    [{ description: '', label: 'vless | ws | tls', type: 'VLESS', latency: 700 }, 'vless | ws | tls · 700 мс'],
    [{ description: '', label: '', type: 'PROXY', latency: -1 }, 'PROXY · нет ответа'],
  ];
  for (const [over, want] of lines) {
    const v = baseView();
    Object.assign(v.selected, over);
    await page.fire('view', v);
    assert.equal(await text(page, '.srv-sub'), want);
  }
  await done();
});

// Texts from outside in the places of one line, at the window's default size: a short one, one of
// many words and one without a break. A text wider than its place is clipped there with the whole
// text as its tooltip; the two columns keep their widths, nothing runs past the window's edge, and
// a click on the server card still reaches the card.
test('long texts are clipped in their places; the columns keep their widths', async () => {
  const { page, done } = await open({ bridge: { view: baseView() }, width: 1040, height: 640 });
  const texts = {
    short: 'Нет связи',
    words: 'сервер не отвечает: ' + 'соединение разорвано удалённой стороной '.repeat(8).trim(),
    unbroken: 'https://probe.example.com/' + 'x'.repeat(300),
  };
  const withSelected = (over) => {
    const v = baseView();
    Object.assign(v.profiles[0], over);
    v.selected = v.profiles[0];
    return v;
  };
  const places = [
    { name: 'connection test result', sel: '#latBtn span', put: async (t) => {
      await page.respond('TestConnection', { reject: t });
      await page.click('#latBtn');
      await page.waitForFunction((w) => document.querySelector('#latBtn span').textContent === w, t);
    } },
    { name: 'connect detail', sel: '#timer', put: async (t) => {
      await page.fire('connecting', true);
      await page.fire('connecting-detail', t);
    } },
    { name: 'server name', sel: '.srv-title', put: (t) => page.setView(withSelected({ title: t, name: t })) },
    { name: 'server description', sel: '.srv-sub', put: (t) => page.setView(withSelected({ description: t, latency: 0 })) },
    { name: 'group name', sel: '.grp-name', put: (t) => {
      const v = baseView();
      v.groups[0].name = t;
      return page.setView(v);
    } },
  ];
  const measure = () => page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const card = box(document.querySelector('.srv-card'));
    const hit = document.elementFromPoint(card.left + 20, card.top + card.height / 2);
    return {
      left: box(document.getElementById('left')).width,
      right: box(document.getElementById('right')).width,
      pageWidth: document.documentElement.scrollWidth,
      cardHit: !!(hit && hit.closest('.srv-card')),
    };
  });
  const base = await measure();
  assert.ok(base.left > base.right, 'the left column is the wider one');
  for (const place of places) {
    for (const [len, t] of Object.entries(texts)) {
      try {
        await page.setView(baseView());
        await place.put(t);
        const got = await measure();
        assert.ok(Math.abs(got.left - base.left) < 1, 'left column ' + base.left + ' -> ' + got.left);
        assert.ok(Math.abs(got.right - base.right) < 1, 'right column ' + base.right + ' -> ' + got.right);
        assert.ok(got.pageWidth <= 1040, 'the page is ' + got.pageWidth + ' px wide');
        assert.ok(got.cardHit, 'a click on the server card lands elsewhere');
        const el = await page.evaluate(([sel]) => {
          const e = document.querySelector(sel);
          const col = e.closest('#left, #right').getBoundingClientRect();
          const r = e.getBoundingClientRect();
          const tip = e.closest('[title]');
          return { text: e.textContent, clipped: e.scrollWidth > e.clientWidth, inside: r.left >= col.left - 1 && r.right <= col.right + 1, tip: tip ? tip.title : null };
        }, [place.sel]);
        assert.equal(el.text, t);
        assert.ok(el.inside, 'runs out of its column');
        if (el.clipped || len !== 'short') assert.equal(el.tip, t, 'the tooltip');
        if (len === 'short') assert.equal(el.clipped, false);
      } catch (e) { throw named(place.name + ', ' + len, e); }
    }
  }
  // The server list: a row's title and description are clipped with their tooltips, the row's
  // buttons stay inside it, the tab and the sheet's title keep to the sheet.
  for (const [len, t] of Object.entries(texts)) {
    try {
      const v = withSelected({ title: t, name: t, description: t });
      v.groups[0].name = t;
      await page.setView(v);
      await page.click('.srv-card');
      await page.waitForSelector('[data-sheet="servers"] .row');
      const got = await page.evaluate(() => {
        const sheet = document.querySelector('[data-sheet="servers"] .sheet').getBoundingClientRect();
        const row = document.querySelector('.row[data-id="p1"]');
        const r = row.getBoundingClientRect();
        const fit = (e) => { const b = e.getBoundingClientRect(); return b.left >= r.left - 1 && b.right <= r.right + 1; };
        const tipOf = (e) => ({ clipped: e.scrollWidth > e.clientWidth, tip: e.title, text: e.textContent });
        return {
          rowInside: r.left >= sheet.left - 1 && r.right <= sheet.right + 1,
          buttonsInside: Array.from(row.querySelectorAll('button, .lat')).every(fit),
          parts: [tipOf(row.querySelector('.row-title')), tipOf(row.querySelector('.row-sub')), tipOf(document.querySelector('.chip.on span'))],
          chipInside: document.querySelector('.chip.on').getBoundingClientRect().right <= sheet.right + 1,
        };
      });
      assert.ok(got.rowInside && got.buttonsInside && got.chipInside, JSON.stringify(got));
      for (const part of got.parts) {
        assert.equal(part.text, t);
        if (part.clipped) assert.equal(part.tip, t);
      }
      if (len === 'unbroken') assert.ok(got.parts.every((x) => x.clipped), 'an unbroken text is clipped');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.sheet-wrap', { state: 'detached' });
    } catch (e) { throw named('server list, ' + len, e); }
  }
  await page.setView(baseView());
  await done();
});

// Routing left by a killed "tun" run: the banner shows the one command that removes it, whole
// (wrapped inside the column), and copies exactly that command.
test('the routing banner shows one command and copies it', async () => {
  const command = "sudo sh -c 'ip rule del pref 9004; ip rule del pref 9005; ip -6 rule del pref 9004; ip route flush table 2022; ip -6 route flush table 2022'";
  const v = baseView({ tunLeftover: { text: 'Правила остались.', command } });
  const { page, done } = await open({ bridge: { view: v }, width: 1040, height: 640 });
  const banner = page.locator('.banner');
  assert.equal(await banner.locator('pre').innerText(), command);
  const fits = await page.$eval('.banner pre', (e) => e.scrollWidth <= e.clientWidth && e.getBoundingClientRect().right <= document.getElementById('left').getBoundingClientRect().right + 1);
  assert.ok(fits, 'the command runs out of the column');
  await banner.locator('button').click();
  await page.waitToast('ok', 'Команда скопирована');
  assert.deepEqual((await page.calls('CopyText')).map((c) => c.args), [[command]]);
  await done();
});

test('events from the program', async () => {
  const { page, done } = await open({ bridge: { view: baseView() } });
  const rows = [
    { name: 'view', run: async () => {
      const v = baseView({ selectedId: 'p2' });
      v.selected = v.profiles[1];
      await page.fire('view', v);
      assert.equal(await text(page, '.srv-title'), 'Нидерланды');
    } },
    { name: 'stats', run: async () => {
      await page.fire('stats', { running: true, connecting: false, connectedAt: Date.now() - 65000, up: 1572864, down: 2048, upTotal: 5000, downTotal: 0 });
      assert.equal(await text(page, '#upRate'), '1.5 MB/s');
      assert.equal(await text(page, '#downRate'), '2.0 KB/s');
      assert.equal(await text(page, '#session'), 'За сессию: ↑ 4.9 KB · ↓ 0 B');
      assert.equal(await text(page, '#status'), 'Подключено');
      assert.match(await text(page, '#timer'), /^01:(0[5-9]|1\d)$/);
      await page.fire('stats', { running: false, connecting: false, connectedAt: 0, up: 0, down: 0, upTotal: 5000, downTotal: 0 });
      assert.equal(await text(page, '#status'), 'Не подключено');
      assert.equal(await page.locator('#session').innerText(), '');
      assert.equal(await page.locator('#timer').innerText(), '');
    } },
    { name: 'latency', run: async () => {
      await page.click('.srv-card');
      await page.waitForSelector('[data-sheet="servers"]');
      await page.fire('latency', { id: 'p2', ms: 700 });
      const cell = page.locator('[data-lat="p2"]');
      assert.equal(await cell.innerText(), '700 мс');
      assert.match(await cell.getAttribute('class'), /lat-bad/);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-sheet="servers"]', { state: 'detached' });
    } },
    { name: 'toast', run: async () => {
      await page.fire('toast', { kind: 'error', text: 'Автоподключение не удалось' });
      await page.waitToast('error', 'Автоподключение не удалось');
    } },
    { name: 'connecting', run: async () => {
      await page.fire('connecting', true);
      assert.equal(await text(page, '#status'), 'Подключение…');
      assert.match(await page.getAttribute('body', 'class'), /st-busy/);
      assert.equal(await page.locator('#timer').innerText(), '');
      // The connect's detail shows under the state as text, step after step.
      await page.fire('connecting-detail', 'Tor: 10% · Finishing handshake');
      assert.equal(await text(page, '#timer'), 'Tor: 10% · Finishing handshake');
      await page.fire('connecting-detail', '<img src=x onerror=alert(1)>Tor: 45%');
      assert.equal(await text(page, '#timer'), '<img src=x onerror=alert(1)>Tor: 45%');
      assert.equal(await page.locator('#timer img').count(), 0);
      // A view built during the connect carries the detail too.
      await page.fire('view', baseView({ connecting: true, connectingDetail: 'Tor: 80% · Connecting to a relay' }));
      assert.equal(await text(page, '#timer'), 'Tor: 80% · Connecting to a relay');
      // The connect's end clears it; a new connect starts without the old one.
      await page.fire('view', baseView());
      assert.equal(await text(page, '#status'), 'Не подключено');
      assert.equal(await page.locator('#timer').innerText(), '');
      await page.fire('connecting', true);
      assert.equal(await page.locator('#timer').innerText(), '');
      await page.fire('view', baseView());
    } },
    { name: 'tun-required', run: async () => {
      const st = { ok: false, reason: 'Нужны права root' };
      await page.fire('tun-required', st);
      await page.fire('tun-required', st);
      assert.equal(await page.locator('[data-sheet="tun"]').count(), 1);
      assert.equal(await text(page, '[data-sheet="tun"] .sh-body p'), 'Нужны права root');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-sheet="tun"]', { state: 'detached' });
    } },
    { name: 'import-request', run: async () => {
      const url = 'https://sub.example.com/' + 'x'.repeat(76);
      assert.equal(url.length, 100);
      await page.clearCalls();
      await page.fire('import-request', { url, host: 'sub.example.com' });
      await page.waitForSelector('[data-sheet="confirm"]');
      assert.equal(await text(page, '[data-sheet="confirm"] .sh-title'), 'Добавить подписку?');
      assert.equal(await text(page, '[data-sheet="confirm"] .sh-body p'),
        'Подписка с сайта sub.example.com будет добавлена в Quorvanta.\n\n' + url.slice(0, 67) + '…');
      await page.click('[data-sheet="confirm"] .btn.primary');
      await page.waitForFunction(() => window.__calls.some((c) => c.name === 'Import'));
      assert.deepEqual((await page.calls('Import'))[0].args, [url]);
    } },
  ];
  for (const row of rows) {
    try { await row.run(); } catch (e) { throw named(row.name, e); }
  }
  await done();
});

test('hostile server name, group name and announcement render as text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const v = baseView();
  v.profiles[0].name = evil;
  v.profiles[0].title = evil;
  v.profiles[0].description = '<b>desc</b>';
  v.selected = v.profiles[0];
  v.groups[0].name = '<script>window.__pwned=2</script>';
  v.groups[0].sub.announce = 'Привет <svg onload="window.__pwned=3">\nСайт: https://ok.example.com/path). Конец';
  const { page, done } = await open({ bridge: { view: v } });
  assert.equal(await text(page, '.srv-title'), evil);
  assert.equal(await text(page, '.srv-sub'), '<b>desc</b> · 120 мс');
  assert.equal(await text(page, '.grp-name'), '<script>window.__pwned=2</script>');
  assert.match(await text(page, '.ann p'), /^Привет <svg onload/);
  await page.click('.ann');
  await page.waitForSelector('[data-sheet="announce"]');
  assert.equal(await text(page, '[data-sheet="announce"] .sh-title'), '<script>window.__pwned=2</script>');
  const link = page.locator('[data-sheet="announce"] a');
  assert.equal(await link.count(), 1);
  assert.equal(await link.innerText(), 'https://ok.example.com/path');
  await link.click();
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'OpenURL'));
  assert.deepEqual((await page.calls('OpenURL'))[0].args, ['https://ok.example.com/path']);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-sheet="announce"]', { state: 'detached' });
  await page.click('.srv-card');
  await page.waitForSelector('[data-sheet="servers"] .row');
  assert.equal(await page.locator('[data-sheet="servers"] .row-title').first().innerText(), evil);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img:not(.hero img):not(#splash img)').length), 0);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#left b, #sheets b').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await done();
});

test('a group card rebuilt with an unchanged traffic bar draws it in place', async () => {
  const { page, done } = await open({ bridge: { view: baseView() }, clock: true });
  // The first bar grows into place; the same value sent again is drawn at once (no transition
  // left to run), and a new value grows again.
  const transform = () => page.evaluate(() => document.querySelector('.bar-fill').style.transform);
  await page.clock.runFor(100);
  assert.equal(await transform(), 'scaleX(0.4)');
  await page.fire('view', baseView({ selectedId: 'p2' }));
  assert.equal(await transform(), 'scaleX(0.4)', 'same value, set before the first frame');
  const v = baseView();
  v.groups[0].sub.upload = 0;
  await page.fire('view', v);
  assert.equal(await transform(), '', 'a new value waits for a frame to grow');
  await page.clock.runFor(100);
  assert.equal(await transform(), 'scaleX(0.3)');
  await done();
});
