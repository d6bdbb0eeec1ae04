// The page's shared state: one object that every module reads and writes through `state.x`, so
// that a value set in one place is the value every other place sees. No module keeps a copy.

export const state = {
  // The bound bridge and its event subscription.
  api: null,
  onEvent: null,
  // The latest View and Stats records of the program.
  view: null,
  stats: { running: false, connecting: false, connectedAt: 0, up: 0, down: 0, upTotal: 0, downTotal: 0 },
  // Calls in flight that make the connect button show "busy".
  busyN: 0,
  // A subscription refresh is running.
  refreshing: false,
  // The connection test button: its state, text and the timer that resets it.
  lat: { state: 'idle', text: '', timer: 0 },
  // The chart's last minute of rates, one sample a second.
  hist: { up: new Array(60).fill(0), down: new Array(60).fill(0) },
  // What the chart shows last; a stats event that changes nothing (the idle state sends one every
  // second) draws nothing.
  chartDrawn: '',
  // The left column: animated on its first render, redrawn only when its signature changes.
  firstRender: true,
  leftSig: null,
  // The traffic bars' last drawn values, by group and kind: an unchanged bar is not animated again.
  barsShown: new Map(),
  // The connection state the page shows ('off', 'busy' or 'on').
  shownState: '',
  // Open sheets, the top one last.
  sheets: [],
  // Settings changed but not yet sent, and the timer that sends them.
  pendingSettings: null,
  saveTimer: 0,
  // Handlers of update progress events (the update sheet while it is open).
  progressListeners: new Set(),
  // The server list: its tab, search text, sort by latency, and the profiles whose results a
  // latency check of all still awaits (null while none runs).
  srv: { tab: null, search: '', sort: false, pending: null },
  // Recent taps on the privacy text of the about sheet.
  aboutTaps: [],
  // Number of the last toast shown.
  toastSeq: 0,
};
