'use strict';
process.env.TZ = 'Europe/Moscow'; // local time is UTC+3 all year
const test = require('node:test');
const assert = require('node:assert');
const { open, state } = require('./harness');

const session = (over = {}) => ({ start: Date.UTC(2026, 0, 1, 9, 0), end: Date.UTC(2026, 0, 1, 10, 0), live: 3600, wear: 1800, wall: 0, logo: 'brand.png', wall_logo: '', ...over });
const LIVE = { camera_fps: 30, placed: true, wall_on: true, wall_rect: [0.1, 0.1, 0.2, 0.1] };

function page(over = {}, opts = {}) {
  let st = state(over);
  const p = open({ ...opts, handlers: { state: () => structuredClone(st), ...(opts.handlers || {}) } });
  p.set = (o) => (st = state(o));
  return p;
}
const last = (p, name) => p.named(name).slice(-1)[0];

test('state replies 10 s apart count 2 s each', async () => {
  const p = page({}, {
    handlers: { state: (a, w) => (w.Date.now() % 10000 === 0 ? state({ engine: LIVE, settings: { logo: '', wall_logo: '/l/wall.png' } }) : Promise.reject('slow')) },
  });
  await p.advance(29 * 10000);
  assert.strictEqual(p.named('report_save').length, 0, '58 s: no save');
  assert.ok(p.$('repBtn').hidden, '58 s: no chip');
  await p.advance(10000);
  const saved = last(p, 'report_save').sessions;
  assert.strictEqual(saved.length, 1);
  assert.deepStrictEqual(
    { ...saved[0] },
    { start: Date.UTC(2026, 0, 5, 9, 0), end: Date.UTC(2026, 0, 5, 9, 5), live: 60, wear: 60, wall: 60, logo: 'Tarvin', wall_logo: 'wall.png' },
  );
  assert.strictEqual(p.$('repBtn').textContent, 'В кадре 1 мин');
});

test('59 s of live time: no save, no row, no chip; then saves 30 s apart', async () => {
  const p = page({ engine: { camera_fps: 30, placed: false } });
  await p.advance(59000);
  assert.strictEqual(p.named('report_save').length, 0);
  assert.ok(p.$('repBtn').hidden);
  await p.advance(1000);
  assert.strictEqual(p.named('report_save').length, 1);
  assert.strictEqual(p.$('repBtn').textContent, 'Отчёт', 'no logo time yet');
  assert.ok(!p.$('repBtn').hidden);
  await p.advance(30000);
  assert.strictEqual(p.named('report_save').length, 1);
  await p.advance(500);
  assert.strictEqual(p.named('report_save').length, 2);
  // Space held while placed: live grows, wear does not.
  p.set({ engine: { camera_fps: 30, placed: true } });
  p.key('keydown', ' ');
  await p.advance(31000);
  const s = last(p, 'report_save').sessions[0];
  assert.strictEqual(s.wear, 0);
  assert.ok(s.live > 120);
});

test('a clock set back counts no negative time; no frames count nothing', async () => {
  const p = page({ engine: { camera_fps: 30, placed: true } });
  await p.advance(40000);
  p.clock.offset = -3600 * 1000;
  await p.advance(30000);
  p.clock.offset = 0;
  p.set({ engine: { camera_fps: 0, placed: true } });
  await p.advance(60000);
  p.set({ engine: { camera_fps: 30, placed: true } });
  await p.advance(0);
  // 40 s + 30 s (one step of the set-back clock counts 0) = 69.5 s, then nothing.
  const s = last(p, 'report_save').sessions[0];
  assert.ok(s.live >= 69 && s.live <= 70, String(s.live));
});

test('the saved list keeps the current session first and at most 50', async () => {
  const old = Array.from({ length: 50 }, (_, i) => session({ start: i }));
  const p = page({ engine: { camera_fps: 30 } }, { handlers: { report_load: () => old } });
  await p.advance(0);
  assert.ok(!p.$('repBtn').hidden, 'older sessions show the chip at once');
  assert.strictEqual(p.$('repBtn').textContent, 'Отчёт');
  await p.advance(61000);
  const saved = last(p, 'report_save').sessions;
  assert.strictEqual(saved.length, 50);
  assert.strictEqual(saved[1].start, 0);
  assert.strictEqual(saved[49].start, 48);
  // A file holding an object is no list of sessions.
  const q = page({ engine: { camera_fps: 30 } }, { handlers: { report_load: () => ({ live: 600 }) } });
  await q.advance(1000);
  assert.ok(q.$('repBtn').hidden);
});

test('report panel: ten rows, dates in local time, the text for the brand', async () => {
  const rows = Array.from({ length: 12 }, (_, i) => session({ start: Date.UTC(2026, 0, 5, 21, 30), end: Date.UTC(2026, 0, 5, 22, 45), live: 3600 + i, wear: 90 }));
  rows.splice(1, 0, session({ live: 59 }), { broken: true });
  const p = page({}, { handlers: { report_load: () => rows } });
  const copied = [];
  Object.defineProperty(p.window.navigator, 'clipboard', { value: { writeText: async (t) => copied.push(t) }, configurable: true });
  await p.advance(0);
  p.$('repBtn').click();
  assert.ok(!p.$('report').hidden);
  const list = p.$('repList').querySelectorAll('.row');
  assert.strictEqual(list.length, 10);
  assert.ok(list[0].classList.contains('sel'));
  assert.strictEqual(list[0].querySelector('b').textContent, '06.01.2026, 00:30–01:45');
  assert.strictEqual(list[0].querySelector('small').textContent, 'одежда 2 мин · стена 0 мин');
  assert.match(p.$('repNote').textContent, /Хранится только на этом компьютере\.$/);
  list[1].click();
  assert.ok(p.$('repList').querySelectorAll('.row')[1].classList.contains('sel'));
  p.$('repCopy').click();
  await p.advance(0);
  assert.deepStrictEqual(copied, [
    'Tarvin — отчёт об эфире\n06.01.2026, 00:30–01:45 (60 мин)\nЛоготип на одежде: 2 мин (2%) — brand.png\nЛоготип на стене: 0 мин (0%)',
  ]);
  assert.strictEqual(p.$('toast').textContent, 'Скопировано — вставь в сообщение бренду');
  p.$('repX').click();
  assert.ok(p.$('report').hidden);

  // English, with wall time and no clothes time.
  const en = page({ system: { lang: 'en' } }, { handlers: { report_load: () => [session({ live: 600, wear: 0, wall: 300, wall_logo: 'w.png' })] } });
  const got = [];
  Object.defineProperty(en.window.navigator, 'clipboard', { value: { writeText: async (t) => got.push(t) }, configurable: true });
  await en.advance(0);
  en.$('repBtn').click();
  en.$('repCopy').click();
  await en.advance(0);
  assert.deepStrictEqual(got, ['Tarvin - stream report\n01.01.2026, 12:00–13:00 (10 min)\nLogo on the clothes: 0 min (0%)\nLogo on the wall: 5 min (50%) — w.png']);

  // An empty list: the note says so and the copy button is off.
  const empty = page({}, { handlers: { report_load: () => [session({ live: 10 })] } });
  await empty.advance(0);
  empty.$('repBtn').click();
  assert.strictEqual(empty.$('repNote').textContent, 'Пока пусто: отчёт появится после первой минуты работы.');
  assert.ok(empty.$('repCopy').disabled);
});
