// Display formats: byte counts and rates, durations, Russian plurals, relative times, latency,
// days left and clipped texts. Pure functions of their arguments.

export function fmtBytes(n) {
  n = Number(n);
  if (!isFinite(n) || n < 0) n = 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  if (i === 0) return Math.floor(n) + ' B';
  return (n >= 100 ? Math.round(n).toString() : n.toFixed(1)) + ' ' + units[i];
}
export const fmtRate = (n) => fmtBytes(n) + '/s';
const pad2 = (n) => (n < 10 ? '0' : '') + n;
export function fmtDur(sec) {
  sec = Math.max(0, Math.floor(sec));
  const hh = Math.floor(sec / 3600);
  const mm = Math.floor((sec % 3600) / 60);
  const ss = sec % 60;
  return hh > 0 ? hh + ':' + pad2(mm) + ':' + pad2(ss) : pad2(mm) + ':' + pad2(ss);
}
export function plural(n, one, few, many) {
  const a = Math.abs(n) % 100;
  if (a >= 11 && a <= 19) return many;
  const d = a % 10;
  if (d === 1) return one;
  if (d >= 2 && d <= 4) return few;
  return many;
}
export const servers = (n) => n + ' ' + plural(n, 'сервер', 'сервера', 'серверов');
// What an import or a refresh brought ({added, skipped}): the servers added, and the entries it
// could not read when there were any.
export const imported = (r) => servers(r.added) + (r.skipped > 0 ? ', пропущено: ' + r.skipped : '');
export function fmtAgo(ts) {
  if (!ts) return '';
  const s = Math.floor(Date.now() / 1000 - ts);
  if (s < 60) return 'только что';
  if (s < 3600) { const n = Math.floor(s / 60); return n + ' ' + plural(n, 'минуту', 'минуты', 'минут') + ' назад'; }
  if (s < 86400) { const n = Math.floor(s / 3600); return n + ' ' + plural(n, 'час', 'часа', 'часов') + ' назад'; }
  const n = Math.floor(s / 86400);
  return n + ' ' + plural(n, 'день', 'дня', 'дней') + ' назад';
}
export function latText(ms) { return ms > 0 ? ms + ' мс' : ms < 0 ? 'нет ответа' : ''; }
export function latClass(ms) {
  if (!ms) return '';
  if (ms < 0 || ms >= 600) return 'lat-bad';
  return ms < 250 ? 'lat-good' : 'lat-mid';
}
export function daysLeft(expireTs) { return Math.ceil((expireTs - Date.now() / 1000) / 86400); }
export function clip(s, n) { const a = Array.from(s); return a.length > n ? a.slice(0, n).join('') + '…' : s; }
