// Screenshots of the home screen (off, connecting, on) and of every sheet at two window sizes,
// written to build/ui-artifacts/ for people to look at. Each also checks its sheet opened.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { open, shot, closeBrowser } = require('./lib/harness');

after(closeBrowser);

const SIZES = [[1280, 760], [390, 700]];
const SHEETS = [
  ['servers', 'servers', 'lat=1'], ['settings', 'settings', ''], ['add', 'add', ''], ['cabinet', 'cabinet', ''],
  ['editor', 'editor', ''], ['about', 'about', ''], ['update', 'update', 'update=1'], ['log', 'logs', ''],
  ['trouble', 'trouble', ''], ['tun', 'tun', 'tun=0'], ['announce', 'announce', ''], ['panel-rule', 'panelRule', ''],
];

test('home screen in its three states', async () => {
  for (const [w, h] of SIZES) {
    const off = await open({ width: w, height: h, reducedMotion: false });
    await off.page.waitForTimeout(600);
    await shot(off.page, `home-off-${w}x${h}`);
    await off.page.click('#power');
    await off.page.waitForSelector('body.st-busy');
    await off.page.waitForTimeout(300);
    await shot(off.page, `home-connecting-${w}x${h}`);
    await off.page.waitForSelector('body.st-on', { timeout: 5000 });
    await off.done();

    const on = await open({ width: w, height: h, query: 'on=1&lat=1', reducedMotion: false });
    await on.page.waitForTimeout(3500);
    assert.equal(await on.page.locator('#status').innerText(), 'Подключено');
    await shot(on.page, `home-on-${w}x${h}`);
    await on.done();

    const empty = await open({ width: w, height: h, query: 'empty=1&update=1' });
    await empty.page.waitForTimeout(300);
    await shot(empty.page, `home-empty-${w}x${h}`);
    await empty.done();
  }
});

test('every sheet', async () => {
  for (const [w, h] of SIZES) {
    const { page, done } = await open({ width: w, height: h });
    for (const [id, param, extra] of SHEETS) {
      await page.visit('sheet=' + param + (extra ? '&' + extra : ''));
      await page.waitForSelector(`[data-sheet="${id}"]`);
      await page.waitForTimeout(500);
      await shot(page, `sheet-${id}-${w}x${h}`);
    }
    await done();
  }
});
