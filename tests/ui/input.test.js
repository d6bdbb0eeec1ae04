// Keyboard, focus, interface scale, paste, drop, coalesced settings saves, the hidden unlock and
// toast timings.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { open, closeBrowser, baseView } = require('./lib/harness');

after(closeBrowser);

const sheet = (id) => '[data-sheet="' + id + '"]';
async function waitCall(page, name, n = 1) {
  await page.waitForFunction(([nm, k]) => window.__calls.filter((c) => c.name === nm).length >= k, [name, n], { timeout: 15000 });
  const calls = await page.calls(name);
  return calls[n - 1].args;
}

test('keyboard shortcuts and focus', async () => {
  const { page, done } = await open({ bridge: { view: baseView() } });
  const rows = [
    { keys: 'Control+Comma', sheet: 'settings' },
    { keys: 'Control+n', sheet: 'add' },
    { keys: 'Control+l', sheet: 'log' },
    { keys: 'Control+f', sheet: 'servers', focus: 'srvSearch' },
    { keys: 'Control+k', sheet: 'servers', focus: 'srvSearch' },
    { keys: 'Meta+Comma', none: true },
    { keys: 'F5', call: ['RefreshSubs', ['']] },
    { keys: 'Control+r', call: ['RefreshSubs', ['']] },
    { keys: 'Space', call: ['Toggle', []] },
    { keys: 'Enter', call: ['Toggle', []] },
  ];
  for (const row of rows) {
    await page.evaluate(() => { document.activeElement && document.activeElement.blur(); });
    await page.clearCalls();
    await page.keyboard.press(row.keys);
    if (row.sheet) {
      await page.waitForSelector(sheet(row.sheet));
      if (row.focus) await page.waitForFunction((id) => document.activeElement && document.activeElement.id === id, row.focus);
      await page.keyboard.press('Escape');
      await page.waitForSelector(sheet(row.sheet), { state: 'detached' });
    }
    if (row.none) { await page.waitForTimeout(100); assert.equal(await page.locator('.sheet-wrap').count(), 0, row.keys); }
    if (row.call) {
      const args = await waitCall(page, row.call[0]);
      assert.deepEqual(args, row.call[1], row.keys);
      await page.waitForTimeout(50);
    }
  }
  // F5 with a sheet open refreshes nothing; Arrow Down in the search field reaches the first row.
  await page.keyboard.press('Control+f');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'srvSearch');
  await page.clearCalls();
  await page.keyboard.press('F5');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'p1');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'p2');
  await page.keyboard.press('Enter');
  assert.deepEqual(await waitCall(page, 'Select'), ['p2']);
  assert.deepEqual(await page.calls('RefreshSubs'), []);
  // Spatial focus on the home screen: from the settings button, right reaches refresh.
  await page.waitForSelector('.sheet-wrap', { state: 'detached' });
  await page.focus('[data-act="settings"]');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), 'refresh');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), 'servers');
  await done();
});

test('interface scale steps', async () => {
  const rows = [[80, '-', 80], [150, '+', 150], [95, '+', 110], [95, '-', 90], [110, '0', 0], [0, '=', 110], [0, '_', 90]];
  const { page, done } = await open({ bridge: { view: baseView() }, clock: true });
  for (const [start, key, want] of rows) {
    const v = baseView();
    v.settings.uiScale = start;
    await page.setView(v);
    await page.clearCalls();
    await page.keyboard.press('Control+' + key);
    await page.clock.runFor(10);
    const args = await waitCall(page, 'SaveSettings');
    assert.equal(args[0].uiScale, want, start + ' ' + key);
    assert.equal(await page.locator('.toast.info .toast-msg').last().innerText(), 'Масштаб интерфейса: ' + (want || 100) + '%');
    await page.clock.runFor(2000);
  }
  await done();
});

test('paste and file drop import', async () => {
  const { page, done } = await open({ bridge: { view: baseView(), responses: { Import: { added: 2, skipped: 0 } } } });
  const paste = (txt, target) => page.evaluate(([t, sel]) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    const el = sel ? document.querySelector(sel) : document.body;
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [txt, target || null]);
  await paste('  vless://one  ');
  assert.deepEqual(await waitCall(page, 'Import'), ['vless://one']);
  await page.waitToast('ok', 'Добавлено: 2 сервера');
  await paste('   ');
  await waitCall(page, 'ImportClipboard');
  // With a sheet open, and inside the search field, nothing is imported.
  await page.clearCalls();
  await page.keyboard.press('Control+f');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'srvSearch');
  await paste('vless://two', '#srvSearch');
  await paste('vless://three');
  await page.waitForTimeout(100);
  assert.deepEqual((await page.calls()).filter((c) => c.name.startsWith('Import')), []);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.sheet-wrap', { state: 'detached' });
  // Drop: a 5 MB file is refused by name, a 1 KB file is imported; then a URI list.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['x'.repeat(5 * 1024 * 1024)], 'big.txt', { type: 'text/plain' }));
    dt.items.add(new File(['vless://small' + ' '.repeat(1000)], 'small.txt', { type: 'text/plain' }));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(await waitCall(page, 'Import'), ['vless://small']);
  await page.waitToast('error', 'big.txt: файл слишком большой');
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/uri-list', 'https://sub.example.com/x\n');
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(await waitCall(page, 'Import', 2), ['https://sub.example.com/x']);
  await done();
});

test('settings changes coalesce into one save', async () => {
  const v = baseView({ settings: Object.assign(baseView().settings, { mode: 'tun' }), tun: { ok: false, reason: 'r' } });
  const { page, done } = await open({ bridge: { view: v } });
  await page.click('[data-act="settings"]');
  await page.clearCalls();
  // Two switches flipped in one event turn go out as one save.
  await page.evaluate(() => {
    document.querySelector('.switch[data-key="enableIPv6"]').click();
    document.querySelector('.switch[data-key="allowLan"]').click();
  });
  const a = await waitCall(page, 'SaveSettings');
  assert.equal(a[0].enableIPv6, true);
  assert.equal(a[0].allowLan, true);
  await page.waitForTimeout(100);
  assert.equal((await page.calls('SaveSettings')).length, 1);
  // Typing into the site list reveals the "ignore subscription routing" switch before saving.
  await page.fill('textarea[data-key="bypassDomains"]', 'x.ru');
  assert.equal(await page.locator('.slide.open .switch[data-key="ignoreSubRouting"]').count(), 1);
  assert.equal((await page.calls('SaveSettings')).length, 1);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.sheet-wrap', { state: 'detached' });
  // "Proxy mode" in the TUN help: one save with both keys, then a toast.
  await page.clearCalls();
  await page.click('#power');
  await page.click(sheet('tun') + ' .btn.ghost');
  const b = await waitCall(page, 'SaveSettings');
  assert.equal(b[0].mode, 'mixed');
  assert.equal(b[0].systemProxy, true);
  await page.waitToast('info', 'Режим прокси: 127.0.0.1:2080');
  assert.equal((await page.calls('SaveSettings')).length, 1);
  await done();
});

test('hidden editor unlock and toast timings (fake clock)', async () => {
  const { page, done } = await open({ bridge: { view: baseView() }, clock: true });
  await page.click('[data-act="settings"]');
  await page.clock.runFor(100);
  await page.click('.opt.click:has-text("О приложении")');
  await page.clock.runFor(100);
  const tap = async (n, gap) => {
    for (let i = 0; i < n; i++) {
      await page.click('#privacy');
      await page.clock.runFor(gap);
    }
  };
  const unlocks = async () => (await page.calls('ToggleEditUnlock')).length;
  const rows = [
    { name: 'six fast taps', n: 6, gap: 100, want: 0 },
    { name: 'seven taps 0.5 s apart', n: 7, gap: 500, want: 0 },
    { name: 'seven taps 0.4 s apart', n: 7, gap: 400, want: 1 },
    { name: 'counting starts again after a toggle', n: 6, gap: 100, want: 1 },
    { name: 'one more makes seven', n: 1, gap: 100, want: 2 },
  ];
  for (const row of rows) {
    if (row.name === 'six fast taps' || row.name === 'seven taps 0.4 s apart') await page.clock.runFor(3000);
    if (row.name === 'seven taps 0.5 s apart') await page.clock.runFor(3000);
    await tap(row.n, row.gap);
    assert.equal(await unlocks(), row.want, row.name);
  }
  assert.equal(await page.locator('.toast.ok .toast-msg').first().innerText(), 'Ух ты! Пасхалко! её нету -_-');
  await page.keyboard.press('Escape');
  await page.clock.runFor(20000);
  await page.keyboard.press('Escape');
  await page.clock.runFor(20000);
  // Toast lifetimes: errors 6.5 s, the rest 3.2 s; at most three stand; a click dismisses.
  const count = () => page.locator('.toast:not(.out)').count();
  await page.fire('toast', { kind: 'error', text: 'e1' });
  await page.fire('toast', { kind: 'info', text: 'i1' });
  await page.clock.runFor(3100);
  assert.equal(await count(), 2);
  await page.clock.runFor(200);
  assert.equal(await count(), 1);
  await page.clock.runFor(3100);
  assert.equal(await count(), 1);
  await page.clock.runFor(200);
  assert.equal(await count(), 0);
  for (const t of ['a', 'b', 'c', 'd']) await page.fire('toast', { kind: 'ok', text: t });
  assert.deepEqual(await page.locator('.toast:not(.out) .toast-msg').allInnerTexts(), ['b', 'c', 'd']);
  await page.locator('.toast:not(.out)').first().click();
  assert.equal(await count(), 2);
  await page.clock.runFor(300);
  await page.fire('toast', { kind: 'ok', text: '' });
  assert.equal(await page.locator('.toast').count(), 2);
  // The latency result goes back to idle 20 s after a test.
  await page.respond('TestConnection', 87);
  await page.click('#latBtn');
  await page.clock.runFor(10);
  assert.equal(await page.locator('#latBtn').innerText(), 'Сервер отвечает · 87 мс');
  await page.clock.runFor(19900);
  assert.equal(await page.locator('#latBtn').innerText(), 'Сервер отвечает · 87 мс');
  await page.clock.runFor(200);
  assert.equal(await page.locator('#latBtn').innerText(), 'Нажмите для проверки соединения');
  await done();
});

test('a late autofocus leaves the field being typed in (fake clock)', async () => {
  const { page, done } = await open({ bridge: { view: baseView() }, clock: true });
  await page.click('[data-act="cabinet"]');
  await page.click('[data-cab="meridia"]');
  // The password field takes focus before the sheet's own focus timer runs.
  await page.focus('#cabPass');
  await page.clock.runFor(100);
  await page.keyboard.type('pw');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cabPass');
  assert.equal(await page.inputValue('#cabPass'), 'pw');
  assert.equal(await page.inputValue('#cabEmail'), '');
  // Untouched, the sheet focuses the email as before.
  await page.click(sheet('cabinet') + ' .link');
  await page.click('[data-cab="meridia"]');
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cabEmail');
  await done();
});
