// Cameras page and dialog: adding the test camera by address, renaming,
// an unchanged save, zone cells, deletion; the password never in the page.
//   node cameras.mjs <base URL> <admin password> <camera URL> <camera user> <camera password>
import { eventually, expect, launch, screenshot, signedIn } from './pages_support.mjs';

const [base, password, camUrl, camUser, camPass] = process.argv.slice(2);
const browser = await launch();
try {
  const { page, problems, api } = await signedIn(browser, base, 'admin', password);
  // Neither the markup nor any field's value may hold the camera's password.
  const noPassword = async (where) => {
    const leak = await page.evaluate((secret) => {
      if (document.documentElement.outerHTML.includes(secret)) return 'markup';
      for (const el of document.querySelectorAll('input, textarea')) {
        if (el.type !== 'password' && el.value.includes(secret)) return `field ${el.outerHTML}`;
      }
      return '';
    }, camPass);
    expect(leak === '', `password shown ${where}: ${leak}`);
  };

  await page.goto(base + '/#/cameras');
  await page.getByRole('button', { name: '+ добавить камеру' }).waitFor();
  await page.getByRole('button', { name: '+ добавить камеру' }).click();
  const add = page.getByRole('dialog');
  await add.getByPlaceholder('Камера 1').fill('Двор');
  await add.getByPlaceholder('554').fill('1a2');
  expect((await add.getByPlaceholder('554').inputValue()) === '12', 'port keeps non-digits');
  await add.getByPlaceholder('554').fill('');
  // An address with its own port shows that port, the one that is used.
  await add.getByLabel('Адрес камеры').fill(camUrl);
  const ownPort = new URL(camUrl).port;
  const portField = add.getByPlaceholder('554');
  expect((await portField.inputValue()) === ownPort, `port field shows ${await portField.inputValue()} for ${camUrl}`);
  expect(await portField.isDisabled(), 'port field editable while the address names its port');
  await add.getByPlaceholder('admin').fill(camUser);
  await add.getByLabel('Пароль').fill(camPass);
  await add.getByRole('button', { name: 'Проверить' }).click();
  await add.getByText('Камера найдена').waitFor({ timeout: 90000 });
  await add.getByText('•••', { exact: false }).first().waitFor();
  await noPassword('in the probe card');
  await add.getByRole('button', { name: 'Добавить камеру' }).click();
  await add.getByText('Добавлена: Двор. Можно ввести следующую камеру.').waitFor();
  await noPassword('after adding');
  await add.getByRole('button', { name: 'Закрыть' }).click();
  const row = page.locator('tr.cam-row', { hasText: 'Двор' });
  await row.waitFor();
  const id = await row.getAttribute('data-camera');
  const stored = await api('GET', `/api/v1/cameras/${id}`);
  const main = (stored.json.camera.streams ?? []).find((s) => s.role === 'main');
  expect(main && main.uri.startsWith('rtsp://'), `stored streams ${JSON.stringify(stored.json.camera.streams)}`);

  // Rename through the state tab.
  await row.click();
  const dlg = page.locator('.camera-dialog');
  await dlg.getByLabel('Название').fill('Двор-2');
  await dlg.getByRole('button', { name: 'Сохранить' }).click();
  await dlg.waitFor({ state: 'detached' });
  await page.locator('tr.cam-row .cam-name', { hasText: 'Двор-2' }).waitFor();

  // The connection tab shows the stream without its password.
  await page.locator('tr.cam-row', { hasText: 'Двор-2' }).click();
  await dlg.getByRole('button', { name: 'Подключение' }).click();
  await dlg.locator('.streams').getByText('•••', { exact: false }).first().waitFor();
  await noPassword('in the connection tab');

  // A camera without ONVIF: the quality tab says so in the interface's
  // words and keeps the device layer's text only as a detail.
  await dlg.getByRole('button', { name: 'Качество' }).click();
  const qnote = dlg.locator('.quality-note');
  await qnote.waitFor({ timeout: 30000 });
  const qtext = await qnote.innerText();
  expect(qtext.startsWith('Настройки потоков недоступны'), `quality note: ${qtext}`);
  expect((await dlg.locator('.quality-detail').innerText()).length > 0, 'no detail under the quality note');

  // An unchanged state tab sends an empty update and leaves the channel alone.
  const reconnects = async () => (await api('GET', '/api/v1/cameras')).json.cameras.find((c) => c.id === id).reconnects;
  const before = await reconnects();
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().endsWith(`/api/v1/cameras/${id}`)) bodies.push(r.postData());
  });
  await dlg.getByRole('button', { name: 'Состояние' }).click();
  await dlg.getByRole('button', { name: 'Сохранить' }).click();
  await dlg.waitFor({ state: 'detached' });
  expect(JSON.stringify(bodies) === JSON.stringify(['{}']), `update bodies ${JSON.stringify(bodies)}`);
  await new Promise((r) => setTimeout(r, 2500));
  expect((await reconnects()) === before, 'the empty update reconnected the camera');

  // Two painted cells become exactly their bits.
  await page.locator('tr.cam-row', { hasText: 'Двор-2' }).click();
  await dlg.getByRole('button', { name: 'Зоны' }).click();
  await dlg.getByRole('button', { name: 'Сохранено' }).waitFor();
  await dlg.getByText('Учитывается весь кадр.').waitFor();
  for (const k of [0, 21]) {
    const box = await dlg.locator(`.zone-cell[data-cell="${k}"]`).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
  }
  await dlg.getByText('Исключено 2 из 300. Не сохранено.').waitFor();
  await dlg.getByRole('button', { name: 'Сохранить' }).click();
  await dlg.getByRole('button', { name: 'Сохранено' }).waitFor();
  const zones = await api('GET', `/api/v1/cameras/${id}/zones`);
  const want = Buffer.alloc(38);
  want[0] = 0x01;
  want[2] = 0x20;
  expect(zones.json.mask === want.toString('base64'), `mask ${zones.json.mask}`);
  await screenshot(page, 'camera-zones');
  await dlg.getByTitle('Закрыть').click();

  // The recording reached the catalogue.
  await eventually(async () => {
    const from = new Date(Date.now() - 3600000).toISOString();
    const to = new Date(Date.now() + 60000).toISOString();
    const r = await api('GET', `/api/v1/archive/${id}/segments?from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`);
    return r.status === 200 && (r.json.segments ?? []).length > 0;
  }, 'no catalogued segment', 60000);

  // Deletion asks first, naming the camera.
  await page.locator('tr.cam-row', { hasText: 'Двор-2' }).getByRole('button', { name: 'Удалить' }).click();
  await page.getByText('Удалить камеру «Двор-2»?', { exact: false }).waitFor();
  const listed = async () => (await api('GET', '/api/v1/cameras')).json.cameras.some((c) => c.id === id);
  expect(await listed(), 'deleted before confirmation');
  await page.getByRole('button', { name: 'Удалить «Двор-2»' }).click();
  await page.locator('tr.cam-row', { hasText: 'Двор-2' }).waitFor({ state: 'detached' });
  expect(!(await listed()), 'still listed after deletion');

  expect(problems.length === 0, problems.join('\n'));
  console.log(`ok ${id}`);
} finally {
  await browser.close();
}
