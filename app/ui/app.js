// The page's behaviour: the state poll that drives both screens, the preview
// loop, the controls, the setup steps and the brand report. Outside text
// (camera names, logs, messages, file names) only ever goes in as text.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const now = () => Date.now();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // ---- shared routines ----
  let LANG = 'ru';
  let view = '';
  const tr = (ru, en) => (LANG === 'ru' ? ru : en);
  const call = (name, args) => window.__LV__.invoke(name, args || {});
  const quiet = (p) => {
    p.catch(() => {});
  };
  const errText = (e) => (typeof e === 'string' ? e : e && e.message !== undefined ? e.message : String(e));
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

  function show(id) {
    if (view === id) return;
    view = id;
    for (const s of document.querySelectorAll('section.screen')) s.classList.toggle('on', s.id === id);
  }

  let toastTimer = null;
  function toast(text) {
    const t = $('toast');
    t.textContent = text;
    t.classList.add('on');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => t.classList.remove('on'), 3000);
  }

  function opts(id, value, numeric = true) {
    for (const o of $(id).querySelectorAll('.opt')) {
      const on = numeric ? Math.abs(Number(o.dataset.v) - Number(value)) < 1e-6 : o.dataset.v === value;
      o.classList.toggle('on', on);
    }
  }

  // Our own English texts; their line breaks become <br> elements.
  function setLines(el, text) {
    el.textContent = '';
    text.split('\n').forEach((line, i) => {
      if (i) el.appendChild(document.createElement('br'));
      el.appendChild(document.createTextNode(line));
    });
  }

  function applyLang(word) {
    LANG = word === 'ru' ? 'ru' : 'en';
    document.documentElement.lang = LANG;
    if (LANG === 'ru') return;
    for (const el of document.querySelectorAll('[data-en]')) setLines(el, el.getAttribute('data-en'));
    $('sizeRange').setAttribute('aria-label', 'Logo size');
  }

  // ---- page state ----
  let st = null;
  let logoOn = true;
  let wallOn = false;
  let selMode = 'wear';
  let holding = false;
  let previewUp = false;
  let noWebcam = false;
  // Another program holds the engine's port: its pictures are never ours.
  let portTaken = false;
  const noPicture = () => noWebcam || portTaken;
  let logosKey = null; // the settings' two logos when the grids were last drawn
  let live = false;
  let lastReason = null;
  let reasonSeen = 0;
  let shownReason = null;
  let hintShown = '';
  let sizeHeld = false;
  let sizeWant = null;
  let sizeWantAt = 0;
  let wallHeld = false;
  let wallWant = null;
  let wallWantAt = 0;
  let wallDrag = null;
  let wallLocal = null;
  let wallLocalAt = 0;
  let blendTicks = 0;
  let busyTicks = 0;
  let darkTicks = 0;
  const fixClosed = {};
  let fixAction = null;
  let fileFor = 'wear';
  let updTick = 0;
  let upd = null;
  let setupStep = 1;
  let lastEngine = {};

  const settings = () => (st && st.settings && typeof st.settings === 'object' ? st.settings : {});
  const systemOf = (s) => (s && s.system && typeof s.system === 'object' ? s.system : null);
  const camEnabled = (sys) => sys.camera_state === 'enabled' || sys.camera_connected === true;

  // ---- the tick ----
  async function tick() {
    if (updTick++ % 6 === 0) drawUpdate();
    let s;
    try {
      s = await call('state');
    } catch (e) {
      return;
    }
    st = s;
    const sys = systemOf(s);
    if (!sys) return;
    const set = obj(s.settings);
    if (!view) {
      applyLang(sys.lang);
      const ready = sys.camera_auth === 3 && camEnabled(sys) && set.setup_done === true;
      show(ready ? 'main' : 'setup');
      drawLogos();
      drawCameras();
      logoOn = set.clothes_on !== false;
      wallOn = set.wall_on === true;
      drawSwitches();
    }
    // A logo the core stored later (the engine took it after the call gave up)
    // gets its tile highlighted.
    if (logosKey !== null && logoKey(set) !== logosKey) {
      // A picture taken late may have replaced one of the same name.
      dropTile(set.logo);
      dropTile(set.wall_logo);
      drawLogos();
    }
    if (sys.camera_auth === 3 && s.engine_running === false && s.uptime === 0) quiet(call('start_engine'));
    if (view === 'setup') {
      drawSetup();
    } else if (view === 'main') {
      const e = obj(s.engine);
      drawMain(s);
      repCount(e, s.engine_running === true && 'camera_fps' in e);
    }
  }

  // ---- setup ----
  function drawSetup() {
    const sys = systemOf(st) || {};
    if (sys.camera_auth === 3 && setupStep === 1) setupStep = 2;
    if (setupStep === 2 && camEnabled(sys)) setupStep = 3;
    for (let i = 1; i <= 4; i++) {
      const row = $('s' + i);
      row.classList.toggle('done', i < setupStep);
      row.classList.toggle('cur', i === setupStep);
      row.querySelector('.n').textContent = i < setupStep ? '✓' : String(i);
      $('b' + i).hidden = i !== setupStep;
    }
    if (setupStep === 1) {
      const denied = sys.camera_auth === 2;
      $('camDenied').hidden = !denied;
      $('askCam').hidden = denied;
    } else if (setupStep === 2) {
      const s = sys.camera_state;
      const waitingUser = s === 'waiting_user';
      const busy = waitingUser || s === 'installing';
      $('approve').hidden = !waitingUser;
      $('openSettings').hidden = !waitingUser;
      $('waiting').hidden = !busy;
      $('install').hidden = busy;
      const err = $('installErr');
      err.hidden = !(s === 'failed' || s === 'needs_restart');
      if (s === 'needs_restart') {
        err.textContent = tr('Чтобы закончить установку, перезапусти Tarvin.', 'Start Tarvin again to finish the installation.');
      } else if (s === 'failed') {
        const msg = typeof sys.camera_message === 'string' ? sys.camera_message : '';
        err.textContent = tr('Не получилось установить: ', 'Could not install it: ') + msg;
      }
    }
  }

  $('askCam').addEventListener('click', () => quiet(call('request_camera')));
  $('install').addEventListener('click', () => {
    quiet(call('install_camera'));
    setTimeout(() => quiet(call('open_camera_settings')), 1500);
  });
  $('openSettings').addEventListener('click', () => quiet(call('open_camera_settings')));
  $('toApps').addEventListener('click', () => {
    setupStep = 4;
    drawSetup();
  });
  $('finish').addEventListener('click', async () => {
    try {
      await call('setup_done');
    } catch (e) {
      return;
    }
    show('main');
  });

  // ---- main view ----
  const REASONS = {
    looking: ['Ищем, куда поставить логотип…', 'Finding where to put the logo…'],
    no_person: ['Не вижу человека в кадре', 'No one in the frame'],
    back: ['Спиной к камере — логотип скрыт', 'Back to the camera - the logo is hidden'],
    far: ['Слишком далеко от камеры', 'Too far from the camera'],
    turned: ['Повернись к камере', 'Turn to the camera'],
    no_room: ['Грудь не в кадре — опусти камеру или отодвинься', 'The chest is out of the frame - lower the camera or move back'],
  };
  const reasonText = (r) => (Object.prototype.hasOwnProperty.call(REASONS, r) ? tr(...REASONS[r]) : null);

  function drawMain(s) {
    const sys = systemOf(s);
    const e = obj(s.engine);
    lastEngine = e;
    const webcamOff = s.webcam === 'none' || s.webcam === 'silent';
    if (noWebcam && !webcamOff) drawCameras();
    noWebcam = webcamOff;
    portTaken = s.error === 'port_taken';
    live = s.engine_running === true && 'camera_fps' in e && !noPicture();
    if (!previewUp) {
      previewUp = true;
      previewLoop();
    }

    // Wait text, with what the webcam really sends while it sends nothing.
    const w = $('previewWait');
    let text;
    if (portTaken) text = tr('Порт 8090 занят другой программой. Закрой её и запусти Tarvin снова.', 'Port 8090 is used by another program. Close it and start Tarvin again.');
    else if (s.webcam === 'none') text = tr('Вебкамера не найдена. Подключи её, картинка появится сама.', 'No webcam found. Plug one in, and the picture comes back by itself.');
    else if (s.webcam === 'silent') text = tr('Вебкамера не отдаёт картинку. Переподключи её, картинка появится сама.', 'The webcam sends no picture. Plug it in again, and the picture comes back by itself.');
    else if (s.engine_running !== true) text = tr('Запускаем…', 'Starting…');
    else text = tr('Запускаем движок… первый раз до 20 секунд', 'Starting the engine… up to 20 seconds the first time');
    w.textContent = text;
    if (noWebcam) {
      const log = Array.isArray(sys.capture_log) ? sys.capture_log : [];
      const parts = [
        sys.capture ? String(sys.capture) : '-',
        (Number.isFinite(sys.webcam_frames) ? sys.webcam_frames : 0) + ' fr',
        sys.webcam_size ? String(sys.webcam_size) : '',
        log.length ? String(log[log.length - 1]) : '',
      ].filter((p) => p !== '');
      const d = document.createElement('div');
      d.className = 'diag';
      d.textContent = parts.join(' · ');
      w.appendChild(d);
    }

    // The on-air chip.
    const conn = sys.camera_connected === true;
    $('airDot').classList.toggle('warn', !(conn && !noWebcam));
    let chip;
    let tip;
    if (conn && noWebcam) {
      chip = tr('ждёт вебкамеру', 'is waiting for the webcam');
      tip = tr('Без вебкамеры Tarvin Camera нечего показать', 'Tarvin Camera has nothing to show without a webcam');
    } else if (conn) {
      chip = tr('в эфире', 'on air');
      tip = tr('Tarvin Camera отдаёт картинку: выбери её в OBS, Telegram или Zoom', 'Tarvin Camera is sending the picture: pick it in OBS, Telegram or Zoom');
    } else if (sys.camera_restart) {
      chip = tr('— перезапусти Tarvin', '- restart Tarvin');
      tip = tr('Tarvin Camera обновилась — новая версия заработает, когда Tarvin запустится снова', 'Tarvin Camera was updated - the new version starts when Tarvin starts again');
    } else {
      chip = tr('не включена', 'is not on');
      tip = tr('Tarvin Camera не включена — нажми, чтобы настроить', 'Tarvin Camera is not on - click to set it up');
    }
    $('airText').textContent = 'Tarvin Camera ' + chip;
    // Without our engine the camera carries no picture of ours: no chip at all.
    $('air').hidden = portTaken;
    $('air').title = tip;
    $('air').classList.toggle('link', !conn);

    // A reason, and its end, shows only after two equal answers in a row.
    const r = live && logoOn && !holding && typeof e.reason === 'string' && e.reason ? e.reason : null;
    reasonSeen = r === lastReason ? reasonSeen + 1 : 0;
    lastReason = r;
    if (reasonSeen >= 1) shownReason = r;

    drawHint(e);
    drawControls();
    drawWall();
    drawFix(e);
  }

  function drawHint(e) {
    const wallLooking = live && wallOn && !holding && selMode === 'wall' && !Array.isArray(e.wall_rect);
    const hint = $('hint');
    hint.hidden = !(shownReason === 'looking' || holding || wallLooking);
    let key = '';
    if (holding) key = 'hold';
    else if (shownReason === 'looking') key = 'looking';
    else if (wallLooking) key = 'wall';
    // A rewrite restarts the spinner, which then jerks.
    if (key === hintShown) return;
    hintShown = key;
    hint.textContent = '';
    if (!key) return;
    if (key !== 'hold') {
      const sp = document.createElement('span');
      sp.className = 'spin';
      hint.appendChild(sp);
    }
    const texts = {
      hold: tr('Без логотипа, пока держишь пробел', 'No logo while you hold space'),
      looking: reasonText('looking'),
      wall: tr('Ищем место на стене…', 'Finding a spot on the wall…'),
    };
    hint.appendChild(document.createTextNode(texts[key]));
  }

  // ---- fix card ----
  function drawFix(e) {
    const s = settings();
    const light = typeof e.fab_L === 'number' && e.fab_L >= 50;
    const step = (n, cond) => (cond ? n + 1 : Math.max(0, n - 1));
    const printing = live && logoOn && !holding;
    blendTicks = step(blendTicks, printing && typeof e.blend === 'number' && e.blend >= 0.5);
    busyTicks = step(busyTicks, printing && typeof e.busy === 'number' && e.busy >= 1);
    darkTicks = step(darkTicks, live && typeof e.camera_fps === 'number' && e.camera_fps > 0 && e.camera_fps < 24);
    const tint = s.tint || 'original';
    const plate = s.plate || 'none';
    const look = [s.logo, s.tint, s.plate].join('|');
    const frameReason = shownReason && shownReason !== 'looking' ? shownReason : null;
    if (!frameReason) delete fixClosed.frame;
    if (darkTicks === 0) delete fixClosed.dark;

    const patch = () => {
      const v = light ? 'black' : 'white';
      opts('plate', v, false);
      quiet(call('set_plate', { v }));
    };
    const patchLabel = tr('Добавить подложку', 'Add a patch');
    let card = null;
    if (blendTicks >= 6 && fixClosed.blend !== look) {
      const want = light ? 'black' : 'white';
      const blendText = tr('Логотип сливается с одеждой', 'The logo blends with your clothes');
      if (tint !== want) {
        card = {
          kind: 'blend', key: look, text: blendText,
          label: want === 'white' ? tr('Сделать белым', 'Make it white') : tr('Сделать чёрным', 'Make it black'),
          act: () => {
            opts('tint', want, false);
            quiet(call('set_tint', { v: want }));
          },
        };
      } else if (plate === 'none') {
        card = { kind: 'blend', key: look, text: blendText, label: patchLabel, act: patch };
      }
    }
    if (!card && busyTicks >= 6 && plate === 'none' && fixClosed.busy !== look) {
      card = { kind: 'busy', key: look, text: tr('Под логотипом рисунок — его плохо видно', 'There is a pattern under the logo - it is hard to see'), label: patchLabel, act: patch };
    }
    if (!card && frameReason && reasonText(frameReason) && fixClosed.frame !== frameReason) {
      card = { kind: 'frame', key: frameReason, text: reasonText(frameReason) };
    }
    if (!card && darkTicks >= 6 && !fixClosed.dark) {
      card = { kind: 'dark', key: true, text: tr('Мало света — логотип может дрожать', 'Low light - the logo may shake') };
    }
    const fix = $('fix');
    fix.hidden = !card;
    if (!card) {
      fixAction = null;
      return;
    }
    $('fixText').textContent = card.text;
    const btn = $('fixDo');
    btn.hidden = !card.label;
    btn.textContent = card.label || '';
    fixAction = card;
  }

  $('fixX').addEventListener('click', () => {
    if (fixAction) fixClosed[fixAction.kind] = fixAction.key;
    $('fix').hidden = true;
  });
  $('fixDo').addEventListener('click', () => {
    if (!fixAction || !fixAction.act) return;
    blendTicks = 0;
    busyTicks = 0;
    fixAction.act();
    $('fix').hidden = true;
  });

  // ---- update chip ----
  async function drawUpdate() {
    let u;
    try {
      u = await call('update_status');
    } catch (e) {
      return;
    }
    upd = obj(u);
    const state = upd.enabled === true ? upd.state : 'idle';
    const chip = $('upd');
    const pct = Math.round(100 * (typeof upd.progress === 'number' ? upd.progress : 0));
    const texts = {
      available: tr('Обновить до ', 'Update to ') + String(upd.version || ''),
      downloading: tr('Скачиваем… ', 'Downloading… ') + pct + '%',
      installing: tr('Устанавливаем…', 'Installing…'),
      ready: tr('Устанавливаем…', 'Installing…'),
      failed: tr('Обновление не удалось', 'The update failed'),
    };
    chip.hidden = !Object.prototype.hasOwnProperty.call(texts, state);
    if (chip.hidden) return;
    chip.textContent = texts[state];
    chip.classList.toggle('busy', state !== 'available');
    chip.title = String((state === 'failed' ? upd.message : upd.notes) || '');
  }
  $('upd').addEventListener('click', () => {
    if (!upd || upd.enabled !== true || upd.state !== 'available') return;
    quiet(call('update_install'));
    toast(tr('Скачиваем обновление', 'Downloading the update'));
  });

  $('air').addEventListener('click', () => {
    const sys = systemOf(st);
    if (!sys || sys.camera_connected === true) return;
    setupStep = 1;
    show('setup');
    drawSetup();
  });

  // ---- preview ----
  function showCanvas(on) {
    $('preview').hidden = !on;
    $('previewWait').hidden = on;
  }

  // The box does not clip its children to its round corners (that clip made
  // every picture's repaint costlier); the canvas, letterboxed by object-fit,
  // rounds its own corners where the picture would stick out of the box's by
  // more than half a pixel.
  const kInnerRadius = 21; // the box's 24 px corner radius inside its 3 px border
  function roundPreview() {
    const c = $('preview');
    if (!c.width || !c.height || !$('screenBox').clientWidth || !$('screenBox').clientHeight) return;
    const L = letterbox();
    const out = Math.hypot(Math.max(0, kInnerRadius - L.ox), Math.max(0, kInnerRadius - L.oy));
    const want = out > kInnerRadius + 0.5 ? kInnerRadius + 'px' : '';
    if (c.style.borderRadius !== want) c.style.borderRadius = want;
  }
  window.addEventListener('resize', roundPreview);

  // Two requests in flight at all times: a reply is followed at once by the
  // next request, before its picture is decoded, so a slow decode or draw
  // never leaves the engine's next picture unasked for. Pictures that arrive
  // while one is decoded wait as one, the newest; a picture is drawn only
  // when it is newer than the one shown.
  function previewLoop() {
    const canvas = $('preview');
    let drawn = 0; // sequence number of the picture on the canvas
    let next = 0; // `after` of the next request: above what is already asked for
    let newest = null; // the newest reply not drawn yet: { seq, buf }
    let drawing = false;
    const drawLoop = async () => {
      drawing = true;
      while (newest) {
        const { seq, buf } = newest;
        newest = null;
        if (seq <= drawn || noPicture()) continue;
        let pic;
        try {
          pic = await createImageBitmap(new Blob([new Uint8Array(buf, 8)], { type: 'image/jpeg' }));
        } catch (e) {
          continue;
        }
        if (seq <= drawn || noPicture()) {
          if (pic.close) pic.close();
          continue;
        }
        drawn = seq;
        if (pic.width !== canvas.width || pic.height !== canvas.height) {
          canvas.width = pic.width;
          canvas.height = pic.height;
        }
        roundPreview();
        const ctx = canvas.getContext('2d');
        if (ctx) ctx.drawImage(pic, 0, 0);
        if (pic.close) pic.close();
        showCanvas(true);
        window.dispatchEvent(new Event('lv-frame'));
      }
      drawing = false;
    };
    const fetchLoop = async () => {
      let after = next++;
      for (;;) {
        let buf = null;
        try {
          buf = await window.__LV__.frame(after);
        } catch (e) {
          buf = null;
        }
        if (Object.prototype.toString.call(buf) !== "[object ArrayBuffer]" || buf.byteLength <= 8 || noPicture()) {
          // No webcam or no engine of ours: an old frame would mislead, the wait text says why.
          newest = null;
          showCanvas(false);
          await sleep(500);
          continue;
        }
        const seq = Number(new DataView(buf).getBigUint64(0, true));
        next = Math.max(next, seq);
        after = next++;
        if (seq > drawn && !(newest && newest.seq >= seq)) newest = { seq, buf };
        if (!drawing) drawLoop();
      }
    };
    fetchLoop();
    fetchLoop();
  }

  // ---- controls ----
  function showSize(v) {
    const r = $('sizeRange');
    const value = Math.round(v * 100);
    r.value = String(value);
    r.style.setProperty('--p', String((value - 50) / 100));
    const name = $('sizeName');
    if (value === 100) {
      name.textContent = tr('Авто', 'Auto');
      name.title = tr('Самый крупный, который сидя виден целиком', 'The biggest that stays whole while you sit');
    } else {
      name.textContent = value + '% · ' + tr('Авто', 'Auto');
      name.title = tr('Вернуть Авто', 'Back to Auto');
    }
  }
  function showWallSize(v) {
    const r = $('wallSize');
    const value = Math.round(v * 100);
    r.value = String(value);
    r.style.setProperty('--p', String((value - 6) / 24));
    $('wallSizeName').textContent = value + '%';
  }

  function drawControls() {
    const s = settings();
    const t = now();
    if (sizeWant !== null && (Math.abs(s.size - sizeWant) <= 0.001 || t - sizeWantAt > 4000)) sizeWant = null;
    if (!sizeHeld && sizeWant === null && typeof s.size === 'number') showSize(s.size);
    opts('side', s.side);
    opts('height', s.height || 0);
    opts('plate', s.plate || 'none', false);
    opts('wallPlate', s.wall_plate || 'none', false);
    opts('tint', s.tint || 'original', false);
    const ws = typeof s.wall_size === 'number' && s.wall_size ? s.wall_size : 0.16;
    if (wallWant !== null && (Math.abs(ws - wallWant) <= 0.001 || t - wallWantAt > 4000)) wallWant = null;
    if (!wallHeld && wallWant === null) showWallSize(ws);
    drawPlace();
  }

  function drawPlace() {
    const auto = !(settings().wall_x >= 0);
    const b = $('wallAuto');
    b.textContent = auto ? tr('Авто', 'Auto') : tr('Своё · Авто', 'Own · Auto');
    b.title = auto ? tr('Место выбрано само: самый спокойный кусок стены рядом с тобой', 'Found by itself: the calmest bit of wall near you') : tr('Вернуть Авто', 'Back to Auto');
  }

  function sendSize(v) {
    sizeWant = v;
    sizeWantAt = now();
    showSize(v);
    quiet(call('set_size', { v }));
  }
  function holdWallSize(v) {
    wallWant = v;
    wallWantAt = now();
    showWallSize(v);
  }

  const sizeRange = $('sizeRange');
  sizeRange.addEventListener('pointerdown', () => {
    sizeHeld = true;
  });
  sizeRange.addEventListener('input', () => {
    sizeHeld = true;
    showSize(Number(sizeRange.value) / 100);
  });
  sizeRange.addEventListener('change', () => {
    sizeHeld = false;
    sendSize(Number(sizeRange.value) / 100);
    sizeRange.blur();
  });
  $('sizeName').addEventListener('click', () => sendSize(1));

  const wallRange = $('wallSize');
  wallRange.addEventListener('pointerdown', () => {
    wallHeld = true;
  });
  wallRange.addEventListener('input', () => {
    wallHeld = true;
    showWallSize(Number(wallRange.value) / 100);
  });
  wallRange.addEventListener('change', () => {
    wallHeld = false;
    const v = Number(wallRange.value) / 100;
    holdWallSize(v);
    quiet(call('set_wall_size', { v }));
    wallRange.blur();
  });
  document.addEventListener('pointerup', () => {
    sizeHeld = false;
    wallHeld = false;
  });

  const SEGMENTS = { tint: 'set_tint', plate: 'set_plate', wallPlate: 'set_wall_plate', side: 'set_side', height: 'set_height' };
  for (const [id, cmd] of Object.entries(SEGMENTS)) {
    const numeric = id === 'side' || id === 'height';
    for (const o of $(id).querySelectorAll('.opt')) {
      o.addEventListener('click', () => {
        const v = numeric ? Number(o.dataset.v) : o.dataset.v;
        opts(id, v, numeric);
        quiet(call(cmd, { v }));
      });
    }
  }

  function drawSwitches() {
    for (const [id, on] of [['logoSwitch', logoOn], ['wallSwitch', wallOn]]) {
      $(id).classList.toggle('on', on);
      $(id).setAttribute('aria-checked', String(on));
    }
  }
  function selectMode(mode) {
    selMode = mode;
    for (const row of document.querySelectorAll('.mode')) row.classList.toggle('sel', row.dataset.mode === mode);
    $('setWear').hidden = mode !== 'wear';
    $('setWall').hidden = mode !== 'wall';
  }
  function toggleLogo() {
    logoOn = !logoOn;
    quiet(call('set_logo_on', { on: logoOn }));
    drawSwitches();
  }
  $('logoSwitch').addEventListener('click', toggleLogo);
  $('wallSwitch').addEventListener('click', () => {
    wallOn = !wallOn;
    drawSwitches();
    quiet(call('set_wall', { on: wallOn }));
    if (wallOn) selectMode('wall');
  });
  for (const row of document.querySelectorAll('.mode')) {
    row.addEventListener('click', (ev) => {
      if (ev.target.closest('.switch')) return;
      selectMode(row.dataset.mode);
    });
  }

  $('wallAuto').addEventListener('click', () => {
    quiet(call('set_wall_at', { x: -1, y: -1 }));
    settings().wall_x = -1;
    drawPlace();
    toast(tr('Ищем место на стене', 'Finding a spot on the wall'));
  });

  // ---- wall box ----
  const validRect = (r) => Array.isArray(r) && r.length === 4 && r.every((n) => typeof n === 'number' && Number.isFinite(n));

  // The frame is drawn whole, letterboxed, inside the picture box.
  function letterbox() {
    const box = $('screenBox');
    const c = $('preview');
    const bw = box.clientWidth;
    const bh = box.clientHeight;
    const iw = c.width || 16;
    const ih = c.height || 9;
    const k = Math.min(bw / iw, bh / ih);
    return { k, iw, ih, ox: (bw - iw * k) / 2, oy: (bh - ih * k) / 2 };
  }
  function placeBox(rect) {
    const L = letterbox();
    const [x, y, w, h] = rect;
    const box = $('wallBox');
    box.style.left = L.ox + x * L.iw * L.k + 'px';
    box.style.top = L.oy + y * L.ih * L.k + 'px';
    box.style.width = w * L.iw * L.k + 'px';
    box.style.height = h * L.ih * L.k + 'px';
    const tip = $('wallTip');
    tip.style.left = box.style.left;
    tip.style.top = L.oy + y * L.ih * L.k + h * L.ih * L.k + 22 + 'px';
  }
  function shownRect() {
    if (wallLocal && (wallDrag || now() - wallLocalAt < 2500)) return wallLocal;
    return validRect(lastEngine.wall_rect) ? lastEngine.wall_rect : null;
  }
  function drawWall() {
    roundPreview();
    const rect = shownRect();
    const on = wallOn && selMode === 'wall' && !holding && !!rect && !$('preview').hidden;
    $('wallBox').hidden = !on;
    $('wallTip').hidden = !on;
    if (on && !wallDrag) placeBox(rect);
  }

  const wallBox = $('wallBox');
  wallBox.addEventListener('pointerdown', (ev) => {
    let start = null;
    if (wallLocal && now() - wallLocalAt < 2500) start = wallLocal;
    else {
      wallLocal = null;
      if (validRect(lastEngine.wall_rect)) start = lastEngine.wall_rect;
    }
    if (!start) return;
    if (wallBox.setPointerCapture && ev.pointerId !== undefined) {
      try {
        wallBox.setPointerCapture(ev.pointerId);
      } catch (e) {
        // a synthetic pointer cannot be captured; the drag works without
      }
    }
    wallDrag = { corner: ev.target === $('wallCorner'), x: ev.clientX, y: ev.clientY, rect: start.slice() };
    wallBox.classList.add('drag');
    ev.preventDefault();
  });
  wallBox.addEventListener('pointermove', (ev) => {
    if (!wallDrag) return;
    const L = letterbox();
    const dx = (ev.clientX - wallDrag.x) / (L.iw * L.k);
    const dy = (ev.clientY - wallDrag.y) / (L.ih * L.k);
    const [x0, y0, w0, h0] = wallDrag.rect;
    const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
    let rect;
    if (wallDrag.corner) {
      const w = clamp(w0 + dx, 0.06, 0.3);
      rect = [x0, y0, w, (h0 * w) / w0];
    } else {
      rect = [clamp(x0 + dx, -w0 / 2, 1 - w0 / 2), clamp(y0 + dy, -h0 / 2, 1 - h0 / 2), w0, h0];
    }
    wallLocal = rect;
    wallLocalAt = now();
    placeBox(rect);
  });
  async function endWallDrag() {
    if (!wallDrag) return;
    const corner = wallDrag.corner;
    wallDrag = null;
    wallBox.classList.remove('drag');
    if (!wallLocal) return;
    wallLocalAt = now();
    const [x, y, w, h] = wallLocal;
    const cx = x + w / 2;
    const cy = y + h / 2;
    settings().wall_x = cx;
    drawPlace();
    try {
      await call('set_wall_at', { x: cx, y: cy });
    } catch (e) {
      // the stored place comes back with the next state
    }
    if (!corner) return;
    const v = Math.round(w * 100) / 100;
    showWallSize(v);
    try {
      await call('set_wall_size', { v });
    } catch (e) {
      // likewise
    }
    holdWallSize(v);
  }
  wallBox.addEventListener('pointerup', endWallDrag);
  wallBox.addEventListener('pointercancel', endWallDrag);

  // ---- logo grids ----
  // Tiles are small PNGs the core makes of each picture, kept here by path: a
  // redraw fetches only the tiles it has not got, and a picture added under a
  // path drops that path's tile.
  const TILE_SIDE = 192;
  const tiles = new Map(); // path -> promise of the tile's object URL
  function dropTile(p) {
    const t = tiles.get(p);
    if (!t) return;
    tiles.delete(p);
    t.then((u) => URL.revokeObjectURL(u), () => {});
  }
  function tileOf(p) {
    let t = tiles.get(p);
    if (!t) {
      t = call('logo_bytes', { path: p, tile: TILE_SIDE }).then((bytes) =>
        URL.createObjectURL(new Blob([bytes], { type: 'image/png' })),
      );
      tiles.set(p, t);
    }
    // A picture the core cannot show keeps its tile, empty, and is asked again next time.
    return t.catch(() => {
      if (tiles.get(p) === t) tiles.delete(p);
      return '';
    });
  }
  const baseName = (p) => {
    const n = String(p || '').split('/').pop();
    return n || 'Tarvin';
  };
  const logoKey = (set) => String(set.logo || '') + '\n' + String(set.wall_logo || '');
  async function drawLogos() {
    logosKey = logoKey(settings());
    let r;
    let urls;
    try {
      r = obj(await call('logos'));
      const paths = Array.isArray(r.logos) ? r.logos.map(String) : [];
      for (const p of [...tiles.keys()]) if (!paths.includes(p)) dropTile(p);
      urls = await Promise.all(paths.map(async (p) => [p, await tileOf(p)]));
    } catch (e) {
      return;
    }
    const current = String(r.current || '');
    for (const grid of document.querySelectorAll('[data-logos]')) {
      const wall = grid.getAttribute('data-logos') === 'wall';
      const chosen = wall ? settings().wall_logo || current : current;
      grid.textContent = '';
      for (const [p, u] of urls) {
        const tile = document.createElement('button');
        tile.className = 'logo' + (p === chosen ? ' sel' : '');
        tile.title = baseName(p);
        const img = document.createElement('img');
        img.src = u;
        img.alt = baseName(p);
        tile.appendChild(img);
        tile.addEventListener('click', async () => {
          let reply;
          let refused = false;
          try {
            reply = await call(wall ? 'set_wall_logo' : 'use_logo', { path: p });
          } catch (e) {
            // "" is no answer in time: the core follows the engine and the
            // tile is highlighted once the engine has the logo.
            if (errText(e) === '') return;
            refused = true;
          }
          // The wall's refusal comes as the engine's reply; "" is no answer yet.
          if (refused || (wall && typeof reply === 'string' && reply !== 'wall placed' && reply !== '')) {
            toast(tr('Этот файл не подходит как логотип', 'This file cannot be used as a logo'));
            return;
          }
          if (wall && reply === 'wall placed') settings().wall_logo = p;
          drawLogos();
        });
        grid.appendChild(tile);
      }
      const add = document.createElement('button');
      add.className = 'logo add';
      add.title = tr('Свой логотип: PNG с прозрачным фоном', 'Your logo: a PNG with a transparent background');
      add.textContent = '+';
      add.addEventListener('click', () => {
        fileFor = wall ? 'wall' : 'wear';
        $('file').click();
      });
      grid.appendChild(add);
    }
  }

  // One message for a picture that was not taken, naming the user's file.
  function logoRefusal(name, text) {
    if (text === 'Only PNG and JPEG pictures can be used.') {
      return name + ': ' + tr('Можно использовать только изображения PNG и JPEG.', 'Only PNG and JPEG pictures can be used.');
    }
    return tr('Не получилось: ', 'Did not work: ') + (name && text.includes(name) ? text : name + ': ' + text);
  }

  // The picture travels as its bytes (an upload through the window's own
  // scheme): a photo as an array of numbers cost the window minutes.
  const MAX_PICTURE_BYTES = 288 * 1024 * 1024;

  $('file').addEventListener('change', async () => {
    const input = $('file');
    const f = input.files && input.files[0];
    if (!f) return;
    const wall = fileFor === 'wall';
    try {
      if (f.size > MAX_PICTURE_BYTES) throw f.name + ': the file is larger than 288 MB';
      const data = await f.arrayBuffer();
      const path = await window.__LV__.addLogo(f.name, data, wall);
      if (wall) settings().wall_logo = path;
      dropTile(path);
      drawLogos();
    } catch (e) {
      // The file may have been stored and be taken later.
      for (const p of [...tiles.keys()]) if (baseName(p) === f.name) dropTile(p);
      toast(logoRefusal(f.name, errText(e)));
    } finally {
      input.value = '';
    }
  });

  // ---- cameras ----
  async function drawCameras() {
    let r;
    try {
      r = obj(await call('cameras'));
    } catch (e) {
      return;
    }
    const list = Array.isArray(r.cameras) ? r.cameras.map(String) : [];
    const current = settings().camera || String(r.default || '');
    const sel = $('camera');
    sel.textContent = '';
    for (const name of list) {
      const o = document.createElement('option');
      o.value = name;
      o.textContent = name;
      o.selected = name === current;
      sel.appendChild(o);
    }
  }
  $('camera').addEventListener('change', () => quiet(call('set_camera', { name: $('camera').value })));

  // ---- keys ----
  function endHold() {
    if (!holding) return;
    holding = false;
    quiet(call('set_hide', { on: false }));
  }
  document.addEventListener('keydown', (ev) => {
    if (view !== 'main' || ev.target === $('camera')) return;
    if (ev.metaKey || ev.ctrlKey || ev.altKey) return;
    if (ev.key === ' ' || ev.code === 'Space') {
      ev.preventDefault();
      if (!holding) {
        holding = true;
        quiet(call('set_hide', { on: true }));
      }
      return;
    }
    if (ev.repeat || typeof ev.key !== 'string') return;
    const k = ev.key.toLowerCase();
    if (k === 'l' || k === 'д') toggleLogo();
    else if (k === 'r' || k === 'к') {
      quiet(call('replace'));
      toast(tr('Ставим логотип заново', 'Placing the logo anew'));
    } else if (k === 's' || k === 'ы') saveLast90();
  });
  document.addEventListener('keyup', (ev) => {
    if (ev.key === ' ' || ev.code === 'Space') endHold();
  });
  // A Space release the window never sees must not leave the logo hidden.
  window.addEventListener('blur', endHold);

  async function saveLast90() {
    toast(tr('Сохраняем последние 90 секунд…', 'Saving the last 90 seconds…'));
    let reply;
    try {
      reply = await call('dump');
    } catch (e) {
      return;
    }
    // The core says whether the desktop's file manager showed the folder.
    const folder = reply && typeof reply === 'object' && typeof reply.folder === 'string' ? reply.folder : '';
    if (folder.startsWith('/')) {
      if (reply.opened === true) toast(tr('Сохранено — открыли в файловом менеджере', 'Saved - opened in the file manager'));
      else toast(tr('Сохранено в ', 'Saved to ') + folder);
    } else toast(tr('Не получилось сохранить', 'Could not save it'));
  }

  // ---- brand report ----
  let repSessions = null;
  let repNow = null;
  let repLast = 0;
  let repSaved = 0;
  let repSel = 0;
  const mins = (sec) => Math.floor((Number(sec) || 0) / 60 + 0.5);
  const share = (s, liveSec) => (Number(liveSec) > 0 ? Math.round((100 * (Number(s) || 0)) / Number(liveSec)) : 0);
  const p2 = (n) => String(n).padStart(2, '0');

  function repWhen(e) {
    const a = new Date(Number(e.start));
    const b = new Date(Number(e.end));
    return `${p2(a.getDate())}.${p2(a.getMonth() + 1)}.${a.getFullYear()}, ${p2(a.getHours())}:${p2(a.getMinutes())}–${p2(b.getHours())}:${p2(b.getMinutes())}`;
  }
  function repText(e) {
    const min = tr('мин', 'min');
    let l3 = tr('Логотип на одежде', 'Logo on the clothes') + ': ' + mins(e.wear) + ' ' + min + ' (' + share(e.wear, e.live) + '%)';
    if (Number(e.wear) > 0) l3 += ' — ' + e.logo;
    let l4 = tr('Логотип на стене', 'Logo on the wall') + ': ' + mins(e.wall) + ' ' + min + ' (' + share(e.wall, e.live) + '%)';
    if (Number(e.wall) > 0) l4 += ' — ' + e.wall_logo;
    return [tr('Tarvin — отчёт об эфире', 'Tarvin - stream report'), repWhen(e) + ' (' + mins(e.live) + ' ' + min + ')', l3, l4].join('\n');
  }

  function repCount(e, f) {
    const t = now();
    // A clock set back counts nothing rather than negative time.
    const dt = repLast ? Math.max(0, Math.min(2, (t - repLast) / 1000)) : 0;
    repLast = t;
    if (!repSessions) return;
    const s = settings();
    if (!repNow) repNow = { start: t, end: t, live: 0, wear: 0, wall: 0, logo: baseName(s.logo), wall_logo: '' };
    repNow.end = t;
    if (f && typeof e.camera_fps === 'number' && e.camera_fps > 0) {
      repNow.live += dt;
      if (e.placed === true && logoOn && !holding) {
        repNow.wear += dt;
        repNow.logo = baseName(s.logo);
      }
      if (e.wall_on === true && 'wall_rect' in e && e.wall_rect !== null && !holding) {
        repNow.wall += dt;
        repNow.wall_logo = baseName(s.wall_logo || s.logo);
      }
    }
    if (t - repSaved > 30000 && repNow.live >= 60) {
      repSaved = t;
      quiet(call('report_save', { sessions: [repNow, ...repSessions].slice(0, 50) }));
    }
    const chip = $('repBtn');
    const m = mins(Math.max(repNow.wear, repNow.wall));
    chip.hidden = repNow.live < 60 && repSessions.length === 0;
    chip.textContent = m > 0 ? tr('В кадре ', 'On screen ') + m + tr(' мин', ' min') : tr('Отчёт', 'Report');
    if (!$('report').hidden) drawReport();
  }

  function repList() {
    return [repNow, ...(repSessions || [])].filter((e) => e && typeof e === 'object' && Number(e.live) >= 60).slice(0, 10);
  }
  function drawReport() {
    const list = repList();
    repSel = list.length ? Math.min(repSel, list.length - 1) : 0;
    const note = $('repNote');
    const rows = $('repList');
    rows.textContent = '';
    $('repCopy').disabled = list.length === 0;
    if (!list.length) {
      note.textContent = tr('Пока пусто: отчёт появится после первой минуты работы.', 'Empty for now: it appears after the first minute.');
      return;
    }
    note.textContent = tr('Сколько минут логотип был в кадре Tarvin Camera. Хранится только на этом компьютере.', "How many minutes the logo was in Tarvin Camera's picture. Kept only on this computer.");
    const min = tr('мин', 'min');
    list.forEach((e, i) => {
      const row = document.createElement('div');
      row.className = 'row' + (i === repSel ? ' sel' : '');
      const when = document.createElement('b');
      when.textContent = repWhen(e);
      const total = document.createElement('span');
      total.textContent = mins(e.live) + ' ' + min;
      const small = document.createElement('small');
      small.textContent = [tr('одежда', 'clothes'), mins(e.wear), min, '·', tr('стена', 'wall'), mins(e.wall), min].join(' ');
      row.append(when, total, small);
      row.addEventListener('click', () => {
        repSel = i;
        drawReport();
      });
      rows.appendChild(row);
    });
  }

  $('repBtn').addEventListener('click', () => {
    const panel = $('report');
    panel.hidden = !panel.hidden;
    if (!panel.hidden) {
      repSel = 0;
      drawReport();
    }
  });
  $('repX').addEventListener('click', () => {
    $('report').hidden = true;
  });
  $('repCopy').addEventListener('click', async () => {
    const e = repList()[repSel];
    if (!e) return;
    const text = repText(e);
    let copied = false;
    try {
      await navigator.clipboard.writeText(text);
      copied = true;
    } catch (err) {
      copied = false;
    }
    if (!copied) {
      const area = document.createElement('textarea');
      area.value = text;
      document.body.appendChild(area);
      area.select();
      try {
        document.execCommand('copy');
      } catch (err) {
        // nothing more to try
      }
      area.remove();
    }
    toast(tr('Скопировано — вставь в сообщение бренду', 'Copied - paste it in your message to the brand'));
  });

  // ---- start ----
  call('report_load').then(
    (r) => {
      repSessions = Array.isArray(r) ? r : [];
    },
    () => {
      repSessions = [];
    },
  );
  tick();
  setInterval(tick, 500);
})();
