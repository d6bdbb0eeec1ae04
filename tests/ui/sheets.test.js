// Behaviour inside the sheets: server list, editor, settings, log, troubleshooting, cabinet,
// About and update.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { open, named, closeBrowser, baseView } = require('./lib/harness');

after(closeBrowser);

const SUB = 'https://sub.example.com/s/abc';
const S = (id) => '[data-sheet="' + id + '"]';
const rowIds = (page) => page.$$eval(S('servers') + ' .list > [data-id]', (els) => els.map((e) => e.dataset.id));

function listView() {
  const v = baseView();
  const mk = (id, over) => Object.assign({ id, name: 'N' + id, flag: '', title: 'N' + id, type: 'VLESS', server: id + '.example.com', port: 443, group: SUB, latency: 0, xray: false, label: 'vless | tcp | none' }, over);
  v.profiles = [
    mk('a', { latency: 900 }),
    mk('sep', { name: '⬇️ Другие ⬇️', title: '⬇️ Другие ⬇️', pointer: true, description: 'Резерв' }),
    mk('b', { latency: -1, label: 'VLESS | WS' }),
    mk('c', { latency: 0, locked: true, type: 'QRVN' }),
    mk('d', { latency: 0, description: 'Быстрый YouTube' }),
    mk('e', { latency: 40 }),
    mk('m', { group: 'manual', type: 'SHADOWSOCKS' }),
  ];
  v.selected = v.profiles[0];
  v.selectedId = 'a';
  v.groups[0].count = 6;
  return v;
}

test('server list: chips, search, sort, separators and row buttons', async () => {
  const v = listView();
  const { page, done } = await open({ bridge: { view: v } });
  await page.click('.srv-card');
  await page.waitForSelector(S('servers') + ' .row');
  assert.deepEqual(await page.$$eval(S('servers') + ' .chip', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' '))), ['Premium 6', 'Мои серверы 1', 'Все 7']);
  assert.deepEqual(await rowIds(page), ['a', 'sep', 'b', 'c', 'd', 'e']);
  const rows = [
    { search: 'быстрый', want: ['d'] },
    { search: 'VLESS', want: ['a', 'b', 'c', 'd', 'e'] },
    { search: 'ws', want: [] },
    { search: 'vless | ws', want: [] },
    { search: 'B.EXAMPLE', want: ['b'] },
    { search: 'qrvn', want: ['c'] },
    { search: 'zzz', want: [], nothing: 'Ничего не найдено' },
    { search: '', want: ['a', 'sep', 'b', 'c', 'd', 'e'] },
  ];
  for (const row of rows) {
    await page.fill('#srvSearch', row.search);
    assert.deepEqual(await rowIds(page), row.want, 'search ' + JSON.stringify(row.search));
    if (row.nothing) assert.equal(await page.locator(S('servers') + ' .nothing').innerText(), row.nothing);
  }
  // Sorting: tested ascending, untested and failed last, ties in list order, separators left out.
  await page.click('[data-tool="sort"]');
  assert.deepEqual(await rowIds(page), ['e', 'a', 'b', 'c', 'd']);
  await page.click('[data-tool="sort"]');
  assert.deepEqual(await rowIds(page), ['a', 'sep', 'b', 'c', 'd', 'e']);
  // Row buttons: no edit button while editing is hidden; the manual row always has delete.
  assert.equal(await page.locator('.row [title="Редактировать"]').count(), 0);
  await page.click('.chip[data-key="manual"]');
  assert.equal(await page.locator('.row[data-id="m"] [title="Удалить"]').count(), 1);
  const e = listView();
  e.ui = { editUnlocked: true, showEditServer: true };
  e.activeGroup = SUB;
  await page.setView(e);
  await page.click('.chip[data-key="' + SUB + '"]');
  assert.equal(await page.locator('.row[data-id="c"] [title="Редактировать"]').count(), 0, 'locked has no edit');
  assert.equal(await page.locator('.row[data-id="a"] [title="Редактировать"]').count(), 1);
  assert.equal(await page.locator('.sep [title="Удалить"]').count(), 1);
  // "Все" does not survive a reopening; the active group shows again.
  await page.click('.chip[data-key="*"]');
  assert.deepEqual((await rowIds(page)).length, 7);
  await page.keyboard.press('Escape');
  await page.waitForSelector(S('servers'), { state: 'detached' });
  await page.click('.srv-card');
  await page.waitForSelector(S('servers') + ' .row');
  assert.match(await page.getAttribute('.chip.on', 'data-key'), /^https:/);
  // Deleting the current group: the next rendering shows the first group.
  await page.click('.chip[data-key="manual"]');
  await page.click('.grpline .mini.danger');
  assert.equal(await page.locator(S('confirm') + ' .sh-body').innerText(), 'Будут удалены все серверы, добавленные вручную.');
  await page.click(S('confirm') + ' .btn.danger');
  await page.waitToast('ok', 'Удалено');
  await page.setView(e);
  assert.match(await page.getAttribute('.chip.on', 'data-key'), /^https:/);
  await done();

  // One group: no chips at all.
  const one = listView();
  one.groups = [one.groups[0]];
  one.profiles = one.profiles.filter((p) => p.group === SUB);
  const p2 = await open({ bridge: { view: one } });
  await p2.page.click('.srv-card');
  await p2.page.waitForSelector(S('servers') + ' .row');
  assert.equal(await p2.page.locator('.chip').count(), 0);
  await p2.done();
});

// "Проверить задержку всех" and "Проверить все серверы": the program answers with one "latency"
// event per server of the tab (separators have none); the button spins until the last of them has
// come, and then nothing on the page animates any more and a press starts a new check.
test('latency check of all: spins until the last result, then a press checks again', async () => {
  const { page, done } = await open({ bridge: { view: listView() }, reducedMotion: false });
  const tool = S('servers') + ' [data-tool="ping-all"]';
  const spinning = () => page.$eval(tool, (b) => b.classList.contains('spin'));
  const endless = () => page.evaluate(() => document.getAnimations()
    .filter((a) => a.playState === 'running' && a.effect.getTiming().iterations === Infinity).length);
  const starts = {
    list: async () => {
      await page.click('.srv-card');
      await page.waitForSelector(tool);
      await page.click(tool);
    },
    trouble: async () => {
      await page.click('[data-act="trouble"]');
      await page.click(S('trouble') + ' .big-row:has-text("Проверить все серверы")');
      await page.waitForSelector(tool);
    },
  };
  const latency = (id, ms) => page.fire('latency', { id, ms });
  const rows = [
    { name: 'from the list', start: 'list', results: [['a', 80], ['b', -1], ['c', 120], ['d', 300], ['e', 45]] },
    { name: 'from troubleshooting', start: 'trouble', results: [['e', 45], ['d', 300], ['c', -1], ['b', 90], ['a', 80]] },
    // A server deleted while the check runs has no result to wait for.
    { name: 'a server gone meanwhile', start: 'list', results: [['a', 80], ['b', 1], ['c', 2]], gone: ['d', 'e'] },
    { name: 'the program refuses', start: 'list', reject: 'проверка уже идёт' },
  ];
  for (const row of rows) {
    try {
      await page.setView(listView());
      await page.clearCalls();
      await page.respond('PingAll', row.reject ? { reject: row.reject } : null);
      await starts[row.start]();
      await page.waitForFunction(() => window.__calls.some((c) => c.name === 'PingAll'));
      assert.deepEqual((await page.calls('PingAll'))[0].args, [SUB]);
      if (row.reject) {
        assert.equal(await page.waitToast('error'), row.reject);
        await page.waitForFunction((t) => !document.querySelector(t).classList.contains('spin'), tool);
      } else {
        assert.equal(await spinning(), true);
        // A result of another group's server and a repeated one finish nothing.
        await latency('m', 30);
        for (const [id, ms] of row.results.slice(0, -1)) {
          await latency(id, ms);
          await latency(id, ms);
          assert.equal(await spinning(), true, 'after ' + id);
        }
        if (row.gone) {
          const v = listView();
          v.profiles = v.profiles.filter((p) => !row.gone.includes(p.id));
          await page.setView(v);
          assert.equal(await spinning(), true, 'one result still to come');
        }
        const [lastId, lastMs] = row.results[row.results.length - 1];
        await latency(lastId, lastMs);
        assert.equal(await spinning(), false);
        assert.equal(await page.locator(S('servers') + ' [data-lat="' + lastId + '"]').innerText(), lastMs > 0 ? lastMs + ' мс' : 'нет ответа');
      }
      assert.equal(await endless(), 0, 'an animation still runs');
      // A second press checks again, and spins again.
      await page.respond('PingAll', null);
      await page.click(tool);
      await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'PingAll').length === 2);
      assert.equal(await spinning(), true);
      for (const p of listView().profiles) await latency(p.id, 50);
      assert.equal(await spinning(), false);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.sheet-wrap', { state: 'detached' });
    } catch (e) { throw named(row.name, e); }
  }
  await done();
});

// What the window offers is what this build carries (no Hysteria2), and the TUN help names the
// Linux ways to the rights (no system password prompt).
test('offers and help name only what this build does', async () => {
  const empty = baseView({ profiles: [], groups: [], selected: null, selectedId: '', activeGroup: '', ui: { editUnlocked: true, showEditServer: true } });
  const { page, done } = await open({ bridge: { view: empty, responses: { GetEditor: { id: '', xray: false, fields: { type: 'vless' } } } } });
  const places = [
    { name: 'empty screen', open: async () => {}, sel: '#left .empty' },
    { name: 'add sheet', open: () => page.click('#home [data-act="add"]'), sel: S('add') + ' .sh-body' },
    { name: 'editor types', open: async () => { await page.evaluate(() => window.QVSheets.editor('')); }, sel: S('editor') + ' .type-chips' },
    { name: 'tun help', open: async () => { await page.fire('tun-required', { ok: false, reason: 'Нужны права' }); }, sel: S('tun') + ' .sh-body',
      want: /sudo make install CAPS=1.*setcap cap_net_admin,cap_net_raw\+ep.*sudo -E/s },
  ];
  for (const place of places) {
    try {
      await place.open();
      await page.waitForSelector(place.sel);
      const t = await page.locator(place.sel).innerText();
      assert.doesNotMatch(t, /hy2|hysteria/i);
      assert.doesNotMatch(t, /polkit|системный запрос пароля/i);
      if (place.want) assert.match(t, place.want);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.sheet-wrap', { state: 'detached' });
    } catch (e) { throw named(place.name, e); }
  }
  await done();
});

test('editor keeps what was typed across modes and types; a failed save stays open', async () => {
  const v = baseView({ ui: { editUnlocked: true, showEditServer: true } });
  const fields = { name: 'DE', type: 'vless', server: 's', port: '443', uuid: 'u', password: '', flow: 'xtls-rprx-vision', sni: '', insecure: false, reality: false, pubkey: '', shortid: '', fp: '', network: 'tcp', path: '', host: '', json: '{}' };
  const { page, done } = await open({ bridge: { view: v, responses: { GetEditor: { id: 'p1', xray: false, fields }, SaveEditor: { reject: 'первая ошибка' } } } });
  await page.click('[data-act="edit-selected"]');
  await page.waitForSelector(S('editor'));
  assert.equal(await page.locator(S('editor') + ' .sh-title').innerText(), 'Редактор сервера');
  await page.fill('[data-f="server"]', 'typed.example.com');
  await page.click(S('editor') + ' .mode-switch button:has-text("JSON")');
  assert.equal(await page.inputValue('[data-f="json"]'), '{}');
  await page.fill('[data-f="json"]', '{"x":1}');
  await page.click(S('editor') + ' .mode-switch button:has-text("Поля")');
  assert.equal(await page.inputValue('[data-f="server"]'), 'typed.example.com');
  await page.click('.chip[data-type="shadowsocks"]');
  assert.equal(await page.inputValue('[data-f="flow"]'), 'xtls-rprx-vision');
  assert.equal(await page.locator('.lbl:has-text("Метод шифрования")').count(), 1);
  assert.equal(await page.locator('[data-f="sni"]').count(), 0);
  await page.click('.chip[data-type="vless"]');
  await page.click('.switch[aria-label="Reality"]');
  assert.equal(await page.locator('[data-f="pubkey"]').count(), 1);
  await page.click('[data-save]');
  await page.waitForFunction(() => document.querySelector('#editorErr').innerText === 'первая ошибка');
  const args = (await page.calls('SaveEditor'))[0].args;
  assert.equal(args[1].json, '{"x":1}');
  assert.equal(args[1].reality, true);
  assert.equal(args[1].type, 'vless');
  await page.respond('SaveEditor', { reject: 'вторая ошибка' });
  await page.click('[data-save]');
  await page.waitForFunction(() => document.querySelector('#editorErr').innerText === 'вторая ошибка');
  await page.respond('SaveEditor', null);
  await page.click('[data-save]');
  await page.waitForSelector(S('editor'), { state: 'detached' });
  await page.waitToast('ok', 'Сервер сохранён');
  // A sidecar profile opens in JSON mode with one highlighted mode and the Xray title.
  await page.respond('GetEditor', { id: 'p1', xray: true, fields: Object.assign({}, fields, { json: '{\n  "a": 1\n}' }) });
  await page.click('[data-act="edit-selected"]');
  await page.waitForSelector(S('editor') + ' [data-f="json"]');
  assert.deepEqual(await page.$$eval(S('editor') + ' .mode-switch button', (els) => els.map((e) => e.innerText)), ['Xray JSON']);
  assert.equal(await page.locator(S('editor') + ' .lbl:has-text("Конфигурация Xray")').count(), 1);
  await done();
});

test('settings sheet: rows by mode and platform', async () => {
  const rows = [
    { name: 'proxy mode on macOS', over: { os: 'darwin', settings: { mode: 'mixed' } },
      absent: ['stack', 'mtu', 'strictRoute', 'systemProxy'], present: ['closeToTray', 'autostart'], noBanner: true },
    { name: 'tun mode on Linux', over: { os: 'linux', settings: { mode: 'tun', autostart: true } },
      absent: ['systemProxy', 'closeToTray', 'autostart', 'startHidden'], present: ['stack', 'mtu', 'strictRoute'] },
    { name: 'proxy mode elsewhere', over: { os: 'windows', settings: { mode: 'mixed', autostart: true } },
      present: ['systemProxy', 'closeToTray', 'autostart', 'startHidden'] },
    { name: 'odd refresh interval', over: { settings: { subUpdateHours: 5 } }, select: ['subUpdateHours', -1] },
  ];
  for (const row of rows) {
    const v = baseView();
    Object.assign(v, row.over, { settings: Object.assign(v.settings, row.over.settings || {}) });
    const { page, done } = await open({ bridge: { view: v } });
    await page.click('[data-act="settings"]');
    await page.waitForSelector(S('settings'));
    try {
      for (const k of row.absent || []) assert.equal(await page.locator(S('settings') + ` [data-key="${k}"]`).count(), 0, 'absent ' + k);
      for (const k of row.present || []) assert.equal(await page.locator(S('settings') + ` [data-key="${k}"]`).count(), 1, 'present ' + k);
      if (row.noBanner) assert.equal(await page.locator('.tun-banner').count(), 0);
      if (row.select) assert.equal(await page.$eval(`select[data-key="${row.select[0]}"]`, (s) => s.selectedIndex), row.select[1]);
    } catch (e) { throw named(row.name, e); }
    await done();
  }
  // Switching the mode shows the TUN rows and the banner at once.
  const { page, done } = await open({ bridge: { view: baseView() } });
  const tunView = baseView();
  tunView.settings.mode = 'tun';
  await page.respond('SaveSettings', tunView);
  await page.click('[data-act="settings"]');
  await page.click('.seg button[data-val="tun"]');
  await page.waitForSelector('.tun-banner');
  assert.match(await page.locator('.tun-banner').innerText(), /^Нужны права для режима VPN\n/);
  assert.equal(await page.locator('[data-key="mtu"]').count(), 1);
  await done();
});

test('log, troubleshooting, cabinet, About and update sheets', async () => {
  const log = 'a INFO ok\nb ERROR bad\nc warning only\nd WARN careful\ne some error here\nf FATAL x';
  const { page, done } = await open({ bridge: { view: baseView(), responses: { ReadLog: log, GetAbout: { app: '0.2.3', xray: '26.1', os: 'macOS 15 · arm64', device: 'mac', hwid: 'hw-9', userAgent: 'Quorvanta/0.2.3', defaultUa: 'Quorvanta/0.2.3' } } } });
  await page.keyboard.press('Control+l');
  await page.waitForSelector('.logbox span');
  assert.deepEqual(await page.$$eval('.logbox span', (els) => els.map((e) => e.className + ':' + e.innerText[0])), ['e:b', 'w:d', 'e:e', 'e:f']);
  await page.respond('ReadLog', { reject: 'нет файла' });
  await page.click(S('log') + ' [title="Очистить"]');
  await page.waitForSelector('.logbox.empty-log');
  assert.equal(await page.locator('.logbox').innerText(), 'Журнал пуст');
  await page.keyboard.press('Escape');

  // Troubleshooting of a subscription and of the manual group.
  await page.click('[data-act="trouble"]');
  const titles = () => page.$$eval(S('trouble') + ' .big-row .t', (els) => els.map((e) => e.innerText));
  assert.deepEqual(await titles(), ['Проверить все серверы', 'Обновить подписку', 'Переключиться в режим VPN', 'Сменить DNS', 'Открыть журнал', 'Написать в поддержку']);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.sheet-wrap', { state: 'detached' });
  await page.setView(baseView({ activeGroup: 'manual' }));
  await page.click('[data-act="trouble"]');
  assert.deepEqual(await titles(), ['Проверить все серверы', 'Переключиться в режим VPN', 'Сменить DNS', 'Открыть журнал']);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.sheet-wrap', { state: 'detached' });

  // Cabinet: empty password makes no call; typed text survives a view event.
  await page.clearCalls();
  await page.click('[data-act="cabinet"]');
  await page.click('[data-cab="meridia"]');
  await page.fill('#cabEmail', 'me@example.com');
  await page.click(S('cabinet') + ' .btn.primary');
  await page.waitToast('info', 'Введите email и пароль');
  await page.fire('view', baseView());
  assert.equal(await page.inputValue('#cabEmail'), 'me@example.com');
  assert.deepEqual(await page.calls('CabinetLogin'), []);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.sheet-wrap', { state: 'detached' });

  // About: the user agent set to the default is stored empty; the HWID copy uses the About value.
  await page.click('[data-act="settings"]');
  await page.click('.opt.click:has-text("О приложении")');
  await page.waitForSelector(S('about') + ' .kv-v:has-text("hw-9")');
  await page.click(S('about') + ' [title="Копировать"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'CopyText'));
  assert.deepEqual((await page.calls('CopyText'))[0].args, ['hw-9']);
  await page.click(S('about') + ' .big-row:has-text("Текущий агент HWID")');
  await page.fill(S('prompt') + ' input', 'Quorvanta/0.2.3');
  await page.click(S('prompt') + ' .btn.primary');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'SaveSettings'));
  assert.equal((await page.calls('SaveSettings'))[0].args[0].userAgent, '');
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'GetAbout').length >= 2);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.sheet-wrap', { state: 'detached' });

  // Update without a date and without in-program install.
  await page.fire('view', baseView({ update: { version: '0.3.0', publishedAt: '', changes: [], downloadUrl: '', websiteUrl: 'https://w.example.com', package: 'macos-arm64', inApp: false } }));
  await page.click('.pill.update');
  assert.equal(await page.locator(S('update') + ' .sh-title').innerText(), 'Доступна версия 0.3.0');
  assert.equal(await page.locator(S('update') + ' .plain').innerText(), 'Установлена версия 0.2.3');
  assert.equal(await page.locator(S('update') + ' .btn.primary').count(), 0);
  assert.equal(await page.locator(S('update') + ' .hint').first().innerText(), 'Скачайте новую версию на сайте.');
  await page.click(S('update') + ' .btn.ghost');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'OpenURL'));
  assert.deepEqual((await page.calls('OpenURL')).pop().args, ['https://w.example.com']);
  await done();
});

test('update progress from the preview backend', async () => {
  const { page, done } = await open({ query: 'update=1&sheet=update' });
  await page.waitForSelector(S('update') + ' .btn.primary');
  await page.click(S('update') + ' .btn.primary');
  await page.waitForFunction(() => /Загрузка \d+%/.test(document.querySelector('[data-sheet="update"] .sh-body').innerText));
  await page.waitForFunction(() => document.querySelector('[data-sheet="update"] .sh-body').innerText.includes('Установка…'), null, { timeout: 10000 });
  await done();
});
