// Page load to the first decoded frame with 1 and 4 live cells, and the
// gzip size of the page's script and stylesheet.
//   node live_bench.mjs <base URL> <admin password> <camera ids,> [rounds]
// Prints one JSON object.
import { chromium } from 'playwright-core';
import { gzipSync } from 'node:zlib';

const [base, password, idList, roundsArg] = process.argv.slice(2);
const ids = idList.split(',');
const rounds = Number(roundsArg || 5);

async function assetSizes() {
  const html = await (await fetch(base + '/')).text();
  const names = [...html.matchAll(/(?:src|href)="(\.?\/?assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  const out = {};
  for (const n of names) {
    const body = Buffer.from(await (await fetch(new URL(n, base + '/'))).arrayBuffer());
    out[n] = { bytes: body.length, gzip: gzipSync(body, { level: 9 }).length };
  }
  return out;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const browser = await chromium.launch({
  executablePath: process.env.KORVANTA_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  // Each video reports the page time of its first presented frame.
  await page.addInitScript(() => {
    window.__first = [];
    window.__marks = {};
    const mark = (k) => {
      if (!(k in window.__marks)) window.__marks[k] = performance.now();
    };
    const WS = window.WebSocket;
    window.WebSocket = function (u, p) {
      mark('socket');
      const s = new WS(u, p);
      s.addEventListener('open', () => mark('open'));
      return s;
    };
    window.WebSocket.prototype = WS.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (d) {
      mark('subscribe');
      if (!this.__heard) {
        this.__heard = true;
        this.addEventListener('message', () => mark('message'));
      }
      return send.call(this, d);
    };
    const f = window.fetch;
    window.fetch = (u, i) => {
      const c = String(u).includes('/api/v1/cameras');
      if (c) mark('cameras');
      if (String(u).includes('/auth/me')) mark('me');
      const p = f(u, i);
      if (c) p.then(() => mark('camerasReply'));
      return p;
    };
    new MutationObserver(() => {
      for (const v of document.querySelectorAll('video')) {
        if (v.__watched) continue;
        v.__watched = true;
        v.requestVideoFrameCallback(() => window.__first.push(performance.now()));
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(base + '/');
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  await page.getByRole('button', { name: 'Выход' }).waitFor({ timeout: 15000 });
  const user = await page.evaluate(async () => (await (await fetch('/api/v1/auth/me')).json()).user.id);

  const result = { assets: await assetSizes() };
  result.gzipTotal = Object.values(result.assets).reduce((a, x) => a + x.gzip, 0);
  for (const cells of [1, 4]) {
    const side = cells === 1 ? 1 : 2;
    const firsts = [];
    const alls = [];
    const marks = [];
    for (let r = 0; r < rounds; r++) {
      await page.evaluate(
        ({ user, side, cams }) => {
          localStorage.setItem('korvanta.grid', JSON.stringify({ cols: side, rows: side }));
          localStorage.setItem(`korvanta.layout.v1.${user}`, JSON.stringify({ [`${side}x${side}`]: cams }));
        },
        { user, side, cams: ids.slice(0, cells) },
      );
      await page.goto('about:blank');
      await new Promise((res) => setTimeout(res, 500));
      await page.goto(base + '/#/live');
      await page.waitForFunction((n) => window.__first.length >= n, cells, { timeout: 20000 });
      const t = await page.evaluate(() => window.__first.slice());
      marks.push(await page.evaluate(() => window.__marks));
      firsts.push(Math.min(...t));
      alls.push(Math.max(...t));
    }
    result[`cells${cells}`] = {
      firstMedianMs: Math.round(median(firsts)),
      allMedianMs: Math.round(median(alls)),
      allMaxMs: Math.round(Math.max(...alls)),
      rounds,
      // Medians of the steps on the way: session check, camera list asked
      // and answered, live socket made and open, first subscribe and message.
      steps: Object.fromEntries(['me', 'cameras', 'camerasReply', 'socket', 'open', 'subscribe', 'message'].map((k) => [k, Math.round(median(marks.map((m) => m[k])))])),
    };
  }
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
