// A recording fake of the program's bridge, injected before the page's own scripts. Every call
// is recorded in window.__calls; answers come from window.__fakeConfig.responses[name]:
//   a plain value        resolves with it (a deep copy);
//   {reject: "text"}     rejects with that text (as the program does);
//   {hang: true}         never settles;
//   {delay: ms, value}   resolves after ms.
// Missing answers resolve with the config's view for view-returning methods, else null.
(function () {
  'use strict';
  // A scenario that reuses the page stores its configuration in sessionStorage before reloading.
  const stored = window.sessionStorage.getItem('qvFake');
  const cfg = stored ? JSON.parse(stored) : window.__fakeConfig;
  window.__fakeConfig = cfg;
  cfg.responses = cfg.responses || {};
  window.__calls = [];
  const handlers = {};
  const VIEW_METHODS = ['GetView', 'Toggle', 'Select', 'SetActiveGroup', 'SaveSettings', 'SetShowEdit'];
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  function answer(name) {
    const r = cfg.responses[name];
    if (r === undefined) return Promise.resolve(VIEW_METHODS.includes(name) ? copy(cfg.view) : null);
    if (r && typeof r === 'object' && !Array.isArray(r)) {
      if ('reject' in r) return Promise.reject(r.reject);
      if (r.hang) return new Promise(() => {});
      if ('delay' in r) return new Promise((res) => setTimeout(() => res(copy(r.value)), r.delay));
    }
    return Promise.resolve(copy(r));
  }
  const bridge = new Proxy({}, {
    get(_, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return (...args) => {
        window.__calls.push({ name, args: copy(args) });
        return answer(name);
      };
    },
  });
  const events = {
    on(name, fn) {
      (handlers[name] = handlers[name] || []).push(fn);
      return () => { const l = handlers[name]; const i = l.indexOf(fn); if (i >= 0) l.splice(i, 1); };
    },
  };
  window.__emit = (name, payload) => { for (const fn of (handlers[name] || []).slice()) fn(copy(payload)); };
  window.__handlerCount = (name) => (handlers[name] || []).length;
  if (cfg.late) {
    window.quorvantaEvents = events;
    setTimeout(() => { window.quorvanta = bridge; }, cfg.late);
  } else {
    window.quorvanta = bridge;
    window.quorvantaEvents = events;
  }
})();
