// Every page action makes the expected bridge call; rejected calls show their text; connect guards.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { open, named, closeBrowser, baseView } = require('./lib/harness');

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
  const { page, done } = await open({ bridge: { view: baseView() } });
  for (const row of rows) {
    try {
      await page.restart({ view: row.view || baseView(), responses: row.responses || {} });
      await page.clearCalls();
      await row.run(page);
      const args = await waitCall(page, row.call);
      if (row.args) assert.deepEqual(args, row.args);
      if (row.check) row.check(args);
    } catch (e) { throw named(row.name, e); }
  }
  await done();
});

test('import and refresh toasts name the servers added and the entries skipped', async () => {
  const importLink = async (p) => { await p.click('[data-act="add"]'); await p.fill('#addText', 'vless://abc'); await p.click(sheet('add') + ' .btn.primary'); };
  const empty = baseView({ profiles: [], groups: [], selected: null, selectedId: '' });
  const rows = [
    { call: 'Import', result: { added: 1, skipped: 0 }, run: importLink, toast: 'Добавлено: 1 сервер' },
    { call: 'Import', result: { added: 2, skipped: 0 }, run: importLink, toast: 'Добавлено: 2 сервера' },
    { call: 'Import', result: { added: 5, skipped: 1 }, run: importLink, toast: 'Добавлено: 5 серверов, пропущено: 1' },
    { call: 'Import', result: { added: 11, skipped: 3 }, run: importLink, toast: 'Добавлено: 11 серверов, пропущено: 3' },
    { call: 'ImportClipboard', result: { added: 21, skipped: 12 }, view: empty, run: (p) => p.click('[data-act="paste"]'),
      toast: 'Добавлено: 21 сервер, пропущено: 12' },
    { call: 'RefreshSubs', result: { added: 14, skipped: 0 }, run: (p) => p.click('#refreshBtn'), toast: 'Подписка обновлена · 14 серверов' },
    { call: 'RefreshSubs', result: { added: 3, skipped: 2 }, run: (p) => p.click('#refreshBtn'), toast: 'Подписка обновлена · 3 сервера, пропущено: 2' },
  ];
  const { page, done } = await open({ bridge: { view: baseView() } });
  for (const row of rows) {
    try {
      await page.restart({ view: row.view || baseView(), responses: { [row.call]: row.result } });
      await row.run(page);
      await waitCall(page, row.call);
      assert.equal(await page.waitToast('ok'), row.toast);
    } catch (e) { throw named(row.call + ' ' + JSON.stringify(row.result), e); }
  }
  await done();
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
  const { page, done } = await open({ bridge: { view: baseView() } });
  for (const row of rows) {
    const reason = row.text || row.want || row.toast;
    const responses = Object.assign({}, row.responses || {}, { [row.name]: { reject: reason } });
    try {
      await page.restart({ view: row.view || baseView(), responses });
      await page.evaluate(() => {
        const pw = document.getElementById('power');
        new MutationObserver(() => { if (pw.classList.contains('shake')) window.__shook = true; }).observe(pw, { attributes: true });
      });
      await row.run(page);
      if (row.toast) {
        assert.equal(await page.waitToast('error'), row.toast);
      }
      if (row.where) {
        await page.waitForFunction(([s, w]) => document.querySelector(s) && document.querySelector(s).innerText.trim() === w, [row.where, row.want]);
      }
      if (row.shake) assert.equal(await page.evaluate(() => window.__shook), true);
      if (row.stays) assert.equal(await page.locator(sheet(row.stays)).count(), 1);
      if (row.noSheet) assert.equal(await page.locator(sheet(row.noSheet)).count(), 0);
      if (row.after) await row.after(page);
    } catch (e) { throw named(row.name, e); }
  }
  await done();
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

