// The page in jsdom with a stand-in core (window.__LV__) and a clock the test
// moves by hand: timers run only when the test advances time.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const UI = path.join(__dirname, '..');
const HTML = fs.readFileSync(path.join(UI, 'index.html'), 'utf8').replace('<script src="app.js"></script>', '');
const SCRIPT = fs.readFileSync(path.join(UI, 'app.js'), 'utf8');

// A state reply of a ready user with a live engine; `over` replaces members.
function state(over = {}) {
  const base = {
    bundled: false,
    engine_running: true,
    engine: { camera_fps: 30, placed: true, reason: null, blend: 0.1, busy: 0.1, fab_L: 40, wall_on: false, wall_rect: null },
    log: [],
    port: 8090,
    settings: {
      setup_done: true, clothes_on: true, wall_on: false, logo: '/lib/brand.png', tint: 'original', plate: 'none',
      camera: '', wall_logo: '', size: 1, side: 0, height: 0, wall_plate: 'none', wall_size: 0.16, wall_x: -1, wall_y: -1, fps: 30,
    },
    system: { lang: 'ru', camera_auth: 3, camera_state: 'enabled', camera_connected: true, camera_restart: false, capture: 'Cam', webcam_frames: 10, webcam_size: '1920x1080 BGRA', capture_log: [] },
    uptime: 5,
    webcam: 'ok',
  };
  const out = { ...base, ...over };
  for (const k of ['engine', 'settings', 'system']) if (over[k] && typeof over[k] === 'object') out[k] = { ...base[k], ...over[k] };
  return out;
}

function open(opts = {}) {
  // `offset` moves only what Date.now says, as a clock set back or forward would.
  const clock = { t: opts.start !== undefined ? opts.start : Date.UTC(2026, 0, 5, 9, 0, 0), offset: 0, seq: 0, timers: [] };
  const calls = [];
  const handlers = {
    state: () => state(),
    update_status: () => ({ enabled: false, state: 'idle' }),
    report_load: () => [],
    frame: () => new ArrayBuffer(0),
    cameras: () => ({ cameras: ['Cam'], default: 'Cam' }),
    logos: () => ({ logos: [], current: '' }),
    ...(opts.handlers || {}),
  };
  const dom = new JSDOM(HTML, {
    runScripts: 'outside-only',
    pretendToBeVisual: true,
    beforeParse(window) {
      window.setTimeout = (fn, ms) => {
        const id = ++clock.seq;
        clock.timers.push({ id, at: clock.t + Math.max(0, ms || 0), fn });
        return id;
      };
      window.setInterval = (fn, ms) => {
        const id = ++clock.seq;
        clock.timers.push({ id, at: clock.t + ms, fn, every: ms });
        return id;
      };
      window.clearTimeout = window.clearInterval = (id) => {
        clock.timers = clock.timers.filter((x) => x.id !== id);
      };
      window.Date.now = () => clock.t + clock.offset;
      const picture = { width: opts.frameWidth || 960, height: opts.frameHeight || 540, close() {} };
      window.createImageBitmap = opts.decode ? (blob) => opts.decode(blob, window, picture) : async () => picture;
      window.URL.createObjectURL = () => 'blob:lumivarn://app/' + ++clock.seq;
      window.URL.revokeObjectURL = () => {};
      window.HTMLCanvasElement.prototype.getContext = () => ({ drawImage() {} });
      const invoke = (name, args) => {
        calls.push([name, JSON.parse(JSON.stringify(args))]);
        const h = handlers[name];
        if (!h) return Promise.resolve(null);
        try {
          return Promise.resolve(h(args, window));
        } catch (e) {
          return Promise.reject(e);
        }
      };
      // The preview's raw-bytes door answers through the same "frame" handler.
      // The upload door answers through the "add_logo" handler, its bytes as numbers.
      window.__LV__ = {
        invoke,
        frame: (after) => invoke('frame', { after }),
        addLogo: (name, data, wall) => invoke('add_logo', { name, data: Array.from(new Uint8Array(data)), wall }),
      };
    },
  });
  const { window } = dom;
  const flush = async () => {
    for (let i = 0; i < 30; i++) await new Promise((r) => setImmediate(r));
  };
  // Moves the clock, running every timer that falls due on the way.
  const advance = async (ms) => {
    const end = clock.t + ms;
    await flush();
    for (;;) {
      const due = clock.timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      clock.t = Math.max(clock.t, due.at);
      if (due.every) due.at += due.every;
      else clock.timers = clock.timers.filter((x) => x !== due);
      due.fn();
      await flush();
    }
    clock.t = end;
    await flush();
  };
  window.eval(SCRIPT);
  const $ = (id) => window.document.getElementById(id);
  const named = (name) => calls.filter((c) => c[0] === name).map((c) => c[1]);
  const key = (type, k, extra = {}) =>
    window.document.dispatchEvent(new window.KeyboardEvent(type, { key: k, code: k === ' ' ? 'Space' : '', bubbles: true, ...extra }));
  return { window, document: window.document, $, calls, named, handlers, clock, flush, advance, key, setClock: (t) => (clock.t = t) };
}

module.exports = { open, state };
