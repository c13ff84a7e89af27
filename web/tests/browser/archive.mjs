// The archive page in headless Chromium against a recording of the test
// camera with a gap.
//   node archive.mjs <base URL> <user> <password> <scenario> <info JSON> <out dir>
// info: { camera, gapFrom, gapTo, end } in ms since the epoch.
import { chromium } from 'playwright-core';
import { writeFileSync } from 'node:fs';

const [base, user, password, scenario, infoText, outDir] = process.argv.slice(2);
const info = JSON.parse(infoText);
const problems = [];
let step = 'start';
const fail = (msg) => {
  throw new Error(`${step}: ${msg}`);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  fail(`timed out waiting for ${what} (last ${JSON.stringify(last)})`);
}

const browser = await chromium.launch({
  executablePath: process.env.KORVANTA_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--autoplay-policy=no-user-gesture-required'],
});
const requests = [];
let page;
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  page.on('response', (r) => {
    if (r.url().includes('/api/v1/archive/') || r.url().includes('/api/v1/exports')) requests.push({ url: r.url(), status: r.status(), headers: r.headers(), at: Date.now() });
  });
  if (scenario === 'export') {
    // The link path: no save-file dialog.
    await page.addInitScript(() => {
      delete window.showSaveFilePicker;
    });
  }

  await page.goto(base + '/#/archive');
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  await page.locator('.archive-page').waitFor({ timeout: 15000 });

  const root = page.locator('.archive-page');
  const tile = (id) => page.locator(`.arch-tile[data-camera="${id}"]`);
  const position = async () => Number(await root.getAttribute('data-position'));
  const treeItem = (name) => page.locator('.tree-item', { hasText: name });
  const button = (name) => page.getByRole('button', { name, exact: true });
  const since = (t, pred) => requests.filter((r) => r.at >= t && pred(r));

  // Moves the window to hold t and clicks the timeline there.
  async function clickAt(t) {
    const body = page.locator('.tl-body');
    const box = await body.boundingBox();
    const from = Number(await body.getAttribute('data-from'));
    const to = Number(await body.getAttribute('data-to'));
    if (t < from || t > to) fail(`moment ${t} outside the timeline ${from}…${to}`);
    const x = box.x + 120 + ((t - from) / (to - from)) * (box.width - 120);
    await page.mouse.click(x, box.y + box.height - 6);
  }
  async function only(name) {
    await treeItem(name).click();
    await button('Одна').click();
  }
  const frames = (id) => tile(id).locator('video').evaluate((v) => v.getVideoPlaybackQuality().totalVideoFrames);

  if (scenario === 'play') {
    step = 'four cameras without recordings';
    for (const id of info.dead) {
      await until(`"Записи нет" on ${id}`, async () => (await tile(id).getAttribute('data-state')) === 'empty');
      if (!(await tile(id).innerText()).includes('Записи нет')) fail(`tile ${id}: ${await tile(id).innerText()}`);
    }
    await page.getByText('У выбранной камеры пока нет доступных записей').waitFor({ timeout: 5000 });

    step = 'latest recording';
    await only('Двор');
    await until('ready', async () => (await root.getAttribute('data-ready')) === 'ready');
    await page.getByText('Отставание архива:').first().waitFor({ timeout: 5000 });
    const latest = await position();
    // The camera records on while the scenarios run: the latest moment lies
    // between the recording's end as the set-up saw it and now.
    if (latest < info.end - 30000 || latest > Date.now() + 5000) {
      fail(`latest at ${latest}, recording ended at ${info.end} in the set-up, now ${Date.now()}`);
    }
    await button('5 мин').click();

    step = 'play';
    const x = info.gapTo + 8000;
    await clickAt(x);
    await button('Пуск').click();
    await until('decoded frames', async () => (await frames(info.camera)) > 10);
    const t0 = await tile(info.camera).locator('.arch-time').innerText();
    await sleep(2200);
    const t1 = await tile(info.camera).locator('.arch-time').innerText();
    if (t0 === t1 || t1.startsWith('Запрошено')) fail(`shown time stands: ${t0} → ${t1}`);

    step = 'seek inside the buffer';
    await until('2 s played', async () => (await position()) > x + 2500);
    const mark = Date.now();
    const p = await position();
    await clickAt(p - 1500);
    await sleep(1500);
    const fresh = since(mark, (r) => r.url.includes('span=1&') || r.url.endsWith('span=1') || r.url.includes('frame=1') || r.url.includes('/segments'));
    if (fresh.length) fail(`requests after a seek into the buffer: ${fresh.map((r) => r.url).join(' ')}`);

    step = 'back 10 s outside the buffer';
    const mark2 = Date.now();
    await button('Назад на 10 секунд').click();
    await until('the exact frame request', async () => since(mark2, (r) => r.url.includes('frame=1') && r.status === 200).length > 0);
    await until('the poster', async () => ((await tile(info.camera).locator('video').getAttribute('poster')) ?? '').startsWith('blob:'));
    await until('playing state', async () => (await tile(info.camera).getAttribute('data-state')) === 'playing');

    step = 'paused in the gap';
    const mid = (info.gapFrom + info.gapTo) / 2;
    await clickAt(mid);
    await until('"Записи нет"', async () => (await tile(info.camera).getAttribute('data-state')) === 'gap');
    if (!(await tile(info.camera).innerText()).includes('Записи нет')) fail('no "Записи нет"');

    step = 'played on through the gap';
    await clickAt(info.gapTo - 3000);
    await until('gap again', async () => (await tile(info.camera).getAttribute('data-state')) === 'gap');
    await button('Пуск').click();
    const before = await frames(info.camera);
    await until('frames after the gap', async () => (await position()) > info.gapTo + 1000 && (await frames(info.camera)) > before + 5, 30000);
    await until('playing after the gap', async () => (await tile(info.camera).getAttribute('data-state')) === 'playing', 15000);
  } else if (scenario === 'jump') {
    // From a live cell: the archive opens on that camera at the jump's
    // moment, without the latest-recording search.
    step = 'live cell';
    await page.goto(base + '/#/live');
    const video = page.locator(`video.live-video[data-camera="${info.camera}"]`);
    await sleep(1000);
    if ((await video.count()) === 0) await treeItem('Двор').click();
    await video.first().waitFor({ timeout: 15000 });
    const cell = page.locator('.cell', { has: video });
    await cell.first().hover();
    requests.length = 0;
    const mark = Date.now();
    await cell.first().locator('button[title="Архив этой камеры"]').click();

    step = 'archive at the jump';
    await page.locator('.archive-page').waitFor({ timeout: 15000 });
    await until('the camera tile', async () => (await tile(info.camera).count()) > 0);
    await until('ready', async () => (await root.getAttribute('data-ready')) === 'ready');
    const p = await position();
    if (Math.abs(p - mark) > 10000) fail(`position ${p}, jumped at ${mark}`);
    const searched = requests.filter((r) => r.url.includes('/latest'));
    if (searched.length) fail(`latest-recording search after a jump: ${searched.map((r) => r.url).join(' ')}`);
  } else if (scenario === 'fast') {
    step = 'select';
    await only('Двор');
    await until('ready', async () => (await root.getAttribute('data-ready')) === 'ready');
    await button('5 мин').click();
    await clickAt(info.gapTo + 1000);
    await button('Пуск').click();
    await until('playing', async () => (await tile(info.camera).getAttribute('data-state')) === 'playing');

    step = 'forward ×4';
    const fwd = page.getByRole('button', { name: 'Вперёд, ×2 за нажатие' });
    const mark = Date.now();
    await fwd.click();
    await fwd.click();
    await tile(info.camera).locator('.arch-way', { hasText: 'Ускоренное видео' }).waitFor({ timeout: 10000 });
    await until('a proxy=4 span=12 reply', async () =>
      since(mark, (r) => r.url.includes('proxy=4') && r.url.includes('span=12') && r.headers['x-archive-proxy'] === '4').length > 0,
    );
    await until('proxy playing', async () => (await tile(info.camera).getAttribute('data-state')) === 'playing', 20000);
    const p0 = await position();
    const w0 = Date.now();
    await sleep(1500);
    const moved = (await position()) - p0;
    if (moved < 1.5 * (Date.now() - w0)) fail(`×4 moved ${moved} ms in ${Date.now() - w0} ms`);

    step = 'backward ×8';
    const back = page.getByRole('button', { name: 'Назад, ×2 за нажатие' });
    await clickAt(Math.min(info.end, Date.now()) - 3000);
    const mark2 = Date.now();
    await back.click();
    await back.click();
    await back.click();
    await tile(info.camera).locator('.arch-way', { hasText: 'Обзор по кадрам' }).waitFor({ timeout: 10000 });
    await until('a preview=8 reply with labels', async () =>
      since(mark2, (r) => r.url.includes('preview=8') && !r.url.includes('image=1') && (r.headers['x-archive-frames'] ?? '').startsWith('[')).length > 0,
    );

    step = 'slow network';
    await button('Пауза').click();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 1500, downloadThroughput: 16000, uploadThroughput: 16000 });
    await clickAt(Math.min(info.end, Date.now()) - 5000);
    await button('Пуск').click();
    await back.click();
    await back.click();
    await tile(info.camera).locator('.arch-way', { hasText: 'Облегчённый обзор' }).waitFor({ timeout: 30000 });
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  } else if (scenario === 'timeline') {
    step = 'spans';
    await only('Двор');
    await until('ready', async () => (await root.getAttribute('data-ready')) === 'ready');
    await button('5 мин').click();
    await clickAt(info.gapTo + 2000);
    const row = page.locator(`.tl-row[data-camera="${info.camera}"]`);
    await until('two recorded spans around the gap', async () => (await row.locator('.tl-span').count()) >= 2);
    await page.locator('.timeline').screenshot({ path: `${outDir}/archive-timeline.png` });

    step = 'timeline layout';
    // The lane is tall enough to aim at, and no two labels of the ruler
    // (ticks and the cursor's time) share any pixel, at every scale.
    const labels = () =>
      page.evaluate(() => {
        const box = (el) => {
          const r = el.getBoundingClientRect();
          return { text: el.textContent, l: r.left, r: r.right, t: r.top, b: r.bottom };
        };
        return {
          lane: document.querySelector('.tl-lane').getBoundingClientRect().height,
          boxes: [...document.querySelectorAll('.tl-tick, .tl-cursor span')].map(box),
        };
      });
    const overlapping = (boxes) => {
      for (let i = 0; i < boxes.length; i++)
        for (let j = i + 1; j < boxes.length; j++) {
          const a = boxes[i];
          const b = boxes[j];
          if (a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b) return `"${a.text}" and "${b.text}"`;
        }
      return '';
    };
    // The cursor is set at moments around the recording (clicks keep it
    // there: the window follows the position), the labels measured each time.
    const around = await position();
    for (const scale of ['5 мин', '30 мин', '2 часа', '6 часов', 'Сутки']) {
      await button(scale).click();
      for (const off of [-110000, -40000, 0, 35000, 100000]) {
        const from = Number(await page.locator('.tl-body').getAttribute('data-from'));
        const to = Number(await page.locator('.tl-body').getAttribute('data-to'));
        if (around + off < from || around + off > to) continue;
        await clickAt(around + off);
        await sleep(200);
        const { lane, boxes } = await labels();
        if (lane < 20) fail(`the lane is ${lane} px high`);
        if (!boxes.some((b) => /^\d\d:\d\d:\d\d$/.test(b.text))) continue; // the cursor left the window
        const clash = overlapping(boxes);
        if (clash) fail(`at ${scale}, ${off} ms: labels ${clash} overlap`);
      }
    }
    await button('30 мин').click();
    await clickAt(info.gapTo + 2000);
    await button('5 мин').click();
    await until('back at the gap', async () => Math.abs((await position()) - (info.gapTo + 2000)) < 2000);

    step = 'drag';
    const body = page.locator('.tl-body');
    const box = await body.boundingBox();
    const p0 = await position();
    const f0 = Number(await body.getAttribute('data-from'));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height - 6);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + box.width / 2 + i * 15, box.y + box.height - 6);
    await page.mouse.up();
    const f1 = Number(await body.getAttribute('data-from'));
    if (f1 >= f0) fail(`the window did not move: ${f0} → ${f1}`);
    if ((await position()) !== p0) fail('a drag moved the position');

    step = 'click';
    await clickAt(info.gapTo + 4000);
    await until('seek by click', async () => Math.abs((await position()) - (info.gapTo + 4000)) < 2000);

    step = 'motion search';
    await button('Поиск движения').click();
    await button('Искать по всему кадру').click();
    const found = page.getByText(/^Найдено: \d+/);
    await found.waitFor({ timeout: 25000 });
    await until('hits on the row', async () => (await row.locator('.tl-hit').count()) > 0);
    const first = page.locator('.motion-list button').first();
    await first.click();
    await page.locator('.motion-list').waitFor({ state: 'detached', timeout: 5000 });
    await until('playing at the hit', async () => (await tile(info.camera).getAttribute('data-state')) === 'playing', 20000);
    await page.locator('.archive-page').screenshot({ path: `${outDir}/archive-page.png` });

    step = 'save frame';
    const [shot] = await Promise.all([page.waitForEvent('download'), button('Сохранить кадр').click()]);
    const named = /^Двор (\d{4})-(\d\d)-(\d\d) (\d\d)-(\d\d)-(\d\d)\.jpg$/.exec(shot.suggestedFilename());
    if (!named) fail(`frame saved as ${shot.suggestedFilename()}`);
    const saved = await page.getByText(/^Кадр сохранён: /).innerText({ timeout: 5000 });
    // The file carries the picture's moment, the one the note names.
    const [, y, mo, d, h, mi, s] = named;
    if (saved !== `Кадр сохранён: ${d}.${mo}.${y}, ${h}:${mi}:${s}`) fail(`frame saved as ${shot.suggestedFilename()} with the note "${saved}"`);

    step = 'note';
    await button('Поставить метку').click();
    await page.getByPlaceholder('Что произошло').fill('  проверка метки  ');
    await page.getByPlaceholder('Что произошло').press('Enter');
    await page.getByText('Метка поставлена').waitFor({ timeout: 10000 });
  } else if (scenario === 'export' || scenario === 'export-dialog') {
    step = 'period';
    await only('Двор');
    await until('ready', async () => (await root.getAttribute('data-ready')) === 'ready');
    await button('5 мин').click();
    await clickAt(info.gapTo + 1000);
    await button('Выгрузка записи').click();
    await page.getByText('10 мин', { exact: true }).waitFor({ timeout: 5000 });
    if (scenario === 'export-dialog') {
      // A stub save-file dialog collecting what is written.
      await page.evaluate(() => {
        window.__saved = 0;
        window.showSaveFilePicker = async (o) => {
          window.__name = o.suggestedName;
          return {
            createWritable: async () =>
              new WritableStream({
                write(chunk) {
                  window.__saved += chunk.byteLength;
                },
              }),
          };
        };
      });
    }

    step = 'protect';
    if (scenario === 'export') {
      await button('Защитить период').click();
      const note = await page.getByText(/^Защищено фрагментов: \d+$/).innerText({ timeout: 15000 });
      console.log(`protected ${note.split(': ')[1]}`);
    }

    step = 'export dialog layout';
    // Each camera's check box stands on the line of its name, left of it.
    const boxes = await page.evaluate(() =>
      [...document.querySelectorAll('.export-cameras label')].map((l) => {
        const box = l.querySelector('input').getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(l);
        range.setStartAfter(l.querySelector('input'));
        const name = range.getBoundingClientRect();
        return { text: l.textContent, box: [box.left, box.right, box.top + box.height / 2], name: [name.left, name.top + name.height / 2] };
      }),
    );
    if (boxes.length === 0) fail('no camera check boxes in the export dialog');
    for (const b of boxes) {
      if (b.box[1] > b.name[0] || Math.abs(b.box[2] - b.name[1]) > 6) fail(`check box of ${b.text} is not beside its name: ${JSON.stringify(b)}`);
    }

    step = 'export';
    await button('Выгрузить').click();
    // A short export may be done before the note first shows it: the note
    // then goes straight to "ready".
    await page.getByText('Готовится файлов: 1').or(page.getByText('Готово файлов: 1')).waitFor({ timeout: 15000 });
    const save = page.locator('.export-row[data-state="done"]').first().getByText('Сохранить…');
    await save.waitFor({ timeout: 90000 });
    // The note follows the job: once it is done nothing is "being prepared".
    await page.getByText('Готово файлов: 1').waitFor({ timeout: 5000 });
    const manifestLink = page.locator('.export-row[data-state="done"]').first().getByText('Описание');
    const look = await manifestLink.evaluate((a) => {
      const s = getComputedStyle(a);
      return { border: s.borderTopStyle, decoration: s.textDecorationLine };
    });
    if (look.border !== 'solid' || look.decoration !== 'none') fail(`"Описание" is drawn as a bare link: ${JSON.stringify(look)}`);
    if (scenario === 'export') {
      const [file] = await Promise.all([page.waitForEvent('download'), save.click()]);
      await file.saveAs(`${outDir}/export.mp4`);
      const [manifest] = await Promise.all([
        page.waitForEvent('download'),
        page.locator('.export-row[data-state="done"]').first().getByText('Описание').click(),
      ]);
      await manifest.saveAs(`${outDir}/export.mp4.json`);
      const key = (await page.locator('.export-key .mono').innerText()).trim();
      console.log(`key ${key}`);
    } else {
      await save.click();
      await page.getByText(/^Сохранено: /).waitFor({ timeout: 30000 });
      const saved = await page.evaluate(() => window.__saved);
      if (!(saved > 1000)) fail(`saved ${saved} bytes`);
    }
  } else if (scenario === 'bench') {
    // Seek to first decoded frame of every shown tile, while playing at ×1;
    // info.moments are recorded moments far apart (outside any buffer).
    step = 'bench';
    const tiles = info.tiles;
    if (tiles > 1) await page.locator('button[title="Показать все камеры"]').click();
    else await only(info.names[0]);
    await until('ready', async () => (await root.getAttribute('data-ready')) === 'ready');
    await button('5 мин').click();
    await button('Пуск').click();
    const results = [];
    for (const t of info.moments) {
      const body = page.locator('.tl-body');
      await sleep(1500);
      const box = await body.boundingBox();
      const from = Number(await body.getAttribute('data-from'));
      const to = Number(await body.getAttribute('data-to'));
      const x = box.x + 120 + ((t - from) / (to - from)) * (box.width - 120);
      const y = box.y + box.height - 6;
      const ms = await page.evaluate(
        ({ x, y, n }) =>
          new Promise((resolve) => {
            const videos = [...document.querySelectorAll('.arch-tile video')].slice(0, n);
            const before = videos.map((v) => v.currentSrc);
            const target = document.elementFromPoint(x, y);
            const t0 = performance.now();
            const opts = { bubbles: true, clientX: x, clientY: y };
            target.dispatchEvent(new MouseEvent('mousedown', opts));
            target.dispatchEvent(new MouseEvent('mouseup', opts));
            const done = new Array(videos.length).fill(0);
            const poll = () => {
              videos.forEach((v, i) => {
                if (!done[i] && v.currentSrc && v.currentSrc !== before[i] && v.getVideoPlaybackQuality().totalVideoFrames > 0) done[i] = performance.now() - t0;
              });
              if (done.every((d) => d > 0)) resolve(Math.max(...done));
              else if (performance.now() - t0 > 15000)
                resolve(
                  JSON.stringify(
                    videos.map((v, i) => [v.currentSrc !== before[i], v.getVideoPlaybackQuality().totalVideoFrames, v.closest('.arch-tile').dataset.state]),
                  ),
                );
              else requestAnimationFrame(poll);
            };
            requestAnimationFrame(poll);
          }),
        { x, y, n: tiles },
      );
      results.push(typeof ms === 'number' ? Math.round(ms) : ms);
    }
    console.log(`tiles ${tiles} ms ${results.join(' ')}`);
  } else fail(`unknown scenario ${scenario}`);

  if (problems.length) fail(problems.join('\n'));
  console.log('ok');
} catch (e) {
  const tail = requests.slice(-15).map((r) => `${r.status} ${r.url}`).join('\n');
  // What the export list showed, when the failure is about a job.
  const rows = page
    ? await page
        .locator('.export-row')
        .evaluateAll((els) => els.map((e) => `${e.dataset.state}: ${e.textContent.trim().slice(0, 300)}`))
        .catch(() => [])
    : [];
  const shown = rows.length ? `\nexport rows:\n${rows.join('\n')}` : '';
  console.error(`${e.message}\nlast archive requests:\n${tail}${shown}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
