'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open, state } = require('./harness');

// A page on the main view whose next state replies come from `engine()`.
async function mainView(engine, extra = {}) {
  let eng = engine;
  let over = extra;
  const p = open({ handlers: { state: () => state({ engine: eng, ...over }) } });
  await p.advance(0);
  p.setEngine = (e) => (eng = e);
  p.setState = (o) => (over = o);
  return p;
}

test('a reason shows after two equal answers, and so does its end', async () => {
  const p = await mainView({ reason: null });
  const seq = [
    ['far', false], // one odd answer never shows
    [null, false],
    ['far', false],
    ['far', true],
    ['turned', true], // a different reason: the old one holds for one more answer
    ['turned', true],
    [null, true],
    [null, false],
  ];
  const texts = [];
  for (const [r, shown] of seq) {
    p.setEngine({ reason: r });
    await p.advance(500);
    assert.strictEqual(!p.$('fix').hidden, shown, JSON.stringify(r));
    texts.push(p.$('fix').hidden ? '' : p.$('fixText').textContent);
  }
  assert.strictEqual(texts[3], 'Слишком далеко от камеры');
  assert.strictEqual(texts[5], 'Повернись к камере');
  // "looking" goes to the hint pill, not the card.
  p.setEngine({ reason: 'looking' });
  await p.advance(1000);
  assert.ok(p.$('fix').hidden);
  assert.ok(!p.$('hint').hidden);
  assert.match(p.$('hint').textContent, /Ищем, куда поставить логотип…/);
  assert.ok(p.$('hint').querySelector('.spin'));
});

test('fix card kinds, their buttons and close keys', async () => {
  // Blend on light fabric with the black tint already: a black patch is offered.
  const p = await mainView({ blend: 0.8, fab_L: 70 }, { settings: { tint: 'black' } });
  await p.advance(2000);
  assert.ok(p.$('fix').hidden, 'five ticks are not enough');
  await p.advance(500);
  assert.ok(!p.$('fix').hidden);
  assert.strictEqual(p.$('fixText').textContent, 'Логотип сливается с одеждой');
  assert.strictEqual(p.$('fixDo').textContent, 'Добавить подложку');
  p.$('fixDo').click();
  assert.deepStrictEqual(p.named('set_plate').pop(), { v: 'black' });
  assert.ok(p.$('fix').hidden);

  // Dark fabric, own tint: "Make it white"; closed, it stays away at this look.
  const q = await mainView({ blend: 0.9, fab_L: 20 });
  await p.advance(0);
  await q.advance(3000);
  assert.strictEqual(q.$('fixDo').textContent, 'Сделать белым');
  q.$('fixX').click();
  await q.advance(5000);
  assert.ok(q.$('fix').hidden);
  q.setState({ settings: { logo: '/lib/other.png' } });
  await q.advance(500);
  assert.ok(!q.$('fix').hidden, 'a new look brings it back');
  q.$('fixDo').click();
  assert.deepStrictEqual(q.named('set_tint').pop(), { v: 'white' });
  assert.ok(q.$('tint').querySelector('[data-v="white"]').classList.contains('on'));

  // A busy pattern with a patch set offers nothing.
  const b = await mainView({ busy: 1.5 }, { settings: { plate: 'white' } });
  await b.advance(4000);
  assert.ok(b.$('fix').hidden);
  b.setState({});
  await b.advance(500);
  assert.strictEqual(b.$('fixText').textContent, 'Под логотипом рисунок — его плохо видно');

  // Little light: 6 ticks at 20 fps; 0 fps never counts.
  const d = await mainView({ camera_fps: 0 });
  await d.advance(4000);
  assert.ok(d.$('fix').hidden);
  d.setEngine({ camera_fps: 20 });
  await d.advance(3000);
  assert.strictEqual(d.$('fixText').textContent, 'Мало света — логотип может дрожать');
  assert.ok(d.$('fixDo').hidden, 'no button');
  d.$('fixX').click();
  await d.advance(2000);
  assert.ok(d.$('fix').hidden);
  // Good light again empties the counter and drops the closed mark.
  d.setEngine({ camera_fps: 30 });
  await d.advance(4000);
  d.setEngine({ camera_fps: 20 });
  await d.advance(3000);
  assert.ok(d.$('fix').hidden, 'the counter never came down to 0');
  d.setEngine({ camera_fps: 30 });
  await d.advance(10000);
  d.setEngine({ camera_fps: 20 });
  await d.advance(3000);
  assert.ok(!d.$('fix').hidden);

  // A closed frame card stays away until its reason goes and comes back.
  const f = await mainView({ reason: 'no_room' });
  await f.advance(1000);
  f.$('fixX').click();
  await f.advance(2000);
  assert.ok(f.$('fix').hidden);
  f.setEngine({ reason: 'back' });
  await f.advance(1000);
  assert.strictEqual(f.$('fixText').textContent, 'Спиной к камере — логотип скрыт');
});

test('English page: fixed texts, line breaks and accessible names', async () => {
  for (const lang of ['en', undefined, 'de']) {
    const p = open({ handlers: { state: () => state({ system: { lang } }) } });
    await p.advance(0);
    assert.strictEqual(p.document.documentElement.lang, 'en');
    assert.strictEqual(p.$('finish').textContent, 'Got it');
    assert.strictEqual(p.$('sizeRange').getAttribute('aria-label'), 'Logo size');
    assert.strictEqual(p.$('wallSize').getAttribute('aria-label'), 'Размер логотипа на стене');
    assert.strictEqual(p.$('repX').getAttribute('aria-label'), 'Закрыть');
    const card = p.document.querySelector('.app div');
    assert.strictEqual(card.querySelectorAll('br').length, 2);
    assert.strictEqual(card.textContent, '1. Sources → +2. Video Capture Device3. Device: Tarvin Camera');
    assert.strictEqual(p.$('airText').textContent, 'Tarvin Camera on air');
  }
  const ru = open();
  await ru.advance(0);
  assert.strictEqual(ru.document.documentElement.lang, 'ru');
  assert.strictEqual(ru.$('finish').textContent, 'Понятно');
  assert.strictEqual(ru.$('airText').textContent, 'Tarvin Camera в эфире');
});

test('outside text is shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.hacked=1">';
  const p = open({
    handlers: {
      state: () => state({ webcam: 'none', system: { capture: evil, capture_log: ['old', evil] } }),
      cameras: () => ({ cameras: [evil, 'Cam'], default: evil }),
      logos: () => ({ logos: ['/lib/' + evil + '.png'], current: '' }),
      logo_bytes: () => [137, 80, 78, 71],
    },
  });
  await p.advance(500);
  const sel = p.$('camera');
  assert.strictEqual(sel.options[0].textContent, evil);
  assert.ok(sel.options[0].selected);
  const diag = p.$('previewWait').querySelector('.diag');
  assert.strictEqual(diag.textContent, evil + ' · 10 fr · 1920x1080 BGRA · ' + evil);
  assert.strictEqual(p.document.querySelectorAll('img[src="x"]').length, 0);
  assert.strictEqual(p.window.hacked, undefined);
  const q = open({ handlers: { state: () => state({ system: { camera_state: 'failed', camera_connected: false, camera_message: evil }, settings: { setup_done: false } }) } });
  await q.advance(0);
  assert.strictEqual(q.$('installErr').textContent, 'Не получилось установить: ' + evil);
  assert.strictEqual(q.document.querySelectorAll('img[src="x"]').length, 0);
});

test('wait texts and the on-air chip', async () => {
  const cases = [
    [{ webcam: 'none' }, 'Вебкамера не найдена. Подключи её, картинка появится сама.', 'ждёт вебкамеру', true],
    [{ webcam: 'silent' }, 'Вебкамера не отдаёт картинку. Переподключи её, картинка появится сама.', 'ждёт вебкамеру', true],
    [{ engine_running: false }, 'Запускаем…', 'в эфире', false],
    [{ system: { camera_connected: false, camera_restart: true } }, 'Запускаем движок… первый раз до 20 секунд', '— перезапусти Tarvin', true],
    [{ system: { camera_connected: false } }, 'Запускаем движок… первый раз до 20 секунд', 'не включена', true],
  ];
  for (const [over, wait, air, warn] of cases) {
    const p = open({ handlers: { state: () => state(over) } });
    await p.advance(0);
    const first = p.$('previewWait').firstChild.textContent;
    assert.strictEqual(first, wait);
    assert.strictEqual(p.$('airText').textContent, 'Tarvin Camera ' + air);
    assert.strictEqual(p.$('airDot').classList.contains('warn'), warn);
  }
});

// Another program on the engine's port: one message, no picture of it even
// when one comes, and no chip saying the camera is on air.
test('the port of the engine is taken', async () => {
  for (const [lang, want] of [
    ['ru', 'Порт 8090 занят другой программой. Закрой её и запусти Tarvin снова.'],
    ['en', 'Port 8090 is used by another program. Close it and start Tarvin again.'],
  ]) {
    const p = open({
      handlers: {
        state: () => state({ error: 'port_taken', engine_running: false, engine: {}, uptime: 3, system: { lang } }),
        frame: (args, w) => {
          const buf = new w.ArrayBuffer(8 + 4);
          new w.DataView(buf).setBigUint64(0, 9n, true);
          return buf;
        },
      },
    });
    const drawn = [];
    p.window.addEventListener('lv-frame', () => drawn.push(1));
    await p.advance(2000);
    assert.strictEqual(p.$('previewWait').textContent, want);
    assert.ok(p.$('preview').hidden && !p.$('previewWait').hidden);
    assert.strictEqual(drawn.length, 0, 'no picture of the other program is drawn');
    assert.ok(p.$('air').hidden);
    assert.strictEqual(p.named('start_engine').length, 0);
  }
});

test('preview: two frame calls in flight, only newer pictures drawn, waits without a picture', async () => {
  let seq = 0;
  let pending = 0;
  let maxPending = 0;
  let webcam = 'ok';
  let stale = false;
  const p = open({
    handlers: {
      state: () => state({ webcam }),
      frame: (args, w) => {
        pending++;
        maxPending = Math.max(maxPending, pending);
        return new Promise((resolve) => {
          w.setTimeout(() => {
            pending--;
            // A stale reply repeats an older picture; it must not be drawn.
            const n = stale ? 1 : ++seq;
            const buf = new w.ArrayBuffer(8 + 4);
            new w.DataView(buf).setBigUint64(0, BigInt(n), true);
            resolve(seq > 3 ? new w.ArrayBuffer(8) : buf);
          }, 30);
        });
      },
    },
  });
  const drawn = [];
  p.window.addEventListener('lv-frame', () => drawn.push(1));
  await p.advance(100);
  const asked = p.named('frame').map((a) => a.after);
  assert.deepStrictEqual(asked.slice(0, 2), [0, 1]);
  assert.strictEqual(maxPending, 2);
  assert.strictEqual(p.$('preview').width, 960);
  assert.strictEqual(drawn.length, 3); // pictures 1, 2 and 3, each once
  // Every request asks for something newer than what it already has.
  for (let i = 2; i < asked.length; i++) assert.ok(asked[i] > asked[i - 2], String(asked));
  // An 8-byte reply: wait text, then a retry 500 ms later with the same `after`.
  const before = p.named('frame').length;
  const last = p.named('frame').slice(-1)[0].after;
  await p.advance(400);
  assert.strictEqual(p.named('frame').length, before);
  assert.ok(p.$('preview').hidden && !p.$('previewWait').hidden);
  await p.advance(200);
  assert.ok(p.named('frame').length > before);
  assert.ok(p.named('frame').some((a, i) => i >= before && a.after === last));
  // A picture older than the one shown is never drawn.
  seq = 0;
  stale = true;
  const count = drawn.length;
  await p.advance(1000);
  assert.strictEqual(drawn.length, count);
  // No webcam: the canvas hides even while frames come.
  stale = false;
  webcam = 'none';
  await p.advance(1000);
  assert.ok(p.$('preview').hidden);
});

test('preview: the next frame call goes out before a picture is decoded, the newest waiting one is drawn next', async () => {
  // Replies every 30 ms per call, numbered in order, the number also the
  // payload's length; a decode takes 100 ms.
  let seq = 0;
  let pending = 0;
  const decodes = []; // [picture, newest reply at its start, calls in flight at its end]
  const p = open({
    handlers: {
      state: () => state({}),
      frame: (args, w) => {
        pending++;
        return new Promise((resolve) => {
          w.setTimeout(() => {
            pending--;
            const n = ++seq;
            const buf = new w.ArrayBuffer(8 + n);
            new w.DataView(buf).setBigUint64(0, BigInt(n), true);
            resolve(buf);
          }, 30);
        });
      },
    },
    decode: (blob, w) => {
      const started = [blob.size, seq];
      return new Promise((resolve) => {
        w.setTimeout(() => {
          decodes.push([...started, pending]);
          resolve({ width: 960, height: 540, n: blob.size, close() {} });
        }, 100);
      });
    },
  });
  const drawn = [];
  p.window.HTMLCanvasElement.prototype.getContext = () => ({ drawImage: (pic) => drawn.push(pic.n) });
  await p.advance(1000);
  assert.ok(decodes.length >= 5, JSON.stringify(decodes));
  for (const [picture, newest, inFlight] of decodes) {
    assert.strictEqual(picture, newest, 'a decode starts on the newest reply');
    assert.strictEqual(inFlight, 2, 'both calls stay out while a picture is decoded');
  }
  assert.deepStrictEqual(drawn, decodes.map((d) => d[0]));
  for (let i = 1; i < drawn.length; i++) assert.ok(drawn[i] > drawn[i - 1] + 1, String(drawn));
  // Nothing waits behind a decode: the calls kept their 30 ms pace.
  assert.ok(seq >= 60, String(seq));
});

test('Space hides the logo while held; L, R, S keys; modifiers and the drop-down', async () => {
  const p = await mainView({});
  p.key('keydown', ' ');
  p.key('keydown', ' ', { repeat: true });
  assert.deepStrictEqual(p.named('set_hide'), [{ on: true }]);
  await p.advance(500);
  assert.strictEqual(p.$('hint').textContent, 'Без логотипа, пока держишь пробел');
  // The window loses the keyboard while Space is held: the hide ends.
  p.window.dispatchEvent(new p.window.Event('blur'));
  assert.deepStrictEqual(p.named('set_hide'), [{ on: true }, { on: false }]);
  p.key('keyup', ' ');
  assert.strictEqual(p.named('set_hide').length, 2);

  p.key('keydown', 'д');
  assert.deepStrictEqual(p.named('set_logo_on'), [{ on: false }]);
  assert.strictEqual(p.$('logoSwitch').getAttribute('aria-checked'), 'false');
  p.key('keydown', 'L', { repeat: true });
  p.key('keydown', 'l', { ctrlKey: true });
  assert.strictEqual(p.named('set_logo_on').length, 1);
  p.key('keydown', 'к');
  assert.strictEqual(p.named('replace').length, 1);
  assert.strictEqual(p.$('toast').textContent, 'Ставим логотип заново');

  p.handlers.dump = () => 'nothing recorded yet';
  p.key('keydown', 'S');
  assert.strictEqual(p.$('toast').textContent, 'Сохраняем последние 90 секунд…');
  await p.advance(0);
  assert.strictEqual(p.$('toast').textContent, 'Не получилось сохранить');
  // Opened in the file manager, or else where it was saved.
  const folder = '/home/u/.cache/LumivarnLive/runs/dump_120000';
  for (const [reply, want] of [
    [{ folder, opened: true }, 'Сохранено — открыли в файловом менеджере'],
    [{ folder, opened: false }, 'Сохранено в ' + folder],
    [folder, 'Не получилось сохранить'],
    [{ folder: 'nothing recorded yet', opened: true }, 'Не получилось сохранить'],
  ]) {
    p.handlers.dump = () => reply;
    p.key('keydown', 'ы');
    await p.advance(0);
    assert.strictEqual(p.$('toast').textContent, want, JSON.stringify(reply));
  }

  // Space in the drop-down hides nothing; its release still ends a hide.
  p.key('keydown', ' ');
  p.$('camera').dispatchEvent(new p.window.KeyboardEvent('keydown', { key: ' ', bubbles: true }));
  assert.strictEqual(p.named('set_hide').length, 3);
  p.$('camera').dispatchEvent(new p.window.KeyboardEvent('keyup', { key: ' ', bubbles: true }));
  assert.deepStrictEqual(p.named('set_hide').pop(), { on: false });
});

test('toasts: a newer one replaces the shown one and stays its full 3 s', async () => {
  const p = await mainView({});
  p.key('keydown', 'r');
  await p.advance(2000);
  p.key('keydown', 'r');
  await p.advance(2500);
  assert.ok(p.$('toast').classList.contains('on'));
  await p.advance(600);
  assert.ok(!p.$('toast').classList.contains('on'));
});

test('update chip', async () => {
  const cases = [
    [{ enabled: true, state: 'available', version: '0.6.0', notes: 'new' }, 'Обновить до 0.6.0', false, 'new'],
    [{ enabled: true, state: 'downloading', progress: 0.426, notes: 'n' }, 'Скачиваем… 43%', true, 'n'],
    [{ enabled: true, state: 'ready' }, 'Устанавливаем…', true, ''],
    [{ enabled: true, state: 'failed', message: 'download failed: HTTP 404' }, 'Обновление не удалось', true, 'download failed: HTTP 404'],
    [{ enabled: true, state: 'latest' }, null],
    [{ enabled: false, state: 'available', version: '0.6.0' }, null],
  ];
  for (const [u, text, busy, tip] of cases) {
    const p = open({ handlers: { update_status: () => u } });
    await p.advance(0);
    assert.strictEqual(p.$('upd').hidden, text === null, JSON.stringify(u));
    if (text === null) continue;
    assert.strictEqual(p.$('upd').textContent, text);
    assert.strictEqual(p.$('upd').classList.contains('busy'), busy);
    assert.strictEqual(p.$('upd').title, tip);
    p.$('upd').click();
    assert.strictEqual(p.named('update_install').length, busy ? 0 : 1);
  }
  // Polled on ticks 0, 6, 12: every 3 s.
  const p = open();
  await p.advance(6000);
  assert.strictEqual(p.named('update_status').length, 3);
});
