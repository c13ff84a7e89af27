// Events page: counts, paging, filters back to page 1, acknowledgement and
// the jump into the archive.
//   node events.mjs <base URL> <admin password>
import { eventually, expect, launch, screenshot, signedIn } from './pages_support.mjs';

const [base, password] = process.argv.slice(2);
const browser = await launch();
try {
  const { page, problems, api } = await signedIn(browser, base, 'admin', password);
  const cam = await api('POST', '/api/v1/cameras', { name: 'Ворота', host: '127.0.0.1', main: 'rtsp://127.0.0.1:9/none' });
  expect(cam.status === 201, `camera: ${cam.status} ${JSON.stringify(cam.json)}`);
  // Stopped, so that no signal-loss event joins the notes.
  await api('PUT', `/api/v1/cameras/${cam.json.id}`, { enabled: false });
  // The camera's note is the oldest, so it lands on the last page.
  const early = new Date(Date.now() - 10 * 60000).toISOString();
  const n = await api('POST', '/api/v1/events', { camera: cam.json.id, ts: early, text: 'у ворот' });
  expect(n.status === 200, `note: ${n.status} ${JSON.stringify(n.json)}`);
  for (let i = 0; i < 119; i++) {
    const r = await api('POST', '/api/v1/events', { text: `метка ${i}` });
    expect(r.status === 200, `note ${i}: ${r.status}`);
  }

  await page.goto(base + '/#/events');
  await page.getByText('найдено 120').waitFor();
  await page.getByText('страница 1 из 3 · показано 50 из 120').waitFor();
  await page.getByRole('button', { name: 'Вперёд' }).click();
  await page.getByText('страница 2 из 3').waitFor();
  await page.getByLabel('Важность').selectOption('info');
  await page.getByText('страница 1 из 3').waitFor();

  // "Разобрался" on the newest row; the row reads "разобрано" after the refresh.
  const first = page.locator('tr.ev-row').first();
  const id = await first.getAttribute('data-event');
  await first.getByRole('button', { name: 'Разобрался' }).click();
  await page.locator(`tr.ev-row[data-event="${id}"]`).getByText(/^разобрано \d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d$/).waitFor();
  expect((await page.locator(`tr.ev-row[data-event="${id}"] button`, { hasText: 'Разобрался' }).count()) === 0, 'ack button stays');
  await eventually(async () => {
    const r = await api('GET', `/api/v1/events?unacked=1&from=${encodeURIComponent(early)}`);
    return r.json.total === 119;
  }, 'unacknowledged count after the ack');

  // The last page holds the camera's note with its jump.
  await page.getByTitle('В конец').click();
  await page.getByText('страница 3 из 3 · показано 20 из 120').waitFor();
  await screenshot(page, 'events');
  const row = page.locator('tr.ev-row', { hasText: 'Ворота' });
  await row.getByRole('button', { name: 'К записи' }).click();
  await eventually(async () => (await page.evaluate(() => location.hash)) === '#/archive', 'archive not opened');

  expect(problems.length === 0, problems.join('\n'));
  console.log('ok');
} finally {
  await browser.close();
}
