'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open, state } = require('./harness');

function page(over = {}, opts = {}) {
  let st = state(over);
  const p = open({ ...opts, handlers: { state: () => structuredClone(st), ...(opts.handlers || {}) } });
  p.set = (o) => (st = state(o));
  return p;
}

// Every way a picture is not taken gives one message that names the user's file.
test('a refused logo names the file in one message', async () => {
  let refusal = 'x';
  const p = page({}, {
    handlers: {
      logos: () => ({ logos: ['/s/logos/a.png'], current: '/s/logos/a.png' }),
      logo_bytes: () => [1],
      add_logo: () => Promise.reject(refusal),
    },
  });
  await p.advance(0);
  const cases = [
    ['anim.gif', 'Only PNG and JPEG pictures can be used.', 'anim.gif: Можно использовать только изображения PNG и JPEG.'],
    ['huge.jpg', 'huge.jpg: the picture is 9000 x 6000 pixels, more than 8192 on a side', 'Не получилось: huge.jpg: the picture is 9000 x 6000 pixels, more than 8192 on a side'],
    ['big.png', 'the engine did not answer', 'Не получилось: big.png: the engine did not answer'],
  ];
  for (const [name, text, want] of cases) {
    refusal = text;
    p.document.querySelector('[data-logos="wear"] .add').click();
    const file = new p.window.File([new Uint8Array([1])], name);
    file.arrayBuffer = async () => new Uint8Array([1]).buffer;
    Object.defineProperty(p.$('file'), 'files', { value: [file], configurable: true });
    p.$('file').dispatchEvent(new p.window.Event('change'));
    await p.advance(0);
    assert.strictEqual(p.$('toast').textContent, want, name);
  }
});

test('a logo the core stores later gets its tile highlighted', async () => {
  let current = '/s/logos/a.png';
  const p = page({ settings: { logo: '/s/logos/a.png' } }, {
    handlers: {
      logos: () => ({ logos: ['/s/logos/a.png', '/s/logos/big.png'], current }),
      logo_bytes: () => [1],
      set_wall_logo: () => 'logo not usable: broken',
    },
  });
  await p.advance(0);
  const sel = () => p.document.querySelector('[data-logos="wear"] .logo.sel').title;
  assert.strictEqual(sel(), 'a.png');
  const drawn = p.named('logos').length;
  await p.advance(1000);
  assert.strictEqual(p.named('logos').length, drawn, 'the same settings draw nothing again');
  current = '/s/logos/big.png';
  p.set({ settings: { logo: current } });
  await p.advance(500);
  assert.strictEqual(sel(), 'big.png');
  // A logo without an answer in time: no message, nothing highlighted yet.
  p.handlers.use_logo = () => Promise.reject('');
  p.$('toast').textContent = '';
  p.document.querySelector('[data-logos="wear"] .logo').click();
  await p.advance(0);
  assert.strictEqual(p.$('toast').textContent, '');
  assert.strictEqual(sel(), 'big.png');
  // A wall logo the engine refuses: the message, and the wall keeps its tile.
  const wallSel = () => p.document.querySelector('[data-logos="wall"] .logo.sel').title;
  p.document.querySelector('[data-logos="wall"] .logo').click();
  await p.advance(0);
  assert.strictEqual(p.$('toast').textContent, 'Этот файл не подходит как логотип');
  assert.strictEqual(wallSel(), 'big.png');
});

test('size slider keeps a sent value until the state agrees or 4 s pass', async () => {
  const p = page({ settings: { size: 1 } });
  await p.advance(0);
  const r = p.$('sizeRange');
  assert.strictEqual(r.value, '100');
  assert.strictEqual(p.$('sizeName').textContent, 'Авто');
  r.dispatchEvent(new p.window.Event('pointerdown'));
  r.value = '120';
  r.dispatchEvent(new p.window.Event('input'));
  assert.strictEqual(p.named('set_size').length, 0, 'nothing is sent while dragging');
  await p.advance(500);
  assert.strictEqual(r.value, '120', 'a held slider is not redrawn');
  r.dispatchEvent(new p.window.Event('change'));
  assert.deepStrictEqual(p.named('set_size'), [{ v: 1.2 }]);
  assert.strictEqual(p.$('sizeName').textContent, '120% · Авто');
  assert.strictEqual(p.$('sizeName').title, 'Вернуть Авто');
  assert.strictEqual(r.style.getPropertyValue('--p'), '0.7');
  await p.advance(3500);
  assert.strictEqual(r.value, '120', 'the old state does not snap it back');
  await p.advance(1000);
  assert.strictEqual(r.value, '100', 'after 4 s the state holds');
  // The state reaching the value releases the hold at once.
  p.$('sizeName').click();
  p.set({ settings: { size: 1.2 } });
  await p.advance(500);
  assert.deepStrictEqual(p.named('set_size').pop(), { v: 1 });
  assert.strictEqual(r.value, '100');
  p.set({ settings: { size: 1 } });
  await p.advance(500);
  p.set({ settings: { size: 0.5 } });
  await p.advance(500);
  assert.strictEqual(r.value, '50');
});

test('segments send their values and follow the stored settings', async () => {
  const p = page({ settings: { side: 0.2, height: 0.12, tint: 'white', plate: 'black', wall_plate: 'white' } });
  await p.advance(0);
  const on = (id) => p.$(id).querySelector('.opt.on').dataset.v;
  assert.deepStrictEqual(['side', 'height', 'tint', 'plate', 'wallPlate'].map(on), ['0.2', '0.12', 'white', 'black', 'white']);
  p.$('side').querySelector('[data-v="-0.2"]').click();
  p.$('height').querySelector('[data-v="-0.12"]').click();
  p.$('tint').querySelector('[data-v="original"]').click();
  p.$('wallPlate').querySelector('[data-v="none"]').click();
  assert.deepStrictEqual(p.named('set_side'), [{ v: -0.2 }]);
  assert.deepStrictEqual(p.named('set_height'), [{ v: -0.12 }]);
  assert.deepStrictEqual(p.named('set_tint'), [{ v: 'original' }]);
  assert.deepStrictEqual(p.named('set_wall_plate'), [{ v: 'none' }]);
  assert.strictEqual(on('side'), '-0.2');
  await p.advance(500);
  assert.strictEqual(on('side'), '0.2', 'the stored value comes back with the next state');
  // Missing values fall back.
  p.set({ settings: { height: undefined, plate: undefined, tint: undefined, wall_x: 0.5 } });
  await p.advance(500);
  assert.deepStrictEqual(['height', 'plate', 'tint'].map(on), ['0', 'none', 'original']);
  assert.strictEqual(p.$('wallAuto').textContent, 'Своё · Авто');
  p.$('wallAuto').click();
  assert.deepStrictEqual(p.named('set_wall_at'), [{ x: -1, y: -1 }]);
  assert.strictEqual(p.$('wallAuto').textContent, 'Авто');
  assert.strictEqual(p.$('toast').textContent, 'Ищем место на стене');
  await p.advance(500);
  assert.strictEqual(p.$('wallAuto').textContent, 'Своё · Авто', 'the next state replaces the copy');
});

// Redraws fetch only the tiles they have not got; an added picture replaces its path's tile.
test('tiles are fetched once per picture and again only when it is replaced', async () => {
  const lib = ['/s/logos/a.png', '/s/logos/b.jpg'];
  let logos = lib.slice(0, 1);
  const p = page({ settings: { logo: lib[0] } }, {
    handlers: {
      logos: () => ({ logos: logos.slice(), current: lib[0] }),
      logo_bytes: ({ path }) => new Uint8Array(path.length).buffer,
      use_logo: () => null,
      add_logo: () => {
        logos = lib.slice();
        return lib[1];
      },
    },
  });
  await p.advance(0);
  const fetched = () => p.named('logo_bytes').map((a) => a.path + ' ' + a.tile);
  const src = (path) => p.document.querySelector(`[data-logos="wear"] .logo[title="${path.split('/').pop()}"] img`).src;
  assert.deepStrictEqual(fetched(), [lib[0] + ' 192']);
  const first = src(lib[0]);
  p.document.querySelector('[data-logos="wear"] .logo').click();
  await p.advance(1000);
  assert.ok(p.named('logos').length >= 2, 'the grid was drawn again');
  assert.deepStrictEqual(fetched(), [lib[0] + ' 192']);
  assert.strictEqual(src(lib[0]), first);

  const add = async () => {
    p.document.querySelector('[data-logos="wear"] .add').click();
    const file = new p.window.File([new Uint8Array([255, 216])], 'b.jpg');
    file.arrayBuffer = async () => new Uint8Array([255, 216]).buffer;
    Object.defineProperty(p.$('file'), 'files', { value: [file], configurable: true });
    p.$('file').dispatchEvent(new p.window.Event('change'));
    await p.advance(0);
  };
  await add();
  assert.deepStrictEqual(fetched(), [lib[0] + ' 192', lib[1] + ' 192']);
  const added = src(lib[1]);
  await add();
  assert.deepStrictEqual(fetched(), [lib[0] + ' 192', lib[1] + ' 192', lib[1] + ' 192'], 'the same name again');
  assert.notStrictEqual(src(lib[1]), added);
  assert.strictEqual(src(lib[0]), first);
});

test('switches, modes, camera list and logo grids', async () => {
  const p = page({ settings: { clothes_on: false, wall_on: true, wall_logo: '' } }, {
    handlers: {
      cameras: () => ({ cameras: ['Built-in', 'USB'], default: 'USB' }),
      logos: () => ({ logos: ['/root/proto/tarvin_logo.png', '/s/logos/a.JPG'], current: '/s/logos/a.JPG' }),
      logo_bytes: () => [1, 2, 3],
      use_logo: ({ path }) => (path.endsWith('.png') ? null : Promise.reject('logo not usable')),
      add_logo: () => Promise.reject('not a picture'),
      set_wall_logo: () => 'wall placed',
    },
  });
  await p.advance(0);
  assert.strictEqual(p.$('logoSwitch').getAttribute('aria-checked'), 'false');
  assert.ok(p.$('wallSwitch').classList.contains('on'));
  assert.strictEqual(p.$('camera').value, 'USB');
  p.$('camera').value = 'Built-in';
  p.$('camera').dispatchEvent(new p.window.Event('change'));
  assert.deepStrictEqual(p.named('set_camera'), [{ name: 'Built-in' }]);

  // Three grids, each with the tiles and the add tile; the wall uses the clothes logo.
  const grids = p.document.querySelectorAll('[data-logos]');
  assert.strictEqual(grids.length, 3);
  for (const g of grids) {
    assert.strictEqual(g.querySelectorAll('.logo').length, 3);
    assert.strictEqual(g.querySelector('.logo.sel').title, 'a.JPG');
  }
  const wallGrid = p.document.querySelector('[data-logos="wall"]');
  wallGrid.querySelector('.logo').click();
  await p.advance(0);
  assert.deepStrictEqual(p.named('set_wall_logo'), [{ path: '/root/proto/tarvin_logo.png' }]);
  assert.strictEqual(p.document.querySelector('[data-logos="wall"] .logo.sel').title, 'tarvin_logo.png');
  p.document.querySelector('[data-logos="wear"] .logo:nth-child(2)').click();
  await p.advance(0);
  assert.strictEqual(p.$('toast').textContent, 'Этот файл не подходит как логотип');

  // A chosen file that the core refuses: its text in the toast, the chooser emptied.
  p.document.querySelector('[data-logos="wall"] .add').click();
  const file = new p.window.File([new Uint8Array([137, 80])], 'my logo.png', { type: 'image/png' });
  file.arrayBuffer = async () => new Uint8Array([137, 80]).buffer; // not in jsdom
  Object.defineProperty(p.$('file'), 'files', { value: [file], configurable: true });
  p.$('file').dispatchEvent(new p.window.Event('change'));
  await p.advance(0);
  assert.deepStrictEqual(p.named('add_logo'), [{ name: 'my logo.png', data: [137, 80], wall: true }]);
  assert.strictEqual(p.$('toast').textContent, 'Не получилось: my logo.png: not a picture');

  // The wall switch selects its row; a click on a row shows only its card.
  p.$('wallSwitch').click();
  assert.deepStrictEqual(p.named('set_wall'), [{ on: false }]);
  assert.ok(p.$('setWall').hidden);
  p.$('wallSwitch').click();
  assert.ok(!p.$('setWall').hidden && p.$('setWear').hidden);
  p.document.querySelector('.mode[data-mode="wear"]').click();
  assert.ok(p.$('setWall').hidden && !p.$('setWear').hidden);
});

// A 1000 x 600 picture box showing a 960 x 540 frame.
async function wallPage(rect) {
  let st = state({ engine: { wall_on: true, wall_rect: rect }, settings: { wall_on: true } });
  const frame = (args, w) => {
    const buf = new w.ArrayBuffer(12);
    new w.DataView(buf).setBigUint64(0, BigInt(args.after + 1), true);
    return new Promise((r) => w.setTimeout(() => r(buf), 100));
  };
  const p = open({ handlers: { state: () => structuredClone(st), frame } });
  const box = p.$('screenBox');
  Object.defineProperty(box, 'clientWidth', { value: 1000, configurable: true });
  Object.defineProperty(box, 'clientHeight', { value: 600, configurable: true });
  p.setRect = (r) => (st = state({ engine: { wall_on: true, wall_rect: r }, settings: { wall_on: true } }));
  await p.advance(600);
  return p;
}
const px = (el) => ['left', 'top', 'width', 'height'].map((k) => Number(parseFloat(el.style[k]).toFixed(3)));
const pointer = (p, el, type, x, y) => el.dispatchEvent(new p.window.MouseEvent(type, { clientX: x, clientY: y, bubbles: true }));

test('the preview canvas rounds its corners only where the picture meets the box corners', async () => {
  const p = await wallPage([0.5, 0.25, 0.2, 0.1]);
  const c = p.$('preview');
  const box = p.$('screenBox');
  const cases = [
    [1000, 620, ''], // width-limited: bars above and below
    [1200, 540, ''], // height-limited: bars left and right
    [1000, 600, ''], // a fraction of a pixel past the round corner
    [960, 545, '21px'], // nearly the picture's shape: its corners stick out
  ];
  for (const [bw, bh, want] of cases) {
    Object.defineProperty(box, 'clientWidth', { value: bw, configurable: true });
    Object.defineProperty(box, 'clientHeight', { value: bh, configurable: true });
    await p.advance(200); // the next picture rounds it
    assert.strictEqual(c.style.borderRadius, want, `${bw}x${bh}`);
  }
  // A resized window rounds it at once, without waiting for a picture.
  Object.defineProperty(box, 'clientWidth', { value: 1000, configurable: true });
  Object.defineProperty(box, 'clientHeight', { value: 620, configurable: true });
  p.window.dispatchEvent(new p.window.Event('resize'));
  assert.strictEqual(c.style.borderRadius, '');
});

test('the wall box sits on the letterboxed frame and is dragged and sized', async () => {
  const p = await wallPage([0.5, 0.25, 0.2, 0.1]);
  const s = 1000 / 960; // width-limited: the frame is 562.5 px high, 18.75 px from the top
  const box = p.$('wallBox');
  assert.ok(box.hidden, 'hidden until the wall mode is selected');
  p.document.querySelector('.mode[data-mode="wall"]').click();
  await p.advance(500);
  assert.ok(!box.hidden);
  const oy = (600 - 540 * s) / 2;
  assert.deepStrictEqual(px(box), [0.5 * 960 * s, oy + 0.25 * 540 * s, 0.2 * 960 * s, 0.1 * 540 * s].map((v) => Number(v.toFixed(3))));
  assert.strictEqual(parseFloat(p.$('wallTip').style.top).toFixed(3), (oy + 0.35 * 540 * s + 22).toFixed(3));

  // Dragging the body far right stops with the centre on the frame's edge.
  pointer(p, box, 'pointerdown', 100, 100);
  assert.ok(box.classList.contains('drag'));
  pointer(p, box, 'pointermove', 2100, 100);
  pointer(p, box, 'pointerup', 2100, 100);
  await p.advance(0);
  const at = p.named('set_wall_at').pop();
  assert.ok(Math.abs(at.x - 1) < 1e-9 && Math.abs(at.y - 0.3) < 1e-9, JSON.stringify(at));
  assert.strictEqual(p.$('wallAuto').textContent, 'Своё · Авто');
  // The engine lags: the box stays where it was dropped for 2.5 s.
  await p.advance(2000);
  assert.ok(Math.abs(parseFloat(box.style.left) - 0.9 * 960 * s) < 1e-6);
  await p.advance(1000);
  assert.ok(Math.abs(parseFloat(box.style.left) - 0.5 * 960 * s) < 1e-6);

  // The corner sizes it, kept within 0.06..0.3 of the frame, proportions kept.
  pointer(p, p.$('wallCorner'), 'pointerdown', 0, 0);
  pointer(p, p.$('wallCorner'), 'pointermove', 5000, 0);
  pointer(p, p.$('wallCorner'), 'pointerup', 5000, 0);
  await p.advance(0);
  assert.deepStrictEqual(p.named('set_wall_size').pop(), { v: 0.3 });
  const last = p.calls.filter((c) => c[0] === 'set_wall_at' || c[0] === 'set_wall_size').slice(-2).map((c) => c[0]);
  assert.deepStrictEqual(last, ['set_wall_at', 'set_wall_size']);
  assert.ok(Math.abs(parseFloat(box.style.height) - 0.15 * 540 * s) < 1e-6);
  assert.strictEqual(p.$('wallSize').value, '30');
  await p.advance(3000);
  assert.strictEqual(p.$('wallSize').value, '30', 'held like a released slider');
  pointer(p, p.$('wallCorner'), 'pointerdown', 0, 0);
  pointer(p, p.$('wallCorner'), 'pointermove', -5000, 0);
  pointer(p, p.$('wallCorner'), 'pointerup', -5000, 0);
  await p.advance(0);
  assert.deepStrictEqual(p.named('set_wall_size').pop(), { v: 0.06 });

  // A press without a move sends nothing once the local place is old.
  await p.advance(3000);
  const sent = p.named('set_wall_at').length;
  pointer(p, box, 'pointerdown', 10, 10);
  pointer(p, box, 'pointerup', 10, 10);
  await p.advance(0);
  assert.strictEqual(p.named('set_wall_at').length, sent);
  // Without a place the press is ignored.
  p.setRect(null);
  await p.advance(500);
  assert.ok(box.hidden);
  pointer(p, box, 'pointerdown', 10, 10);
  assert.ok(!box.classList.contains('drag'));
});
