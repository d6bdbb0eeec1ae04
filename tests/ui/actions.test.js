// Every page action makes the expected bridge call; rejected calls show their text; keyboard,
// focus, paste, drop, coalesced settings saves, the hidden unlock and toast timings.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { open, closeBrowser, baseView } = require('./lib/harness');

after(closeBrowser);

const SUB = 'https://sub.example.com/s/abc';
const sheet = (id) => '[data-sheet="' + id + '"]';
async function waitCall(page, name, n = 1) {
  await page.waitForFunction(([nm, k]) => window.__calls.filter((c) => c.name === nm).length >= k, [name, n], { timeout: 15000 });
  const calls = await page.calls(name);
  return calls[n - 1].args;
}
async function openServers(page) {
  await page.click('.srv-card');
  await page.waitForSelector(sheet('servers') + ' .row');
}

test('each page action calls the bridge with the expected arguments', async () => {
  const edit = baseView({ ui: { editUnlocked: true, showEditServer: true } });
  const rows = [
    { name: 'power control', call: 'Toggle', args: [], run: (p) => p.click('#power') },
    { name: 'latency button', call: 'TestConnection', args: [], run: (p) => p.click('#latBtn') },
    { name: 'refresh all', call: 'RefreshSubs', args: [''], run: (p) => p.click('#refreshBtn') },
    { name: 'refresh group card', call: 'RefreshSubs', args: [SUB], run: (p) => p.click('.grp-card [data-act="refresh-group"]') },
    { name: 'support link', call: 'OpenURL', args: ['https://support.example.com'], run: (p) => p.click('.grp-card [data-act="open-url"]') },
    { name: 'paste button of the empty card', call: 'ImportClipboard', args: [], view: baseView({ profiles: [], groups: [], selected: null, selectedId: '' }),
      run: (p) => p.click('[data-act="paste"]') },
    { name: 'choose a row', call: 'Select', args: ['p2'], run: async (p) => { await openServers(p); await p.click('.row[data-id="p2"]'); } },
    { name: 'choose a group chip', call: 'SetActiveGroup', args: ['manual'], run: async (p) => { await openServers(p); await p.click('.chip[data-key="manual"]'); } },
    { name: 'bolt of a row', call: 'PingOne', args: ['p2'], run: async (p) => { await openServers(p); await p.click('.row[data-id="p2"] [title="Проверить задержку"]'); } },
    { name: 'test all', call: 'PingAll', args: [SUB], run: async (p) => { await openServers(p); await p.click('[data-tool="ping-all"]'); } },
    { name: 'delete a manual server', call: 'DeleteProfile', args: ['p3'], run: async (p) => {
      await openServers(p); await p.click('.chip[data-key="manual"]');
      await p.click('.row[data-id="p3"] [title="Удалить"]'); await p.click(sheet('confirm') + ' .btn.danger');
    } },
    { name: 'delete a group', call: 'DeleteGroup', args: [SUB], run: async (p) => {
      await openServers(p); await p.click('.grpline .mini.danger');
      assert.equal(await p.locator(sheet('confirm') + ' .sh-body').innerText(), 'Будут удалены подписку «Premium» и все её серверы.');
      await p.click(sheet('confirm') + ' .btn.danger');
    } },
    { name: 'rename a group', call: 'RenameGroup', args: [SUB, 'Новое имя'], run: async (p) => {
      await openServers(p); await p.click('.grpline .mini:has-text("Переименовать")');
      await p.fill(sheet('prompt') + ' input', '  Новое имя '); await p.keyboard.press('Enter');
    } },
    { name: 'copy a subscription link', call: 'CopyText', args: [SUB], run: async (p) => { await openServers(p); await p.click('.grpline .mini:has-text("Ссылка")'); } },
    { name: 'settings switch', call: 'SaveSettings', check: (a) => assert.equal(a[0].enableIPv6, true),
      run: async (p) => { await p.click('[data-act="settings"]'); await p.click('.switch[data-key="enableIPv6"]'); } },
    { name: 'settings number field', call: 'SaveSettings', check: (a) => assert.equal(a[0].mixedPort, 0),
      run: async (p) => { await p.click('[data-act="settings"]'); await p.fill('input[data-key="mixedPort"]', ''); await p.keyboard.press('Enter'); } },
    { name: 'settings list field', call: 'SaveSettings', check: (a) => assert.deepEqual(a[0].bypassDomains, ['a.ru', 'b.ru', 'c.ru']),
      run: async (p) => { await p.click('[data-act="settings"]'); await p.fill('textarea[data-key="bypassDomains"]', 'a.ru, b.ru;\n\nc.ru'); await p.click(sheet('settings') + ' .sh-title'); } },
    { name: 'data folder', call: 'OpenDataDir', args: [], run: async (p) => { await p.click('[data-act="settings"]'); await p.click('.opt.click:has-text("Папка данных")'); } },
    { name: 'import a link', call: 'Import', args: ['vless://abc'], run: async (p) => { await p.click('[data-act="add"]'); await p.fill('#addText', '  vless://abc \n'); await p.click(sheet('add') + ' .btn.primary'); } },
    { name: 'open the editor', call: 'GetEditor', args: ['p1'], view: edit, run: (p) => p.click('[data-act="edit-selected"]') },
    { name: 'save the editor', call: 'SaveEditor', view: edit,
      responses: { GetEditor: { id: 'p1', xray: false, fields: { name: 'DE', type: 'vless', server: 'a', port: '443', network: 'tcp', json: '' } } },
      check: (a) => { assert.equal(a[0], 'p1'); assert.equal(a[1].name, 'DE 2'); assert.equal(a[1].port, '8443'); assert.equal(a[2], false); },
      run: async (p) => {
        await p.click('[data-act="edit-selected"]'); await p.waitForSelector(sheet('editor'));
        await p.fill('[data-f="name"]', 'DE 2'); await p.fill('[data-f="port"]', '8443'); await p.click('[data-save]');
      } },
    { name: 'export from the editor', call: 'CopyText', args: ['{"a":1}'], view: edit, responses: { GetEditor: { id: 'p1', xray: false, fields: { type: 'vless' } }, ExportProfile: '{"a":1}' },
      run: async (p) => { await p.click('[data-act="edit-selected"]'); await p.click(sheet('editor') + ' .sh-foot .btn:has-text("JSON")'); } },
    { name: 'cabinet login', call: 'CabinetLogin', args: ['meridia', 'me@example.com', ' pw '], run: async (p) => {
      await p.click('[data-act="cabinet"]'); await p.click('[data-cab="meridia"]');
      await p.fill('#cabEmail', ' me@example.com '); await p.fill('#cabPass', ' pw '); await p.press('#cabPass', 'Enter');
    } },
    { name: 'cabinet sync', call: 'CabinetSync', args: ['zelta'], run: async (p) => {
      await p.click('[data-act="cabinet"]'); await p.click('[data-cab="zelta"]'); await p.click(sheet('cabinet') + ' .btn.primary');
    } },
    { name: 'cabinet logout', call: 'CabinetLogout', args: ['zelta'], run: async (p) => {
      await p.click('[data-act="cabinet"]'); await p.click('[data-cab="zelta"]'); await p.click(sheet('cabinet') + ' .btn.ghost');
      await p.click(sheet('confirm') + ' .btn.primary');
    } },
    { name: 'about asks for its record', call: 'GetAbout', args: [], run: async (p) => { await p.click('[data-act="settings"]'); await p.click('.opt.click:has-text("О приложении")'); } },
    { name: 'check for updates', call: 'CheckUpdate', args: [], run: async (p) => {
      await p.click('[data-act="settings"]'); await p.click('.opt.click:has-text("О приложении")'); await p.click('[data-act-about="check-update"]');
    } },
    { name: 'log sheet reads 800 lines', call: 'ReadLog', args: [800], run: (p) => p.keyboard.press('Control+l') },
    { name: 'log sheet clears', call: 'ClearLog', args: [], run: async (p) => { await p.keyboard.press('Control+l'); await p.click(sheet('log') + ' [title="Очистить"]'); } },
    { name: 'grant rights from the TUN help', call: 'FixTun', args: [], view: baseView({ settings: Object.assign(baseView().settings, { mode: 'tun' }), tun: { ok: false, reason: 'r', action: 'setcap' } }),
      run: async (p) => { await p.click('#power'); await p.click(sheet('tun') + ' .btn.primary'); } },
    { name: 'show-edit switch', call: 'SetShowEdit', args: [true], view: baseView({ ui: { editUnlocked: true, showEditServer: false } }),
      run: async (p) => { await p.click('[data-act="settings"]'); await p.click('.switch[data-key="showEditServer"]'); } },
    { name: 'install from the update sheet', call: 'InstallUpdate', args: [],
      view: baseView({ update: { version: '0.2.4', publishedAt: '', changes: ['x'], downloadUrl: 'https://d.example.com/q.dmg', websiteUrl: '', package: 'macos-arm64', inApp: true } }),
      run: async (p) => { await p.click('.pill.update'); await p.click(sheet('update') + ' .btn.primary'); } },
    { name: 'update through the browser', call: 'OpenURL', args: ['https://d.example.com/q.dmg'],
      view: baseView({ update: { version: '0.2.4', publishedAt: '', changes: [], downloadUrl: 'https://d.example.com/q.dmg', websiteUrl: 'https://w.example.com', package: 'macos-arm64', inApp: false } }),
      run: async (p) => { await p.click('.pill.update'); assert.equal(await p.locator(sheet('update') + ' .btn.primary').count(), 0); await p.click(sheet('update') + ' .btn.ghost'); } },
  ];
  for (const row of rows) {
    const { page, done } = await open({ bridge: { view: row.view || baseView(), responses: row.responses || {} } });
    try {
      await page.clearCalls();
      await row.run(page);
      const args = await waitCall(page, row.call);
      if (row.args) assert.deepEqual(args, row.args);
      if (row.check) row.check(args);
    } catch (e) { e.message = row.name + ': ' + e.message; throw e; }
    await done();
  }
});

test('rejected calls show their text', async () => {
  const edit = baseView({ ui: { editUnlocked: true, showEditServer: true } });
  const rows = [
    { name: 'Toggle', run: (p) => p.click('#power'), toast: 'ошибка подключения', shake: true },
    { name: 'TestConnection', run: (p) => p.click('#latBtn'), where: '#latBtn', want: 'сервер не отвечает' },
    { name: 'RefreshSubs', run: (p) => p.click('#refreshBtn'), toast: 'Не удалось обновить подписку:\nнет сети', text: 'нет сети' },
    { name: 'ImportClipboard', view: baseView({ profiles: [], groups: [], selected: null }), run: (p) => p.click('[data-act="paste"]'), toast: 'буфер пуст' },
    { name: 'Import', run: async (p) => { await p.click('[data-act="add"]'); await p.fill('#addText', 'x'); await p.click(sheet('add') + ' .btn.primary'); },
      toast: 'не распознано', stays: 'add' },
    { name: 'Select', run: async (p) => { await openServers(p); await p.click('.row[data-id="p2"]'); }, toast: 'профиль не найден' },
    { name: 'SaveSettings', run: async (p) => { await p.click('[data-act="settings"]'); await p.click('.switch[data-key="enableIPv6"]'); },
      toast: 'не сохранено', after: async (p) => {
        await waitCall(p, 'GetView', 1);
        await p.waitForFunction(() => document.querySelector('.switch[data-key="enableIPv6"]').getAttribute('aria-checked') === 'false');
      } },
    { name: 'SaveEditor', view: edit, responses: { GetEditor: { id: 'p1', xray: false, fields: { type: 'vless' } } },
      run: async (p) => { await p.click('[data-act="edit-selected"]'); await p.click('[data-save]'); }, where: '#editorErr', want: 'JSON: unexpected end\nline 2', stays: 'editor' },
    { name: 'GetEditor', view: edit, run: (p) => p.click('[data-act="edit-selected"]'), toast: 'сервер QRVN выдаётся подпиской и не редактируется', noSheet: 'editor' },
    { name: 'CheckUpdate', run: async (p) => { await p.click('[data-act="settings"]'); await p.click('.opt.click:has-text("О приложении")'); await p.click('[data-act-about="check-update"]'); },
      toast: 'Не удалось проверить обновления: нет сети', text: 'нет сети' },
    { name: 'OpenURL', run: (p) => p.click('.grp-card [data-act="open-url"]'), toast: 'Не удалось открыть ссылку: некорректная ссылка', text: 'некорректная ссылка' },
    { name: 'InstallUpdate', view: baseView({ update: { version: '0.2.4', changes: [], downloadUrl: 'https://d.example.com', package: 'x', inApp: true } }),
      run: async (p) => { await p.click('.pill.update'); await p.click(sheet('update') + ' .btn.primary'); }, where: sheet('update') + ' .errline', want: 'обновите через браузер' },
    { name: 'CabinetLogin', run: async (p) => { await p.click('[data-act="cabinet"]'); await p.click('[data-cab="meridia"]'); await p.fill('#cabEmail', 'a@b.c'); await p.fill('#cabPass', 'x'); await p.click(sheet('cabinet') + ' .btn.primary'); },
      toast: 'неверный пароль' },
  ];
  for (const row of rows) {
    const reason = row.text || row.want || row.toast;
    const responses = Object.assign({}, row.responses || {}, { [row.name]: { reject: reason } });
    const { page, done } = await open({ bridge: { view: row.view || baseView(), responses } });
    try {
      await page.evaluate(() => {
        const pw = document.getElementById('power');
        new MutationObserver(() => { if (pw.classList.contains('shake')) window.__shook = true; }).observe(pw, { attributes: true });
      });
      await row.run(page);
      if (row.toast) {
        await page.waitForSelector('.toast.error');
        assert.equal(await page.locator('.toast.error .toast-msg').last().innerText(), row.toast);
      }
      if (row.where) {
        await page.waitForFunction(([s, w]) => document.querySelector(s) && document.querySelector(s).innerText.trim() === w, [row.where, row.want]);
      }
      if (row.shake) assert.equal(await page.evaluate(() => window.__shook), true);
      if (row.stays) assert.equal(await page.locator(sheet(row.stays)).count(), 1);
      if (row.noSheet) assert.equal(await page.locator(sheet(row.noSheet)).count(), 0);
      if (row.after) await row.after(page);
    } catch (e) { e.message = row.name + ': ' + e.message; throw e; }
    await done();
  }
});

test('connect guards: no selection, tun without rights', async () => {
  const rows = [
    { name: 'no selection', view: baseView({ selected: null, selectedId: '' }), toast: 'Сначала выберите сервер', sheet: 'servers' },
    { name: 'tun without rights', view: baseView({ settings: Object.assign(baseView().settings, { mode: 'tun' }) }), sheet: 'tun' },
  ];
  for (const row of rows) {
    const { page, done } = await open({ bridge: { view: row.view } });
    await page.clearCalls();
    await page.click('#power');
    await page.waitForSelector(sheet(row.sheet));
    if (row.toast) assert.equal(await page.locator('.toast.info .toast-msg').innerText(), row.toast);
    assert.deepEqual(await page.calls('Toggle'), [], row.name);
    await done();
  }
});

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
  for (const [start, key, want] of rows) {
    const v = baseView();
    v.settings.uiScale = start;
    const { page, done } = await open({ bridge: { view: v }, clock: true });
    await page.keyboard.press('Control+' + key);
    await page.clock.runFor(10);
    const args = await waitCall(page, 'SaveSettings');
    assert.equal(args[0].uiScale, want, start + ' ' + key);
    assert.equal(await page.locator('.toast.info .toast-msg').innerText(), 'Масштаб интерфейса: ' + (want || 100) + '%');
    await done();
  }
});

test('paste and file drop import', async () => {
  const { page, done } = await open({ bridge: { view: baseView(), responses: { Import: 2 } } });
  const paste = (txt, target) => page.evaluate(([t, sel]) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    const el = sel ? document.querySelector(sel) : document.body;
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [txt, target || null]);
  await paste('  vless://one  ');
  assert.deepEqual(await waitCall(page, 'Import'), ['vless://one']);
  await page.waitForSelector('.toast.ok');
  assert.equal(await page.locator('.toast.ok .toast-msg').innerText(), 'Добавлено: 2 сервера');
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
  assert.equal(await page.locator('.toast.error .toast-msg').innerText(), 'big.txt: файл слишком большой');
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/uri-list', 'https://sub.example.com/x\n');
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(await waitCall(page, 'Import', 2), ['https://sub.example.com/x']);
  await done();
});

test('settings changes coalesce into one save; a failed save restores the controls', async () => {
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
  await page.waitForSelector('.toast.info:has-text("Режим прокси: 127.0.0.1:2080")');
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
