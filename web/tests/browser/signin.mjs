// Sign-in, sign-out and a session ended on the server, in headless Chromium.
//   node signin.mjs <base URL> <user> <password>
import { chromium } from 'playwright-core';

const [base, user, password] = process.argv.slice(2);
const problems = [];
const fail = (msg) => {
  throw new Error(msg);
};

const browser = await chromium.launch({
  executablePath: process.env.KORVANTA_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('console', (m) => {
    // Failed requests are told below with their address.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP ${e.violatedDirective} ${e.blockedURI}`));
  });

  await page.goto(base + '/');
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', 'wrong password');
  await page.click('button[type=submit]');
  await page.getByText('Неверное имя пользователя или пароль').waitFor({ timeout: 15000 });
  // The refused sign-in is an expected 401 in the console.
  problems.length = 0;

  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  await page.getByRole('button', { name: 'Выход' }).waitFor({ timeout: 15000 });

  const cookie = await page.evaluate(() => document.cookie);
  if (cookie.includes('korvanta_session')) fail(`the page can read the session: ${cookie}`);
  const keys = await page.evaluate(() => Object.keys(localStorage));
  for (const k of keys) if (!k.startsWith('korvanta.')) fail(`local storage key ${k}`);
  const session = (await context.cookies()).find((c) => c.name === 'korvanta_session');
  if (!session || !session.httpOnly) fail('no HttpOnly session cookie');

  // "Выход" shows the form again and the old cookie no longer works.
  await page.getByRole('button', { name: 'Выход' }).click();
  await page.locator('input[name=username]').waitFor({ timeout: 15000 });
  const old = await fetch(base + '/api/v1/auth/me', { headers: { Cookie: `korvanta_session=${session.value}` } });
  if (old.status !== 401) fail(`old cookie after sign-out: ${old.status}`);

  // A session ended behind the page's back signs it out at the next poll.
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  await page.getByRole('button', { name: 'Выход' }).waitFor({ timeout: 15000 });
  const ended = await context.request.post(base + '/api/v1/auth/logout', {
    headers: { 'Content-Type': 'application/json' },
    data: '{}',
  });
  if (ended.status() !== 200) fail(`logout by request: ${ended.status()}`);
  problems.length = 0;
  await page.locator('input[name=username]').waitFor({ timeout: 15000 });
  // The poll that noticed it was a 401 by design.
  const left = problems.filter((p) => !p.startsWith('401 '));
  if (left.length) fail(left.join('\n'));
  console.log('ok');
} finally {
  await browser.close();
}
