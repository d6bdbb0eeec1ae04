// Adding subscriptions and servers: the add sheet (clipboard, link, manual server) and the
// personal cabinet's login, sync and logout.

import { state } from './state.js';
import { importText, importClipboard, openURLPlain } from './actions.js';
import { call } from './api.js';
import { toast, openSheet, closeSheet, confirmDialog } from './dialogs.js';
import { h, icon, isField } from './dom.js';
import { openEditor } from './editor.js';

export function openAdd() {
  return openSheet({
    id: 'add', title: 'Добавить',
    render: (b, sheet) => {
      const big = (ic, t, s, fn) => h('button', { class: 'big-row', onclick: fn },
        h('span', { class: 'lead' }, icon(ic)), h('span', { class: 'grow' }, h('div', { class: 't', text: t }), h('div', { class: 's', text: s })), icon('chev', 'chev'));
      b.append(
        big('paste', 'Вставить из буфера обмена', 'Ссылка подписки, vless://, vmess://, trojan://, ss://, JSON', async () => { if (await importClipboard()) closeSheet(sheet); }),
        big('person', 'Через личный кабинет', 'Meridia / Zelta - вход по email', () => { closeSheet(sheet); openCabinet(); }),
        big('edit', 'Новый сервер вручную', 'VLESS / VMess / Trojan / Shadowsocks или JSON', () => { closeSheet(sheet); openEditor(''); }));
      b.appendChild(h('div', { class: 'sec-title', text: 'Или вставьте ссылку' }));
      const area = h('textarea', { class: 'area', id: 'addText', rows: '4', spellcheck: 'false', placeholder: 'https://… - ссылка подписки\nvless://… - один или несколько серверов' });
      const go = h('button', { class: 'btn primary full', onclick: async () => {
        const t = area.value.trim();
        if (!t) { toast('Вставьте ссылку в поле', 'info'); return; }
        go.disabled = true;
        const sp = h('span', { class: 'spinner' });
        go.prepend(sp);
        const ok = await importText(t);
        go.disabled = false;
        sp.remove();
        if (ok) closeSheet(sheet);
      } }, 'Импортировать');
      go.classList.add('mt');
      b.append(area, go, h('p', { class: 'hint', text: 'Подсказка: ссылку можно просто перетащить в окно или нажать Ctrl+V на главном экране.' }));
    },
  });
}

export function openCabinet() {
  const st = { id: null };
  return openSheet({
    id: 'cabinet', title: 'Личный кабинет', width: 'narrow', state: st,
    render: (b, sheet) => {
      const cabs = state.view.cabinets || [];
      const cab = cabs.find((c) => c.id === st.id);
      const other = h('button', { class: 'link', text: '← Другой проект', onclick: () => { st.id = null; sheet.render(); } });
      if (!cab) {
        b.appendChild(h('p', { class: 'plain', text: 'Выберите проект - подписки из кабинета добавятся автоматически.' }));
        const list = h('div', { class: 'mt' });
        for (const c of cabs) {
          list.appendChild(h('button', { class: 'big-row', 'data-cab': c.id, onclick: () => { st.id = c.id; sheet.render(); } },
            h('span', { class: 'lead' + (c.bound ? ' done' : '') }, icon(c.bound ? 'check' : 'person')),
            h('span', { class: 'grow' }, h('div', { class: 't', text: c.title }), h('div', { class: 's', text: c.bound ? 'Вход выполнен · ' + c.email : 'Не подключён' })),
            icon('chev', 'chev')));
        }
        b.appendChild(list);
      } else if (cab.bound) {
        const sync = h('button', { class: 'btn primary full', onclick: async () => {
          sync.disabled = true;
          const sp = h('span', { class: 'spinner' });
          sync.prepend(sp);
          try { const n = await call('CabinetSync', cab.id); toast('Обновлено подписок: ' + n, 'ok'); } catch (e) { toast(e.message, 'error'); }
          sync.disabled = false;
          sp.remove();
        } }, 'Обновить подписки из кабинета');
        const col = h('div', { class: 'btns-col' },
          sync,
          h('button', { class: 'btn full', onclick: () => openURLPlain(cab.site) }, icon('open'), 'Открыть кабинет в браузере'),
          h('button', { class: 'btn ghost full', onclick: async () => {
            if (!(await confirmDialog('Выйти из кабинета?', 'Подписки останутся в приложении.', 'Выйти', false))) return;
            try {
              await call('CabinetLogout', cab.id);
              state.view = await call('GetView');
            } catch (e) { toast(e.message, 'error'); }
            if (sheet.open) sheet.render();
          } }, icon('logout'), 'Выйти'),
          other);
        b.append(h('div', { class: 'banner ok' }, h('b', { text: cab.title }), 'Вы вошли как ' + (cab.email || '-')), spaced(col));
      } else {
        const email = h('input', { class: 'field', type: 'email', id: 'cabEmail', placeholder: 'name@example.com', autocomplete: 'username', spellcheck: 'false' });
        const pass = h('input', { class: 'field', type: 'password', id: 'cabPass', placeholder: '••••••••', autocomplete: 'current-password',
          onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); login.click(); } } });
        const login = h('button', { class: 'btn primary full', onclick: async () => {
          const em = email.value.trim();
          const pw = pass.value;
          if (!em || !pw) { toast('Введите email и пароль', 'info'); return; }
          login.disabled = true;
          const sp = h('span', { class: 'spinner' });
          login.prepend(sp);
          try {
            const n = await call('CabinetLogin', cab.id, em, pw);
            toast('Добавлено подписок: ' + n, 'ok');
            closeSheet(sheet);
          } catch (e) { toast(e.message, 'error'); }
          login.disabled = false;
          sp.remove();
        } }, 'Войти и добавить подписку');
        b.append(h('div', { class: 'plain', text: cab.title }),
          spaced(h('div', null, h('label', { class: 'lbl', for: 'cabEmail', text: 'Email' }), email)),
          spaced(h('div', null, h('label', { class: 'lbl', for: 'cabPass', text: 'Пароль' }), pass)),
          spaced(h('div', { class: 'btns-col' }, login,
            h('button', { class: 'btn ghost full', text: 'Регистрация / восстановление пароля', onclick: () => openURLPlain(cab.site) }), other)));
        // Focus goes to the email unless a field already has it (a quick user or a password
        // manager got there first): a late timer must not move typing into the wrong field.
        setTimeout(() => {
          if (sheet.open && document.contains(email) && !isField(document.activeElement)) email.focus();
        }, 30);
      }
    },
  });
}
function spaced(el) { el.classList.add('mt'); return el; }
