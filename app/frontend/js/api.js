// Calls on the core: finding the bridge, one promise per call with the error's text as it came,
// and the subscription to the core's events.

import { state } from './state.js';
import { sleep } from './dom.js';

const EVENTS = ['view', 'stats', 'latency', 'toast', 'connecting', 'connecting-detail', 'tun-required',
  'import-request', 'update-progress'];

function toError(reason) {
  if (typeof reason === 'string') return new Error(reason);
  if (reason && typeof reason.message === 'string') return new Error(reason.message);
  return new Error(String(reason));
}
export function call(name, ...args) {
  return new Promise((resolve, reject) => {
    try {
      Promise.resolve(state.api[name](...args)).then(resolve, (e) => reject(toError(e)));
    } catch (e) {
      reject(toError(e));
    }
  });
}

export async function connectBridge() {
  for (let waits = 0; !window.quorvanta && waits < 40; waits++) {
    if (!window.quorvantaEvents && waits >= 3) break;
    await sleep(25);
  }
  if (window.quorvanta && window.quorvantaEvents) {
    state.api = window.quorvanta;
    state.onEvent = (name, fn) => window.quorvantaEvents.on(name, fn);
    return true;
  }
  return false;
}

// Routes each of the core's events to its handler; a handler that throws is reported on the
// console and the other events still arrive.
export function listen(handlers) {
  for (const name of EVENTS) {
    state.onEvent(name, (payload) => {
      try { handlers[name](payload); } catch (e) { console.warn('event ' + name + ': ' + e.message); }
    });
  }
}
