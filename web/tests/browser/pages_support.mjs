// Shared by the page scripts: the browser, sign-in, API calls and checks.
import { chromium } from 'playwright-core';

export const fail = (msg) => {
  throw new Error(msg);
};

export function expect(ok, msg) {
  if (!ok) fail(msg);
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.KORVANTA_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
}

// A signed-in page of its own context; `problems` collects page errors.
export async function signedIn(browser, base, user, password) {
  // The TLS checks run against the server's own test certificates.
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  page.setDefaultTimeout(15000);
  await page.goto(base + '/');
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  await page.getByRole('button', { name: 'Выход' }).waitFor();
  const api = async (method, path, body) => {
    const r = await context.request.fetch(base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      data: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json = {};
    try {
      json = text ? JSON.parse(text) : {};
    } catch {
      json = { text };
    }
    return { status: r.status(), json };
  };
  return { context, page, problems, api };
}

// Polls fn until it returns a truthy value, at most limitMs.
export async function eventually(fn, msg, limitMs = 20000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  fail(`${msg} (last: ${last})`);
}

export async function screenshot(page, name) {
  const dir = process.env.KORVANTA_SCREENSHOTS;
  if (dir) await page.screenshot({ path: `${dir}/${name}.png`, fullPage: true });
}
