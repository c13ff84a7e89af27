// Users page: creation with the length rule, camera access seen by the
// user itself, password reset ending its sessions, a refused escalation.
//   node users.mjs <base URL> <admin password>
import { eventually, expect, launch, screenshot, signedIn } from './pages_support.mjs';

const [base, password] = process.argv.slice(2);
const browser = await launch();
try {
  const admin = await signedIn(browser, base, 'admin', password);
  const { page, api } = admin;
  const ids = {};
  for (const name of ['Первая', 'Вторая']) {
    const r = await api('POST', '/api/v1/cameras', { name, host: '127.0.0.1', main: `rtsp://127.0.0.1:9/${ids.length}` });
    expect(r.status === 201, `camera ${name}: ${r.status} ${JSON.stringify(r.json)}`);
    ids[name] = r.json.id;
    await api('PUT', `/api/v1/cameras/${r.json.id}`, { enabled: false });
  }

  await page.goto(base + '/#/users');
  // The day's journal is counted with the page, before its tab is opened
  // (signing in and adding the cameras wrote entries).
  await page.getByText(/записей за сутки [1-9]/).waitFor({ timeout: 15000 });
  const create = page.getByRole('button', { name: 'Создать' });
  await page.getByPlaceholder('operator').fill('viewer1');
  await page.getByPlaceholder('Не короче 8 знаков').fill('абвгдеж');
  await page.getByText('Пользователей 1').waitFor();
  expect(await create.isDisabled(), 'seven characters enable "Создать"');
  await page.getByPlaceholder('Не короче 8 знаков').fill('абвгдежз');
  expect(await create.isEnabled(), 'eight characters leave "Создать" disabled');
  await page.getByLabel('Роль', { exact: true }).selectOption({ label: 'Наблюдатель' });
  await create.click();
  await page.getByText('Пользователь viewer1 создан.').waitFor();
  const row = page.locator('tr[data-user="viewer1"]');
  await row.getByText('Наблюдатель').waitFor();

  // Rights on the first camera only, by a click on its name.
  await row.getByRole('button', { name: 'Доступ' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Выбранные (0)').click();
  await dialog.getByRole('button', { name: 'Первая' }).click();
  await dialog.getByText('Выбранные (1)').waitFor();
  expect(await dialog.getByLabel('Первая: Поворот').isChecked(), 'the name click sets ptz');
  expect(!(await dialog.getByLabel('Первая: Настройка').isChecked()), 'the name click sets configure');
  await dialog.getByRole('button', { name: 'Сохранить' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Доступ пользователя viewer1 сохранён.').waitFor();
  const access = await api('GET', `/api/v1/users/${await userId('viewer1')}/cameras`);
  const rows = access.json.cameras ?? [];
  expect(rows.length === 1 && rows[0].camera_id === ids['Первая'] && rows[0].live && !rows[0].configure, `rights ${JSON.stringify(access.json)}`);

  // The viewer sees two modes and one camera; "#/users" is live for it.
  const viewer = await signedIn(browser, base, 'viewer1', 'абвгдежз');
  const modes = await viewer.page.locator('nav button.mode').allTextContents();
  expect(JSON.stringify(modes) === JSON.stringify(['Просмотр', 'События']), `modes ${modes}`);
  const names = await viewer.page.locator('.tree-name').allTextContents();
  expect(JSON.stringify(names) === JSON.stringify(['Первая']), `cameras ${names}`);
  await viewer.page.goto(base + '/#/users');
  await eventually(async () => (await viewer.page.evaluate(() => location.hash)) === '#/live', 'users page not left for live');

  // A manager without administrator rights may not give the administrator role.
  const role = await api('POST', '/api/v1/roles', { name: 'Кадровик', permissions: { 'users.manage': true, 'live.view': true } });
  expect(role.status === 200 || role.status === 201, `role ${role.status} ${JSON.stringify(role.json)}`);
  const hr = await api('POST', '/api/v1/users', { username: 'hr', full_name: '', password: 'кадры-кадры', role_id: role.json.id });
  expect(hr.status === 200 || hr.status === 201, `hr ${hr.status} ${JSON.stringify(hr.json)}`);
  const manager = await signedIn(browser, base, 'hr', 'кадры-кадры');
  await manager.page.goto(base + '/#/users');
  await manager.page.locator('tr[data-user="viewer1"]').getByRole('button', { name: 'Доступ' }).click();
  const md = manager.page.getByRole('dialog');
  const adminBox = md.getByLabel('Администратор', { exact: true });
  await eventually(async () => adminBox.isEnabled(), 'access dialog stays disabled');
  await adminBox.check();
  await md.getByText('Выбранная роль даёт полный доступ ко всем камерам', { exact: false }).waitFor();
  await md.getByRole('button', { name: 'Сохранить' }).click();
  const shown = await md.getByRole('alert').textContent();
  const replay = await manager.api('PUT', `/api/v1/users/${await userId('viewer1')}/access`, {
    roles: [await roleId('Наблюдатель'), await roleId('Администратор')],
    all_cameras: false,
    cameras: rows,
  });
  expect(replay.status === 403 && replay.json.error === shown, `refusal shown "${shown}", server ${replay.status} ${JSON.stringify(replay.json)}`);
  await manager.context.close();

  // A reset closes the viewer's sessions.
  expect((await viewer.api('GET', '/api/v1/auth/me')).status === 200, 'viewer session before the reset');
  await row.getByRole('button', { name: 'Сменить пароль' }).click();
  const set = row.getByRole('button', { name: 'Задать' });
  await row.getByPlaceholder('Новый пароль').fill('1234567');
  expect(await set.isDisabled(), 'seven characters enable "Задать"');
  await row.getByPlaceholder('Новый пароль').fill('12345678');
  await set.click();
  await page.getByText('Пароль viewer1 изменён, сеансы закрыты.').waitFor();
  expect((await viewer.api('GET', '/api/v1/auth/me')).status === 401, 'old viewer cookie still works');

  // The journal names the actions; the administrator role rules the editor.
  await page.getByRole('button', { name: 'Журнал доступа' }).click();
  await page.getByRole('cell', { name: 'Создан пользователь' }).first().waitFor();
  await page.getByRole('cell', { name: 'Сброшен пароль' }).first().waitFor();
  await page.getByRole('cell', { name: 'Изменён доступ пользователя' }).first().waitFor();
  // Ids that name a user or a camera are shown by name; no known action by its key.
  const journalRows = await page.locator('.users-page table.grid tbody tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())),
  );
  const granted = journalRows.find((r) => r[2] === 'Изменён доступ пользователя');
  expect(granted && granted[3] === 'viewer1', `access entry object ${JSON.stringify(granted)}`);
  const raw = journalRows.filter((r) => /^(user|camera|event|archive|auth|role)\.[a-z_.]+$/.test(r[2]));
  expect(raw.length === 0, `actions shown by key: ${JSON.stringify(raw)}`);
  await screenshot(page, 'users-journal');
  await page.getByRole('button', { name: 'Роли и права' }).click();
  await page.locator('.role-list li', { hasText: 'Администратор' }).click();
  const boxes = page.locator('.role-editor input[type=checkbox]');
  const n = await boxes.count();
  expect(n > 3, `permission boxes ${n}`);
  for (let i = 0; i < n; i++) expect(await boxes.nth(i).isChecked(), `box ${i} unchecked under system.admin`);
  expect((await page.locator('.role-editor input[type=checkbox]:disabled').count()) === n - 1, 'other boxes stay enabled');

  expect(admin.problems.length === 0, admin.problems.join('\n'));
  console.log('ok');

  async function userId(name) {
    const r = await api('GET', '/api/v1/users');
    return r.json.users.find((u) => u.username === name).id;
  }
  async function roleId(name) {
    const r = await api('GET', '/api/v1/users');
    return r.json.roles.find((x) => x.name === name).id;
  }
} finally {
  await browser.close();
}
