// The server editor sheet: fields or JSON, reading the form back and saving it.

import { call } from './api.js';
import { toast, openSheet, closeSheet, confirmDialog } from './dialogs.js';
import { h, icon, iconBtn } from './dom.js';

export async function openEditor(id) {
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
        const types = [['VLESS', 'vless'], ['VMess', 'vmess'], ['Trojan', 'trojan'], ['Shadowsocks', 'shadowsocks']];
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
