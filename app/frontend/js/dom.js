// DOM helpers: element lookup, the element builder (every string becomes a text node), icons
// from the page's sprite, and text writes that touch the page only when the text changes.

export const $ = (id) => document.getElementById(id);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// h('div', {class: 'x', onclick: fn, title: '...'}, 'text', node, [more]) builds an element.
// Strings always become text nodes, so nothing from outside is ever parsed as markup.
export function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  if (props) {
    for (const k of Object.keys(props)) {
      const v = props[k];
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else if (k === 'value') el.value = v;
      else if (k === 'checked' || k === 'disabled' || k === 'selected') el[k] = !!v;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, kids);
  return el;
}
export function append(el, kids) {
  for (const c of kids) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}
const SVGNS = 'http://www.w3.org/2000/svg';
export function icon(name, cls) {
  const s = document.createElementNS(SVGNS, 'svg');
  s.setAttribute('class', 'ic' + (cls ? ' ' + cls : ''));
  s.setAttribute('aria-hidden', 'true');
  const u = document.createElementNS(SVGNS, 'use');
  u.setAttribute('href', '#i-' + name);
  s.appendChild(u);
  return s;
}
export function iconBtn(name, title, onclick, cls) {
  return h('button', { class: 'icon-btn sm' + (cls ? ' ' + cls : ''), title, 'aria-label': title, onclick }, icon(name));
}
export function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }
export function isField(el) {
  if (!el || el === document.body) return false;
  const t = el.tagName;
  return t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT' || el.isContentEditable;
}
export function clone(o) { return o === undefined ? undefined : JSON.parse(JSON.stringify(o)); }
// Text written only when it changes: every write makes the page lay out and paint again.
export function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
