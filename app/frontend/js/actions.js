// Actions of the home screen: refreshing subscriptions, imports, selecting a server, opening
// links, copying, and the dispatch of the buttons marked with data-act.

import { state } from './state.js';
import { openUpdate } from './about.js';
import { openAdd, openCabinet } from './add.js';
import { call } from './api.js';
import { applyView, busyWhileConnected, toggleConnect, testConnection } from './connect.js';
import { toast } from './dialogs.js';
import { $ } from './dom.js';
import { openEditor } from './editor.js';
import { imported } from './format.js';
import { openTrouble, openAnnounce } from './help.js';
import { renderLeft } from './left.js';
import { openServers } from './servers.js';
import { openSettings } from './settings.js';

export async function refreshSubs(key) {
  if (state.refreshing || !state.view) return;
  if (!state.view.groups.some((g) => g.isSub)) { toast('Нет подписок для обновления - добавьте ссылку кнопкой +', 'info'); return; }
  state.refreshing = true;
  $('refreshBtn').classList.add('spin');
  renderLeft();
  try {
    const r = await call('RefreshSubs', key || '');
    toast('Подписка обновлена · ' + imported(r), 'ok');
  } catch (e) {
    toast('Не удалось обновить подписку:\n' + e.message, 'error');
  } finally {
    state.refreshing = false;
    $('refreshBtn').classList.remove('spin');
    renderLeft();
    for (const s of state.sheets) if (s.id === 'servers') s.refresh();
  }
}
async function runImport(fn) {
  const t = toast('Импорт…', 'busy');
  try {
    const r = await fn();
    t.dismiss();
    toast('Добавлено: ' + imported(r), 'ok');
    return true;
  } catch (e) {
    t.dismiss();
    toast(e.message, 'error');
    return false;
  }
}
export const importText = (text) => runImport(() => call('Import', text));
export const importClipboard = () => runImport(() => call('ImportClipboard'));
export async function selectServer(id) {
  await busyWhileConnected(async () => {
    try {
      applyView(await call('Select', id));
    } catch (e) {
      toast(e.message, 'error');
    }
  });
}
async function openURL(url) {
  try { await call('OpenURL', url); } catch (e) { toast('Не удалось открыть ссылку: ' + e.message, 'error'); }
}
export async function openURLPlain(url) {
  try { await call('OpenURL', url); } catch (e) { toast(e.message, 'error'); }
}
export async function copy(text, okText) {
  try { await call('CopyText', text); toast(okText, 'ok'); } catch (e) { toast(e.message, 'error'); }
}

export function homeAction(act, el) {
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
    case 'edit-selected': return state.view && state.view.selectedId ? openEditor(state.view.selectedId) : undefined;
    case 'refresh-group': return refreshSubs(el.dataset.key || '');
    case 'open-url': return openURL(el.dataset.url || '');
    case 'update': return openUpdate();
  }
  return undefined;
}
