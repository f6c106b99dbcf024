'use strict';
// The page runs on Linux: none of its texts, in either language, may send the
// user to another system's programs or settings.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const acorn = require('acorn');
const { JSDOM } = require('jsdom');

const UI = path.join(__dirname, '..');
const FOREIGN = [/\bmac(os)?\b/i, /\bfinder\b/i, /system\s+settings/i, /системн\S*\s+настро/i, /\bprivacy\s*&(amp;)?\s*security\b/i];

// Every text node and attribute value of the markup (Russian text, data-en, titles).
function htmlTexts() {
  const { document } = new JSDOM(fs.readFileSync(path.join(UI, 'index.html'), 'utf8')).window;
  const out = [];
  const walk = (node) => {
    if (node.nodeType === 3) out.push(node.textContent);
    if (node.attributes) for (const a of node.attributes) out.push(a.value);
    for (const c of node.childNodes) walk(c);
  };
  walk(document.documentElement);
  return out;
}

// Every string literal and template part of the script, comments left out.
function scriptTexts() {
  const out = [];
  for (const t of acorn.tokenizer(fs.readFileSync(path.join(UI, 'app.js'), 'utf8'), { ecmaVersion: 'latest' })) {
    if (t.type === acorn.tokTypes.string || t.type === acorn.tokTypes.template) out.push(String(t.value));
  }
  return out;
}

test('no page text names another system', () => {
  const html = htmlTexts();
  const script = scriptTexts();
  // The collectors see the texts in both languages at all.
  assert.ok(html.includes('Allow camera access') && html.includes('Разреши доступ к камере'));
  assert.ok(script.includes('Saved - opened in the file manager') && script.includes('Сохранено — открыли в файловом менеджере'));
  // And each pattern catches the texts it is for.
  for (const old of ['Saved - opened in Finder', 'a Mac restart', 'macOS asks', 'System Settings', 'Системных настройках', 'Privacy &amp; Security'])
    assert.ok(FOREIGN.some((re) => re.test(old)), old);
  const found = [...html, ...script].filter((s) => FOREIGN.some((re) => re.test(s)));
  assert.deepStrictEqual(found, []);
});
