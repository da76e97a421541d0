// Drives the launcher page in headless Chromium against the launcher's test
// shell. Usage: node page_test.mjs <program> <case> [program arguments...]
// The program is the test host, or tsr-launcher itself for the "program" case.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import net from 'node:net';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const [hostProgram, caseName, ...hostArgs] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), 'tsr-page-'));

function startHost() {
  const env = { ...process.env, XDG_CONFIG_HOME: join(work, 'config') };
  const child = spawn(hostProgram, hostArgs, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  let buffer = '';
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const w = waiters.shift();
      if (w) w(line); else lines.push(line);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const nextLine = () => new Promise((resolve) => {
    if (lines.length) resolve(lines.shift()); else waiters.push(resolve);
  });
  const control = async (line) => { child.stdin.write(line + '\n'); return nextLine(); };
  return { child, nextLine, control, exited };
}

async function withPage(fn) {
  const host = startHost();
  let context;
  try {
    const url = (await host.nextLine()).replace(/^url /, '');
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{48}\/index\.html$/);
    // A fresh profile for every run.
    context = await chromium.launchPersistentContext(join(work, 'chromium'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] ?? await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    await page.goto(url);
    await page.waitForSelector('body[data-ready="true"]', { timeout: 15000 });
    // The page's own channel module, as every view uses it.
    await page.evaluate(async () => { window.ch = await import('./assets/channel.js'); });
    await fn({ page, host, url, problems });
  } finally {
    if (context) await context.close();
    host.child.kill('SIGKILL');
  }
}

// Resolves to {ok: value} or {err: text} for a command invoked by the page.
function call(page, cmd, args) {
  return page.evaluate(async ([c, a]) => {
    try { return { ok: await window.ch.invoke(c, a) }; } catch (e) { return { err: e }; }
  }, [cmd, args]);
}

function makeRepo() {
  const repo = join(work, 'repo');
  mkdirSync(join(repo, 'zm4/dozuve/zm4ns2'), { recursive: true });
  mkdirSync(join(repo, 'third_party/quib-dozuve/runtime'), { recursive: true });
  writeFileSync(join(repo, 'zm4/dozuve/zm4ns2/config.py'), '');
  writeFileSync(join(repo, 'third_party/quib-dozuve/runtime/CMakeLists.txt'), '');
  return repo;
}

const cases = {
  // The channel's own failure texts and the settings record over the channel.
  async channel() {
    await withPage(async ({ page, problems }) => {
      assert.deepEqual(await call(page, 'Get_Config', {}), { err: 'Command Get_Config not found' });
      assert.deepEqual(await call(page, 'set_folder', { which: 'game' }), {
        err: 'invalid args `path` for command `set_folder`: command set_folder missing required key path' });
      const bad = await call(page, 'save_config', { config: { jobs: '4' } });
      assert.ok(bad.err.startsWith('invalid args `config` for command `save_config`: '), bad.err);
      assert.ok(bad.err.includes('struct Config'), bad.err);

      const fresh = await call(page, 'get_config', {});
      assert.deepEqual(Object.keys(fresh.ok), ['repo_dir', 'dump_dir', 'game_dir', 'jobs', 'minimize_on_play',
        'skip_update_check', 'runner', 'lang', 'no_streamline', 'unpack_dir']);
      assert.equal(fresh.ok.jobs, 0);
      assert.deepEqual(await call(page, 'save_config', { config: { ...fresh.ok, jobs: 6, lang: 'de' } }), { ok: null });
      const saved = await call(page, 'get_config', {});
      assert.equal(saved.ok.jobs, 6);
      assert.equal(saved.ok.lang, 'de');
      const later = await call(page, 'start_report', {});
      assert.match(later.err, /not available yet/);
      assert.deepEqual(await call(page, 'steam_status', {}),
        { ok: { available: false, running: false, added: false } });
      assert.deepEqual(problems, []);
    });
  },

  // Folder rules and the busy guard as the page meets them.
  async folders() {
    await withPage(async ({ page, host }) => {
      const repo = makeRepo();
      const cfg = (await call(page, 'get_config', {})).ok;
      assert.deepEqual(await call(page, 'save_config', { config: { ...cfg, repo_dir: repo } }), { ok: null });
      const report = (await call(page, 'get_folders', {})).ok;
      assert.equal(report.game.path, `${repo}/work/play`);
      assert.equal(report.game.need, 17179869184);
      assert.equal(report.built, false);
      assert.deepEqual(await call(page, 'set_folder', { which: 'game', path: 'Games/X' }),
        { err: 'Choose a full folder path.' });
      assert.deepEqual(await call(page, 'set_folder', { which: 'game', path: '/' }),
        { err: 'Choose a folder, not the root of a drive (for example D:/Games/TarnwickSkyrun).' });
      assert.deepEqual(await call(page, 'set_folder', { which: 'saves', path: '/tmp/x' }), { err: 'unknown folder' });
      const moved = await call(page, 'set_folder', { which: 'game', path: `  ${work}/games  ` });
      assert.equal(moved.ok.game.path, `${work}/games`);
      assert.equal(moved.ok.game.is_default, false);

      assert.equal(await host.control('setup running'), 'ok');
      assert.deepEqual(await call(page, 'set_folder', { which: 'game', path: '' }),
        { err: 'Wait until the build has finished.' });
      assert.equal(await host.control('play running'), 'ok');
      assert.deepEqual(await call(page, 'set_folder', { which: 'game', path: '' }), { err: 'Close the game first.' });
      assert.equal((await call(page, 'get_config', {})).ok.game_dir, `${work}/games`);
      await host.control('play idle');
      await host.control('setup done');
      const reset = await call(page, 'set_folder', { which: 'game', path: '' });
      assert.equal(reset.ok.game.is_default, true);
    });
  },

  // 1000 events from a worker thread reach the page's listener in order.
  async events() {
    await withPage(async ({ page, host }) => {
      await page.evaluate(() => {
        window.got = [];
        window.ch.listen('setup-log', (lines) => window.got.push(lines[0]));
      });
      assert.equal(await host.control('emit 1000'), 'ok');
      await page.waitForFunction(() => window.got.length >= 1000, null, { timeout: 20000 });
      const got = await page.evaluate(() => window.got);
      assert.equal(got.length, 1000);
      got.forEach((v, i) => assert.equal(v, String(i)));
    });
  },

  // Native dialogs answer from the script; a cancelled picker is null.
  async dialogs() {
    await withPage(async ({ page, host }) => {
      assert.deepEqual(await call(page, 'pick_folder', { title: 'Pick', start: null }), { ok: null });
      await host.control(`answer ${JSON.stringify(work)}`);
      assert.deepEqual(await call(page, 'pick_folder', { title: 'Pick', start: null }), { ok: work });
      await host.control('answer true');
      assert.equal(await page.evaluate(() => window.confirm('Really?')), true);
      assert.equal(await page.evaluate(() => window.confirm('Again?')), false);
    });
  },

  // Only this run's page, from this server's origin, gets an answer.
  async security() {
    await withPage(async ({ url }) => {
      const u = new URL(url);
      const token = u.pathname.split('/')[1];
      const status = (path, headers = {}, address = '127.0.0.1') => new Promise((resolve, reject) => {
        const req = http.request({ host: address, port: u.port, path, headers }, (res) => {
          res.resume();
          resolve(res.statusCode);
        });
        req.on('error', reject);
        req.end();
      });
      assert.equal(await status(`/${token}/index.html`), 200);
      assert.equal(await status('/index.html'), 403);
      assert.equal(await status(`/${token.replace(/.$/, (c) => (c === '0' ? '1' : '0'))}/index.html`), 403);
      assert.equal(await status(`/${token}/index.html`, { Host: `localhost:${u.port}` }), 403);
      assert.equal(await status(`/${token}/index.html`, { Host: `evil.example:${u.port}` }), 403);
      assert.equal(await status(`/${token}/index.html`, { Origin: 'http://evil.example' }), 403);
      assert.equal(await status(`/${token}/channel`, {
        Origin: 'http://evil.example', Connection: 'Upgrade', Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' }), 403);
      // No CORS grant on any answer.
      const headers = await new Promise((resolve) => {
        http.get({ host: '127.0.0.1', port: u.port, path: `/${token}/index.html` }, (res) => {
          res.resume();
          resolve(res.headers);
        });
      });
      assert.equal(headers['access-control-allow-origin'], undefined);
      assert.match(headers['content-security-policy'], /connect-src ws:\/\/127\.0\.0\.1:\d+/);
      // Bound to 127.0.0.1 alone: another loopback address is refused.
      const refused = await new Promise((resolve) => {
        const s = net.connect({ host: '127.0.0.2', port: Number(u.port) });
        s.on('connect', () => { s.destroy(); resolve(false); });
        s.on('error', (e) => resolve(e.code === 'ECONNREFUSED'));
      });
      assert.equal(refused, true);
    });
  },

  // A restart answers the page first, starts the installed launcher and ends.
  async restart() {
    await withPage(async ({ page, host }) => {
      const install = join(work, 'install');
      mkdirSync(install, { recursive: true });
      const missing = await call(page, 'restart_launcher', {});
      assert.match(missing.err, /^cannot start .*\/tsr-launcher: No such file or directory$/);
      const marker = join(work, 'started');
      writeFileSync(join(install, 'tsr-launcher'), `#!/bin/sh\ntouch '${marker}'\n`, { mode: 0o755 });
      assert.equal(await host.control(`install ${install}`), 'ok');
      assert.deepEqual(await call(page, 'restart_launcher', {}), { ok: null });
      assert.equal(await host.exited, 0);
      for (let i = 0; i < 100 && !existsSync(marker); i++) await new Promise((r) => setTimeout(r, 20));
      assert.ok(existsSync(marker), 'the new launcher was started');
    });
  },

  // tsr-launcher --test-shell itself: dialog answers from its file, and the
  // page's close button ends it with 0.
  async program() {
    await withPage(async ({ page, host }) => {
      assert.deepEqual(await call(page, 'pick_folder', { title: 'Pick', start: null }), { ok: '/from/the/file' });
      assert.deepEqual(await call(page, 'pick_nup', { start: null }), { ok: null });
      assert.equal(await page.evaluate(() => window.confirm('Sure?')), true);
      await page.click('#tb-close');
      assert.equal(await host.exited, 0);
    });
  },

  // tsr-launcher --test-shell: a message nested far too deep, sent on the
  // page's own channel, gets one clear error and the launcher keeps answering.
  async deep() {
    await withPage(async ({ page, host }) => {
      const replies = await page.evaluate(async () => {
        const token = location.pathname.split('/')[1];
        const ws = new WebSocket(`ws://${location.host}/${token}/channel`);
        await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
        const got = new Map();
        ws.onmessage = (ev) => { const m = JSON.parse(ev.data); if (m.id !== undefined) got.set(m.id, m); };
        const deep = (open, inner, close, n) => open.repeat(n) + inner + close.repeat(n);
        const texts = [
          `{"id":1,"cmd":"get_config","args":${deep('[', '', ']', 150000)}}`,
          `{"id":2,"cmd":"write_settings","args":${deep('[', '', ']', 400000)}}`,
          `{"id":3,"cmd":"save_config","args":${deep('{"a":', '1', '}', 150000)}}`,
          `{"id":4,"dialog":"alert","text":{"x":1}}`,
          '{"id":5,"cmd":"get_config"}',
        ];
        for (const t of texts) {
          if (t.length >= 1 << 20) throw new Error(`message of ${t.length} bytes`);
          ws.send(t);
        }
        for (let i = 0; i < 400 && got.size < texts.length; i++) await new Promise((r) => setTimeout(r, 25));
        ws.close();
        return [...got.values()].sort((a, b) => a.id - b.id);
      });
      const deepError = 'invalid message: nested deeper than 64 levels';
      assert.deepEqual(replies.slice(0, 4), [
        { id: 1, err: deepError }, { id: 2, err: deepError }, { id: 3, err: deepError },
        { id: 4, err: "invalid message: a dialog's text must be a string" }]);
      assert.equal(replies[4].ok.jobs, 0);
      assert.equal((await call(page, 'get_config', {})).ok.jobs, 0);
      assert.equal(host.child.exitCode, null, 'the launcher is still running');
      assert.equal(host.child.signalCode, null);
    });
  },

  // Closing the window ends a running build's whole process group.
  async close() {
    await withPage(async ({ page, host }) => {
      const line = await host.control('engine');
      const pgid = Number(line.split(' ')[1]);
      assert.ok(pgid > 0, line);
      await new Promise((r) => setTimeout(r, 200));
      assert.ok(groupMembers(pgid).length >= 2, 'the stand-in engine and its sleep run');
      await page.click('#tb-close');
      const code = await host.exited;
      assert.equal(code, 0);
      assert.deepEqual(groupMembers(pgid), []);
    });
  },
};

// Live (non-zombie) processes whose process group is pgid.
function groupMembers(pgid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid && fields[0] !== 'Z') out.push(Number(name));
  }
  return out;
}

try {
  if (!cases[caseName]) throw new Error(`unknown case ${caseName}`);
  await cases[caseName]();
  console.log(`${caseName}: passed`);
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  if (existsSync(work)) rmSync(work, { recursive: true, force: true });
}
