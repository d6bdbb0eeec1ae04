// Traffic figures and the speed chart: rates, session totals and the last minute's history drawn on
// the canvas.

import { state } from './state.js';
import { renderState, updateTimer } from './connect.js';
import { $, setText } from './dom.js';
import { fmtBytes, fmtRate } from './format.js';

export function applyStats(s) {
  if (!s || typeof s !== 'object') return;
  state.stats = s;
  const run = !!s.running;
  setText($('upRate'), fmtRate(run ? s.up : 0));
  setText($('downRate'), fmtRate(run ? s.down : 0));
  setText($('session'), run && (s.upTotal > 0 || s.downTotal > 0)
    ? 'За сессию: ↑ ' + fmtBytes(s.upTotal) + ' · ↓ ' + fmtBytes(s.downTotal) : '');
  state.hist.up.push(run ? Number(s.up) || 0 : 0); state.hist.up.shift();
  state.hist.down.push(run ? Number(s.down) || 0 : 0); state.hist.down.shift();
  drawChart();
  if (state.view && !!state.view.running !== run) {
    state.view.running = run;
    renderState();
  }
  updateTimer();
}
export function drawChart() {
  if (document.hidden) return;
  const c = $('chart');
  const dpr = window.devicePixelRatio || 1;
  const w = Math.round(c.clientWidth * dpr);
  const hgt = Math.round(c.clientHeight * dpr);
  if (!w || !hgt) return;
  const drawn = w + 'x' + hgt + ':' + state.hist.up.join(',') + '|' + state.hist.down.join(',');
  if (drawn === state.chartDrawn && c.width === w && c.height === hgt) return;
  state.chartDrawn = drawn;
  if (c.width !== w || c.height !== hgt) { c.width = w; c.height = hgt; }
  const ctx = c.getContext('2d');
  ctx.clearRect(0, 0, w, hgt);
  let max = 65536;
  for (const v of state.hist.up) if (v > max) max = v;
  for (const v of state.hist.down) if (v > max) max = v;
  max *= 1.15;
  const series = (data, rgb, strokeA, fillA) => {
    const n = data.length;
    const pts = data.map((v, i) => [(i / (n - 1)) * w, hgt - (v / max) * hgt]);
    ctx.beginPath();
    ctx.moveTo(pts[0][0], pts[0][1]);
    for (let i = 1; i < n - 1; i++) {
      const mx = (pts[i][0] + pts[i + 1][0]) / 2;
      const my = (pts[i][1] + pts[i + 1][1]) / 2;
      ctx.quadraticCurveTo(pts[i][0], pts[i][1], mx, my);
    }
    ctx.lineTo(pts[n - 1][0], pts[n - 1][1]);
    ctx.lineWidth = 2;
    ctx.strokeStyle = 'rgba(' + rgb + ',' + strokeA + ')';
    ctx.stroke();
    ctx.lineTo(w, hgt);
    ctx.lineTo(0, hgt);
    ctx.closePath();
    const g = ctx.createLinearGradient(0, 0, 0, hgt);
    g.addColorStop(0, 'rgba(' + rgb + ',' + fillA + ')');
    g.addColorStop(1, 'rgba(' + rgb + ',0)');
    ctx.fillStyle = g;
    ctx.fill();
  };
  series(state.hist.up, '143,184,255', 0.9, 0.18);
  series(state.hist.down, '0,230,118', 1, 0.25);
}
