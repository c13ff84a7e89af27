// The live page in headless Chromium against the real server and the test
// camera: grids play, stream choice, steady subscriptions, recovery after a
// channel restart and a server restart, the layout across a reload.
//   node live.mjs <base URL> <admin password> <clerk user> <clerk password> <camera ids,> <shots dir> <handshake dir>
// The server restart is asked of the driver by the file "restart" in the
// handshake dir; the driver answers with "restarted".
import { chromium } from 'playwright-core';
import { existsSync, writeFileSync } from 'node:fs';

const [base, adminPassword, clerk, clerkPassword, idList, shots, handshake] = process.argv.slice(2);
const ids = idList.split(',');
const problems = [];
const notes = [];
const fail = (msg) => {
  throw new Error(msg);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(250);
  }
  fail(`timed out: ${what}`);
}

const browser = await chromium.launch({
  executablePath: process.env.KORVANTA_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--autoplay-policy=no-user-gesture-required'],
});
try {
  const viewport = { width: 1280, height: 800 };
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  let quiet = false; // while the server restarts, refused connections are expected
  page.on('console', (m) => {
    if (m.type() !== 'error' || m.text().startsWith('Failed to load resource')) return;
    if (quiet && m.text().includes('WebSocket connection')) return;
    problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP ${e.violatedDirective} ${e.blockedURI}`));
    const send = WebSocket.prototype.send;
    window.__subs = [];
    WebSocket.prototype.send = function (d) {
      try {
        const m = JSON.parse(d);
        if (m.cmd === 'subscribe') window.__subs.push({ camera: m.camera, quality: m.quality });
      } catch {
        /* binary */
      }
      return send.call(this, d);
    };
  });

  const signIn = async (user, password) => {
    await page.fill('input[name=username]', user);
    await page.fill('input[name=password]', password);
    await page.click('button[type=submit]');
    await page.getByRole('button', { name: 'Выход' }).waitFor({ timeout: 15000 });
  };

  // A user holding only users.manage is sent from the live address to users.
  await page.goto(base + '/#/live');
  await signIn(clerk, clerkPassword);
  await until('users mode', () => page.evaluate(() => location.hash === '#/users'));
  const modes = await page.locator('header nav button').allTextContents();
  if (modes.join() !== 'Пользователи') fail(`modes of the clerk: ${modes}`);
  await page.getByRole('button', { name: 'Выход' }).click();
  await page.locator('input[name=username]').waitFor({ timeout: 15000 });

  await page.evaluate(() => {
    location.hash = '#/live';
  });
  await signIn('admin', adminPassword);
  // Signed out, "me" answers 401; the frame's polls of the clerk meet 403s
  // (not the live page's).
  const early = problems.filter((p) => !/^40[13] \/api\/v1\//.test(p));
  problems.length = 0;
  problems.push(...early);
  await page.getByRole('button', { name: 'Заполнить' }).waitFor({ timeout: 15000 });
  // The camera list is in before cells are filled.
  await until('camera tree', async () => (await page.locator('.tree-item').count()) === ids.length);

  const videos = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.live-grid video')].map((v) => ({
        camera: v.dataset.camera,
        quality: v.dataset.quality,
        t: v.currentTime,
        frames: v.getVideoPlaybackQuality().totalVideoFrames,
        width: v.videoWidth,
      })),
    );
  const subs = () => page.evaluate(() => window.__subs.slice());

  // Every cell's picture moves: time advances by a second and frames decode.
  const allPlay = async (what, n, timeout = 30000) => {
    const first = await until(`${what}: ${n} cells with a picture`, async () => {
      const v = await videos();
      return v.length === n && v.every((x) => x.width > 0 && x.frames > 0) && v;
    }, timeout);
    await until(`${what}: time advancing`, async () => {
      const v = await videos();
      return v.length === n && v.every((x, i) => x.camera === first[i].camera && x.t > first[i].t + 1 && x.frames > first[i].frames + 10);
    }, timeout);
    return first;
  };

  const grid = async (label, cells) => {
    await page.getByRole('button', { name: label, exact: true }).click();
    await page.getByRole('button', { name: 'Заполнить' }).click();
    await until(`${label} filled`, async () => (await videos()).length === cells);
  };

  // One cell.
  let mark = (await subs()).length;
  await grid('1', 1);
  await allPlay('1 × 1', 1);
  await page.screenshot({ path: `${shots}/live-1.png` });
  if ((await subs()).slice(mark).some((s) => s.quality !== 'main')) fail('1 × 1 asked for the sub stream');

  // The camera carries audio: its sound control is enabled and turns on.
  const sound = page.getByRole('button', { name: 'Звук камеры' }).first();
  await until('sound enabled', () => sound.isEnabled());
  await sound.click();
  await until('sound on', async () => (await sound.textContent()) === 'Звук вкл.');
  if (await page.evaluate(() => document.querySelector('.live-grid video').muted)) fail('sound on but muted');
  await sound.click();

  // Four cells: main streams.
  mark = (await subs()).length;
  await grid('2×2', 4);
  await allPlay('2 × 2', 4);
  await page.screenshot({ path: `${shots}/live-4.png` });
  const main = (await subs()).slice(mark);
  if (main.length < 4 || main.some((s) => s.quality !== 'main')) fail(`2 × 2 subscriptions: ${JSON.stringify(main)}`);

  // Nine cells (at the threshold): sub streams.
  mark = (await subs()).length;
  await grid('3×3', ids.length);
  // The cells are drawn before their players subscribe.
  await until('3 × 3 subscribed', async () => (await subs()).length - mark >= ids.length, 20000);
  const sub = (await subs()).slice(mark);
  if (sub.some((s) => s.quality !== 'sub')) fail(`3 × 3 subscriptions: ${JSON.stringify(sub)}`);
  if ((await videos()).some((v) => v.quality !== 'sub')) fail('3 × 3 cell on the main stream');
  await allPlay('3 × 3', ids.length);

  // A hovered cell's tools leave its name and time visible, in a 3 × 3
  // cell of a full and of a small window.
  const toolsClear = async (what) => {
    const cell = page.locator('.live-grid .cell.live').first();
    const box = await cell.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await cell.locator('.cell-tools').waitFor({ state: 'visible' });
    const r = await cell.evaluate((el) => {
      const b = (q) => el.querySelector(q).getBoundingClientRect();
      const t = b('.cell-tools');
      const l = b('.live-label');
      return { tools: [t.left, t.top, t.right, t.bottom], label: [l.left, l.top, l.right, l.bottom] };
    });
    const [a, b] = [r.tools, r.label];
    if (a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3]) fail(`${what}: cell tools ${a} cover the label ${b}`);
  };
  await toolsClear('3 × 3 at 1280 × 800');
  await page.setViewportSize({ width: 900, height: 640 });
  await toolsClear('3 × 3 at 900 × 640');
  await page.screenshot({ path: `${shots}/live-9-small.png` });
  await page.setViewportSize(viewport);

  // The picker of an empty cell moves the chosen camera there.
  const cellOf = (camera) =>
    page.evaluate((c) => [...document.querySelector('.live-grid').children].findIndex((el) => el.querySelector(`video[data-camera="${c}"]`)), camera);
  await page.getByRole('button', { name: 'Выбрать камеру' }).first().click();
  await page.getByPlaceholder('Камера…').fill('ЦЕХ');
  await page.locator('.picker-item').getByText('Цех').click();
  await until('camera moved to cell 5', async () => (await cellOf(ids[3])) === 4);
  if ((await videos()).length !== ids.length) fail('the picked camera is shown twice');

  // Double click opens the camera alone on its main stream; Escape closes.
  await page.locator('.live-grid .zoom-stage').first().dblclick();
  await until('single view plays', () =>
    page.evaluate(() => {
      const v = document.querySelector('.single video');
      return !!v && v.dataset.quality === 'main' && v.currentTime > 1;
    }),
  );
  await page.getByRole('button', { name: '← к сетке' }).waitFor();
  await page.keyboard.press('Escape');
  await until('single view closed', async () => (await page.locator('.single').count()) === 0);

  // Back to 2 × 2: its cells come back; then play with no new subscription.
  await page.getByRole('button', { name: '2×2', exact: true }).click();
  const four = await allPlay('2 × 2 again', 4);
  mark = (await subs()).length;
  const t0 = await videos();
  await sleep(25000);
  const t1 = await videos();
  if ((await subs()).length !== mark) fail(`new subscriptions during steady play: ${JSON.stringify((await subs()).slice(mark))}`);
  for (let i = 0; i < 4; i++) if (t1[i].t < t0[i].t + 20) fail(`cell ${i + 1} played ${t1[i].t - t0[i].t} s of 25`);

  // A channel restart: the cell plays again by itself.
  const put = await page.evaluate(async (id) => {
    const r = await fetch(`/api/v1/cameras/${id}`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"enabled": true}' });
    return r.status;
  }, four[0].camera);
  if (put !== 200) fail(`PUT camera: ${put}`);
  mark = (await subs()).length;
  await until('resubscribed after the channel restart', async () => (await subs()).slice(mark).some((s) => s.camera === four[0].camera), 40000);
  await allPlay('after the channel restart', 4, 40000);

  // A server restart: every cell resumes.
  quiet = true;
  mark = (await subs()).length;
  writeFileSync(`${handshake}/restart`, '');
  await until('server restarted', () => existsSync(`${handshake}/restarted`), 90000);
  await until('every cell resubscribed', async () => (await subs()).length - mark >= 4, 40000);
  await allPlay('after the server restart', 4, 40000);
  quiet = false;
  // Polls refused while the server was down are expected.
  const kept = problems.filter((p) => !/^(502|503|504) /.test(p));
  problems.length = 0;
  problems.push(...kept);

  // The layout survives a reload, locally and on the server.
  const before = (await videos()).map((v) => v.camera);
  await page.reload();
  await until('cells after reload', async () => (await videos()).map((v) => v.camera).join() === before.join(), 20000);
  await allPlay('after reload', 4);
  const layout = await page.evaluate(async () => {
    const r = await fetch('/api/v1/layout');
    return { status: r.status, body: r.status === 200 ? await r.json() : null };
  });
  const l = layout.body?.layout;
  if (layout.status !== 200 || !layout.body?.saved || l.cols !== 2 || l.rows !== 2 || l.cells.join() !== before.join()) {
    fail(`server layout: ${layout.status} ${JSON.stringify(layout.body)}`);
  }

  if (problems.length) fail(problems.join('\n'));
  for (const n of notes) console.error(n);
  console.log('ok');
} finally {
  await browser.close();
}
