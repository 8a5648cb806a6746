// Browser tests of the pages: Debian's chromium, driven by playwright-core, against a real
// `kelo serve` on loopback with a data folder and a picture library of its own.
// Usage: node run.mjs --kelo build/kelo --out build/web-artifacts
// Prints one line per case and a closing "N passed, N failed, N skipped".
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, fallback) => { const i = process.argv.indexOf(`--${name}`); return i > 0 ? process.argv[i + 1] : fallback; };
const KELO = path.resolve(arg('kelo', path.join(here, '../../build/kelo')));
const OUT = path.resolve(arg('out', path.join(here, '../../build/web-artifacts')));
const ONLY = arg('only', '');
const ADMIN_PHONE = '13800000000';
const NEW_PASSWORD = 'kelo-web-2026';
const SIZES = [{ name: 'wide', width: 1280, height: 800 }, { name: 'phone', width: 390, height: 844 }];

fs.mkdirSync(OUT, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-web-'));
const dataDir = path.join(work, 'data');
const library = path.join(work, 'library');
fs.mkdirSync(dataDir);
fs.mkdirSync(library);

// ---------- the server ----------
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

const port = await freePort();
const BASE = `http://127.0.0.1:${port}`;
const serverLog = fs.createWriteStream(path.join(OUT, 'server.log'));
const server = spawn(KELO, ['serve', '--host', '127.0.0.1', '--port', String(port)], {
  env: { ...process.env, KELO_DATA_DIR: dataDir, KELO_SMS_PUSH_URL: '', KELO_FEEDBACK_PUSH_URL: '', KELO_UPDATE_MANIFEST_URL: '' },
  stdio: ['ignore', 'pipe', 'pipe'],
});
server.stdout.pipe(serverLog);
server.stderr.pipe(serverLog);
let serverExited = false;
server.on('exit', () => { serverExited = true; });

async function waitForServer() {
  for (let i = 0; i < 200; i += 1) {
    if (serverExited) throw new Error('kelo serve exited early; see server.log');
    try { const r = await fetch(`${BASE}/`); if (r.ok) return; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('kelo serve did not answer within 20 s');
}

// Whether the running service offers a route yet (routes still to come answer 501).
async function offers(method, route, body) {
  const init = method === 'POST' ? { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}) } : {};
  const r = await fetch(BASE + route, init);
  return r.status !== 501;
}

// ---------- pictures ----------
// Distinct pictures made with ImageMagick; seeds keep them the same from run to run.
function makePicture(file, seed, size = '640x480') {
  execFileSync('convert', ['-size', size, '-seed', String(seed), 'plasma:fractal', '-blur', '0x1', file]);
}

// ---------- the browser ----------
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});

const results = { passed: 0, failed: 0, skipped: 0 };
const measures = [];
class Skip extends Error {}
const skip = (why) => { throw new Skip(why); };
function assert(cond, message) { if (!cond) throw new Error(message); }

// Every page is watched: console errors and failed requests fail the case. HTTP answers the
// test provokes on purpose (refusals, routes still to come) are answers, not failures.
async function newPage(size = SIZES[0], context = null) {
  const ctx = context || await browser.newContext({ viewport: { width: size.width, height: size.height }, locale: 'zh-CN', baseURL: BASE });
  const page = await ctx.newPage();
  page.problems = [];
  page.bytes = 0;
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (/Failed to load resource: the server responded with a status of (4\d\d|501)/.test(m.text())) return;
    page.problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    const why = r.failure() ? r.failure().errorText : '';
    if (why === 'net::ERR_ABORTED') return; // navigations and replaced images cancel their own loads
    page.problems.push(`request failed: ${r.url()} ${why}`);
  });
  page.on('response', async (r) => {
    if (r.status() >= 500 && r.status() !== 501) page.problems.push(`server error ${r.status()}: ${r.url()}`);
  });
  page.on('requestfinished', async (r) => {
    try { const s = await r.sizes(); page.bytes += s.responseBodySize + s.responseHeadersSize; } catch { /* gone */ }
  });
  return page;
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: false });
}

async function run(name, fn) {
  if (ONLY && !name.includes(ONLY)) return;
  const pages = [];
  const open = async (size, context) => { const p = await newPage(size, context); pages.push(p); return p; };
  try {
    await fn(open);
    const problems = pages.flatMap((p) => p.problems);
    assert(!problems.length, problems.join('\n'));
    results.passed += 1;
    console.log(`ok - ${name}`);
  } catch (err) {
    if (err instanceof Skip) { results.skipped += 1; console.log(`skip - ${name}: ${err.message}`); }
    else { results.failed += 1; console.log(`FAIL - ${name}\n  ${String(err.stack || err).split('\n').slice(0, 6).join('\n  ')}`); }
  } finally {
    for (const p of pages) await p.context().close().catch(() => {});
  }
}

// Every control a mouse can reach is reachable from the keyboard as well.
async function keyboardGaps(page) {
  return page.evaluate(() => {
    const gaps = [];
    for (const el of document.querySelectorAll('button, a[href], input, select, textarea, [role=tab], [role=switch]')) {
      const r = el.getBoundingClientRect();
      const hiddenByDesign = el.closest('[hidden]') || el.getAttribute('aria-hidden') === 'true' || el.classList.contains('offscreen');
      if (hiddenByDesign || (r.width === 0 && r.height === 0)) continue;
      const ownTab = el.getAttribute('role') === 'tab' && el.getAttribute('aria-selected') !== 'true';
      if (el.tabIndex < 0 && !ownTab && !el.disabled) gaps.push(el.outerHTML.slice(0, 80));
    }
    return gaps;
  });
}

async function signIn(page, password) {
  await page.goto('/');
  await page.getByRole('tab', { name: '管理员' }).click();
  await page.getByLabel('手机号').fill(ADMIN_PHONE);
  await page.getByLabel('密码', { exact: true }).fill(password);
  await page.getByRole('button', { name: '管理员登录' }).click();
}

let adminPassword = '123456';
async function signedInPage(open, size) {
  const page = await open(size);
  await signIn(page, adminPassword);
  await page.locator('.shell').waitFor({ timeout: 10000 });
  return page;
}

try {
  await waitForServer();
  const canSignIn = await offers('POST', '/api/login', { method: 'nothing' });
  const needSignIn = () => { if (!canSignIn) skip('sign-in is not offered by this server yet'); };

  await run('the sign-in page renders in Chinese, is keyboard reachable and looks right at both sizes', async (open) => {
    for (const size of SIZES) {
      const page = await open(size);
      await page.goto('/');
      await page.getByRole('button', { name: '登录', exact: true }).waitFor();
      assert(await page.title() === '登录 · 凯洛系统', `title: ${await page.title()}`);
      for (const tab of ['密码登录', '验证码登录', '注册账号', '忘记密码', '管理员']) await page.getByRole('tab', { name: tab }).waitFor();
      const gaps = await keyboardGaps(page);
      assert(!gaps.length, `not reachable by keyboard: ${gaps.join(', ')}`);
      // From the keyboard alone: arrow keys walk the tabs, Tab reaches the fields.
      await page.getByRole('tab', { name: '密码登录' }).focus();
      await page.keyboard.press('ArrowRight');
      assert(await page.evaluate(() => document.activeElement.textContent) === '验证码登录', 'arrow key moves between the sign-in tabs');
      await page.getByRole('button', { name: '获取验证码' }).waitFor();
      await page.keyboard.press('ArrowLeft');
      await shot(page, `login-${size.name}`);
    }
  });

  await run('a bad sign-in shows a clear Chinese message and the page stays usable', async (open) => {
    const page = await open();
    await page.goto('/');
    await page.getByLabel('手机号').fill('123');
    await page.getByLabel('密码', { exact: true }).fill('abcdef');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    const alert = page.locator('.form-message');
    await alert.filter({ hasText: /\S/ }).waitFor();
    const text = await alert.textContent();
    assert(/[\u4e00-\u9fff]/.test(text), `message in Chinese: ${text}`);
    assert(canSignIn ? text.includes('请输入 11 位手机号') : text.includes('暂未开放'), `message: ${text}`);
    await page.getByLabel('手机号').fill(ADMIN_PHONE);
    assert(await page.getByRole('button', { name: '登录', exact: true }).isEnabled(), 'the form can be sent again');
  });

  await run('the administration page asks for the administrator sign-in', async (open) => {
    const page = await open();
    await page.goto('/admin');
    await page.getByRole('button', { name: '管理员登录' }).waitFor();
    assert(await page.getByRole('tab').count() === 0, 'only the administrator form, without tabs');
    await shot(page, 'admin-login-wide');
  });

  await run('the administrator signs in and must first replace the initial password', async (open) => {
    needSignIn();
    const page = await open();
    await signIn(page, '123456');
    await page.getByRole('dialog', { name: '请先修改初始密码' }).waitFor();
    await shot(page, 'force-password-wide');
    await page.getByLabel('当前密码').fill('123456');
    await page.getByLabel('新密码', { exact: true }).fill(NEW_PASSWORD);
    await page.getByLabel('再次输入新密码').fill(NEW_PASSWORD);
    await page.getByRole('button', { name: '保存新密码' }).click();
    await page.locator('.shell').waitFor();
    adminPassword = NEW_PASSWORD;
    // A newcomer with an empty library is led to the library page first.
    await page.getByRole('heading', { name: '素材库', exact: true }).waitFor();
    await page.getByText('第一步：添加素材库文件夹').waitFor();
    await shot(page, 'first-run-wide');
  });

  const canIndex = canSignIn && await offers('POST', '/api/set-roots', { roots: [] });
  const markupName = '<img src=x onerror=window.__pwned=1>.png';

  await run('add a root and index it to the end while the progress moves', async (open) => {
    needSignIn();
    if (!canIndex) skip('the library routes are not offered by this server yet');
    makePicture(path.join(library, 'original.png'), 1);
    fs.mkdirSync(path.join(library, '海报'));
    fs.mkdirSync(path.join(library, '图标'));
    for (let i = 0; i < 40; i += 1) makePicture(path.join(library, i % 2 ? '海报' : '图标', `素材-${i}.jpg`), 100 + i);
    // A smaller copy, so the original has a runner-up to page to.
    execFileSync('convert', [path.join(library, 'original.png'), '-resize', '50%', '-quality', '85', path.join(library, '图标', 'original-small.jpg')]);
    const plain = path.join(work, 'markup.png');
    makePicture(plain, 7);
    fs.renameSync(plain, path.join(library, markupName));
    execFileSync('convert', ['-size', '800x4000', 'gradient:#1e3a8a-#f59e0b', '-seed', '5', '(', '-size', '800x600', 'plasma:fractal', ')', '-geometry', '+0+2200', '-composite', path.join(library, '海报', 'tall-page.png')]);
    fs.writeFileSync(path.join(library, 'broken.psd'), Buffer.from('8BPS this is not a photoshop document'));
    const page = await signedInPage(open);
    await page.goto('/#library');
    await page.getByLabel('素材库文件夹路径').fill(library);
    await page.getByRole('button', { name: '添加文件夹' }).click();
    await page.locator('.root-row').waitFor();
    const local = page.getByLabel('本机预览图路径');
    if (await local.inputValue() === '') {
      await local.fill(path.join(work, 'cache'));
      await local.locator('xpath=..').getByRole('button', { name: '保存' }).click();
    }
    await page.evaluate(() => {
      window.__progress = [];
      new MutationObserver(() => {
        const m = document.querySelector('.progress-message');
        const bar = document.querySelector('.bar-track');
        if (m) window.__progress.push(`${m.textContent}|${bar ? bar.getAttribute('aria-valuenow') : ''}`);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole('button', { name: '更新索引' }).click();
    const deadline = Date.now() + 180000;
    for (;;) {
      const s = await page.evaluate(() => fetch('/api/index-status').then((r) => r.json()));
      if (!s.running && s.total > 0 && s.processed === s.total) break;
      assert(Date.now() < deadline, `index did not finish in 3 minutes: ${JSON.stringify(s).slice(0, 300)}`);
      await page.waitForTimeout(300);
    }
    await page.locator('.progress:not(.is-running)').waitFor();
    const seen = [...new Set(await page.evaluate(() => window.__progress))];
    assert(seen.length > 2, `progress moved: ${seen.join(' / ')}`);
    await shot(page, 'library-wide');
  });

  const canSearch = canIndex && await offers('POST', '/api/search');

  async function pasteFile(page, file, type = 'image/png') {
    const data = fs.readFileSync(file).toString('base64');
    await page.evaluate(({ data, type, name }) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], name, { type }));
      document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, { data, type, name: path.basename(file) });
  }

  await run('paste a picture and see its original first; preview and page through with the keyboard', async (open) => {
    if (!canSearch) skip('search is not offered by this server yet');
    const page = await signedInPage(open);
    await page.goto('/#search');
    await page.locator('.view-search').waitFor();
    const t0 = Date.now();
    await pasteFile(page, path.join(library, 'original.png'));
    const first = page.locator('.grid .card .card-name').first();
    await first.waitFor();
    measures.push(`paste to first result painted (small library): ${Date.now() - t0} ms`);
    assert(await first.textContent() === 'original.png', `first result: ${await first.textContent()}`);
    await page.locator('.query-img').waitFor();
    await shot(page, 'search-wide');
    await page.locator('.card-hit').first().focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: '大图预览' });
    await dialog.waitFor();
    const counter = dialog.locator('.lightbox-bar .muted');
    assert((await counter.textContent()).startsWith('1 /'), 'starts at the first hit');
    await page.keyboard.press('ArrowRight');
    assert((await counter.textContent()).startsWith('2 /'), 'arrow right shows the next hit');
    await page.keyboard.press('ArrowLeft');
    await dialog.getByRole('button', { name: /复制/ }).first().waitFor();
    await shot(page, 'preview-wide');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  await run('drop a screenshot of a tall page and see that page with the band highlighted', async (open) => {
    if (!canSearch) skip('search is not offered by this server yet');
    const crop = path.join(work, 'viewport.png');
    execFileSync('convert', [path.join(library, '海报', 'tall-page.png'), '-crop', '800x700+0+2150', '+repage', crop]);
    const page = await signedInPage(open);
    await page.goto('/#search');
    await page.locator('.view-search').waitFor();
    const data = fs.readFileSync(crop).toString('base64');
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'viewport.png', { type: 'image/png' }));
      document.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      document.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, data);
    const card = page.locator('.card', { hasText: 'tall-page.png' }).first();
    await card.waitFor();
    await card.locator('.region-tag').waitFor();
    await card.locator('.card-hit').click();
    const band = page.locator('.band');
    await band.waitFor({ state: 'visible' });
    const top = parseFloat(await band.evaluate((b) => b.style.top));
    assert(top > 40 && top < 70, `band near the middle of the tall page: ${top}%`);
    await shot(page, 'region-band-wide');
  });

  await run('narrow the scope through the folder tree', async (open) => {
    if (!canSearch) skip('search is not offered by this server yet');
    const page = await signedInPage(open);
    await page.goto('/#search');
    await page.locator('.view-search').waitFor();
    await page.getByRole('button', { name: /搜索范围/ }).click();
    const tree = page.getByRole('tree', { name: '搜索范围' });
    await tree.getByRole('button', { name: /展开/ }).first().click();
    await tree.locator('.tree-name', { hasText: '海报' }).click();
    assert((await page.locator('.scope-label').textContent()).includes('海报'), 'the scope label names the folder');
    await pasteFile(page, path.join(library, '图标', '素材-0.jpg'), 'image/jpeg');
    await page.locator('.results > .notice, .results > ul.grid:not([aria-busy])').first().waitFor();
    assert(await page.locator('.card', { hasText: '素材-0.jpg' }).count() === 0, 'a picture outside the scope is not found');
  });

  await run('a file name carrying markup is shown as text', async (open) => {
    if (!canSearch) skip('search is not offered by this server yet');
    const page = await signedInPage(open);
    await page.goto('/#search');
    await page.locator('.view-search').waitFor();
    await pasteFile(page, path.join(library, markupName));
    const card = page.locator('.card-name', { hasText: markupName });
    await card.waitFor();
    assert(await page.evaluate(() => window.__pwned) === undefined, 'the name did not run as markup');
    assert(await page.locator('.card-name img').count() === 0, 'no element made from the name');
  });

  const canErrors = canIndex && await offers('POST', '/api/ignore-index-error', { path: '' });
  await run('ignore and restore an error', async (open) => {
    if (!canErrors) skip('the error routes are not offered by this server yet');
    const page = await signedInPage(open);
    await page.goto('/#errors');
    const row = page.locator('.panel', { hasText: '索引错误' }).locator('.error-row').first();
    await row.waitFor();
    const name = await row.locator('strong').textContent();
    await row.getByRole('button', { name: /^忽略/ }).click();
    const ignored = page.locator('.panel', { hasText: '已忽略' }).locator('.error-row', { hasText: name });
    await ignored.waitFor();
    await shot(page, 'errors-wide');
    await ignored.getByRole('button', { name: /^恢复/ }).click();
    await page.locator('.panel', { hasText: '索引错误' }).locator('.error-row', { hasText: name }).waitFor();
  });

  await run('switch auto-index off and on', async (open) => {
    needSignIn();
    if (!await offers('GET', '/api/auto-index')) skip('the auto-index route is not offered by this server yet');
    const page = await signedInPage(open);
    await page.goto('/#settings');
    const sw = page.getByRole('switch', { name: '自动更新索引' });
    await sw.waitFor();
    const before = await sw.isChecked();
    await sw.focus();
    await page.keyboard.press('Space');
    await page.getByText(before ? '已关闭自动更新' : '已打开自动更新').waitFor();
    const r = await page.evaluate(() => fetch('/api/auto-index').then((x) => x.json()));
    assert(r.enabled === !before, 'the service holds the new value');
    await page.keyboard.press('Space');
    await page.getByText(before ? '已打开自动更新' : '已关闭自动更新').waitFor();
  });

  await run('send feedback and answer it as the administrator', async (open) => {
    needSignIn();
    if (!await offers('GET', '/api/feedback')) skip('the feedback routes are not offered by this server yet');
    const page = await signedInPage(open);
    await page.goto('/#settings');
    const story = '搜索 <b>海报</b> 时结果为空';
    await page.getByLabel('问题描述').fill(story);
    await page.getByRole('button', { name: '提交反馈' }).click();
    await page.locator('.ticket', { hasText: story }).waitFor();
    await page.goto('/admin#feedback');
    const t = page.locator('.ticket', { hasText: story });
    await t.waitFor();
    await t.getByLabel('回复内容').fill('已修复，请再试一次');
    await t.getByRole('button', { name: '回复' }).click();
    await page.locator('.ticket', { hasText: '已修复，请再试一次' }).waitFor();
    await page.goto('/#settings');
    await page.locator('.ticket', { hasText: story }).locator('.ticket-reply').waitFor();
    assert(await page.locator('.ticket b').count() === 0, 'the story stays text');
  });

  await run('edit the tutorial', async (open) => {
    needSignIn();
    if (!await offers('GET', '/api/tutorial')) skip('the tutorial routes are not offered by this server yet');
    const page = await signedInPage(open);
    await page.goto('/admin#tutorial');
    const title = page.getByLabel('第 1 步标题');
    await title.waitFor();
    await title.fill('第一步：先加素材库');
    await page.getByRole('button', { name: '保存教程' }).click();
    await page.getByText('教程已保存').waitFor();
    await shot(page, 'admin-tutorial-wide');
    await page.goto('/#settings');
    await page.locator('.tutorial h3', { hasText: '第一步：先加素材库' }).waitFor();
  });

  await run('each main page at both sizes: screenshots, keyboard reach, transfer size', async (open) => {
    needSignIn();
    for (const size of SIZES) {
      const page = await signedInPage(open, size);
      for (const view of ['search', 'library', 'status', 'errors', 'logs', 'settings']) {
        await page.goto(`/#${view}`);
        await page.waitForLoadState('networkidle');
        await shot(page, `${view}-${size.name}`);
        const gaps = await keyboardGaps(page);
        assert(!gaps.length, `${view}: not reachable by keyboard: ${gaps.join(', ')}`);
      }
      await page.goto('/admin#users');
      await page.waitForLoadState('networkidle');
      await shot(page, `admin-users-${size.name}`);
    }
  });

  await run('pages transfer size', async (open) => {
    const page = await open();
    await page.goto('/', { waitUntil: 'networkidle' });
    measures.push(`sign-in page total transfer: ${(page.bytes / 1024).toFixed(1)} KiB`);
    const admin = await open();
    await admin.goto('/admin', { waitUntil: 'networkidle' });
    measures.push(`administration page total transfer: ${(admin.bytes / 1024).toFixed(1)} KiB`);
  });
} finally {
  await browser.close().catch(() => {});
  server.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
  for (const m of measures) console.log(`measure: ${m}`);
  console.log(`screenshots: ${OUT}`);
  console.log(`${results.passed} passed, ${results.failed} failed, ${results.skipped} skipped`);
  process.exitCode = results.failed ? 1 : 0;
}
