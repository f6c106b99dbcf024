'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open, state } = require('./harness');

const stepOf = (p) => [1, 2, 3, 4].find((i) => p.$('s' + i).classList.contains('cur'));
const visible = (p, id) => !p.$(id).hidden;

test('the first state chooses the screen and the setup step', async () => {
  const cases = [
    // camera_auth, camera_state, connected, setup_done -> screen, step
    [0, 'none', false, false, 'setup', 1],
    [2, 'none', false, false, 'setup', 1],
    [3, 'none', false, false, 'setup', 2],
    [3, 'installing', false, false, 'setup', 2],
    [3, 'enabled', false, false, 'setup', 3],
    [3, 'failed', true, false, 'setup', 3],
    [3, 'enabled', true, true, 'main', null],
    [3, 'none', false, true, 'setup', 2],
    [0, 'enabled', true, true, 'setup', 1],
  ];
  for (const [auth, cs, conn, done, screen, step] of cases) {
    const p = open({ handlers: { state: () => state({ system: { camera_auth: auth, camera_state: cs, camera_connected: conn }, settings: { setup_done: done } }) } });
    await p.advance(0);
    const label = JSON.stringify([auth, cs, conn, done]);
    assert.ok(p.$(screen).classList.contains('on'), label);
    assert.strictEqual(p.document.querySelectorAll('section.screen.on').length, 1, label);
    if (step) {
      assert.strictEqual(stepOf(p), step, label);
      for (let i = 1; i <= 4; i++) {
        assert.strictEqual(visible(p, 'b' + i), i === step, label + ' b' + i);
        assert.strictEqual(p.$('s' + i).classList.contains('done'), i < step, label + ' s' + i);
        assert.strictEqual(p.$('s' + i).querySelector('.n').textContent, i < step ? '✓' : String(i));
      }
    }
  }
});

test('step 1 shows the denied text only when access is denied', async () => {
  for (const [auth, denied] of [[0, false], [1, false], [2, true]]) {
    const p = open({ handlers: { state: () => state({ system: { camera_auth: auth } }) } });
    await p.advance(0);
    assert.strictEqual(visible(p, 'camDenied'), denied);
    assert.strictEqual(visible(p, 'askCam'), !denied);
  }
});

test('step 2 follows the installation state', async () => {
  const cases = [
    // state, message -> approve/openSettings, waiting, install, error text (null: hidden)
    ['none', '', false, false, true, null],
    ['installing', '', false, true, false, null],
    ['waiting_user', '', true, true, false, null],
    ['failed', 'denied [OSSystemExtensionErrorDomain 8]', false, false, true, 'Не получилось установить: denied [OSSystemExtensionErrorDomain 8]'],
    ['failed', '', false, false, true, 'Не получилось установить: '],
    ['needs_restart', '', false, false, true, 'Чтобы закончить установку, перезапусти Tarvin.'],
  ];
  for (const [cs, msg, approve, waiting, install, err] of cases) {
    const p = open({ handlers: { state: () => state({ system: { camera_state: cs, camera_connected: false, camera_message: msg }, settings: { setup_done: false } }) } });
    await p.advance(0);
    assert.strictEqual(stepOf(p), 2, cs);
    assert.strictEqual(visible(p, 'approve'), approve, cs);
    assert.strictEqual(visible(p, 'openSettings'), approve, cs);
    assert.strictEqual(visible(p, 'waiting'), waiting, cs);
    assert.strictEqual(visible(p, 'install'), install, cs);
    assert.strictEqual(visible(p, 'installErr'), err !== null, cs);
    if (err !== null) assert.strictEqual(p.$('installErr').textContent, err);
  }
});

test('install opens the settings 1.5 s later; Next, Got it and the air chip move between screens', async () => {
  let st = state({ system: { camera_state: 'none', camera_connected: false }, settings: { setup_done: false } });
  const p = open({ handlers: { state: () => st, install_camera: () => Promise.reject('failed at once') } });
  await p.advance(0);
  p.$('install').click();
  await p.advance(1400);
  assert.deepStrictEqual(p.named('open_camera_settings'), []);
  await p.advance(100);
  assert.strictEqual(p.named('open_camera_settings').length, 1);

  st = state({ system: { camera_state: 'enabled', camera_connected: true }, settings: { setup_done: false } });
  await p.advance(500);
  assert.strictEqual(stepOf(p), 3);
  // Losing the camera never moves a step back.
  st = state({ system: { camera_state: 'none', camera_connected: false }, settings: { setup_done: false } });
  await p.advance(500);
  assert.strictEqual(stepOf(p), 3);

  p.$('toApps').click();
  assert.strictEqual(stepOf(p), 4);
  p.handlers.setup_done = () => Promise.reject('disk full');
  p.$('finish').click();
  await p.advance(0);
  assert.ok(p.$('setup').classList.contains('on'), 'a failed setup_done stays on step 4');
  p.handlers.setup_done = () => null;
  p.$('finish').click();
  await p.advance(0);
  assert.ok(p.$('main').classList.contains('on'));
  assert.strictEqual(p.named('setup_done').length, 2);

  // Not connected: the air chip leads back to the setup, which skips what is met.
  st = state({ system: { camera_state: 'none', camera_connected: false } });
  await p.advance(500);
  p.$('air').click();
  assert.ok(p.$('setup').classList.contains('on'));
  assert.strictEqual(stepOf(p), 2);
  p.$('finish').click();
  await p.advance(0);
  st = state();
  await p.advance(500);
  p.$('air').click();
  assert.ok(p.$('main').classList.contains('on'), 'connected: the chip does nothing');
});

test('the engine is started while allowed, not running and never started', async () => {
  const cases = [
    [3, false, 0, true],
    [3, false, 4, false],
    [3, true, 0, false],
    [0, false, 0, false],
  ];
  for (const [auth, running, uptime, starts] of cases) {
    const p = open({ handlers: { state: () => state({ system: { camera_auth: auth }, engine_running: running, uptime }) } });
    await p.advance(1000);
    assert.strictEqual(p.named('start_engine').length > 0, starts, JSON.stringify([auth, running, uptime]));
    if (starts) assert.strictEqual(p.named('start_engine').length, 3, 'on every tick');
  }
});

test('a failed state or one without system draws nothing', async () => {
  const p = open({ handlers: { state: () => state({ system: null }) } });
  await p.advance(1000);
  assert.ok(!p.$('setup').classList.contains('on') && !p.$('main').classList.contains('on'));
  assert.deepStrictEqual(p.named('start_engine'), []);
  p.handlers.state = () => Promise.reject('busy');
  await p.advance(1000);
  assert.ok(!p.$('main').classList.contains('on'));
});
