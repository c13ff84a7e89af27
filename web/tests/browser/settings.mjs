// Settings: the retention choice, a registry row's refusals and reset,
// a new schedule painted on Monday.
//   node settings.mjs <base URL> <admin password>
import { eventually, expect, launch, screenshot, signedIn } from './pages_support.mjs';

const [base, password] = process.argv.slice(2);
const browser = await launch();
try {
  const { page, problems, api } = await signedIn(browser, base, 'admin', password);
  const stored = async (key) => {
    const r = await api('GET', '/api/v1/settings');
    return r.json.settings.find((s) => s.key === key);
  };

  await page.goto(base + '/#/settings/record');
  await page.getByRole('button', { name: 'Неделя' }).click();
  await eventually(async () => (await stored('recording.retention_days')).value === 7, 'retention not stored as 7');
  await page.locator('button.choice.current', { hasText: 'Неделя' }).waitFor();

  // The same parameter as a registry row.
  await page.locator('.sections li', { hasText: 'Дополнительно' }).click();
  const row = page.locator('.setting-row[data-key="recording.retention_days"]');
  const field = row.locator('input');
  await row.getByText('Задано для системы').waitFor();
  await field.fill('0');
  await field.press('Enter');
  await row.locator('.bad-text', { hasText: 'меньше минимума' }).waitFor();
  const refused = await row.locator('.bad-text').textContent();
  const direct = await api('PUT', '/api/v1/settings', { scope: 'system', key: 'recording.retention_days', value: 0 });
  expect(direct.status === 400 && refused.includes(direct.json.error), `shown "${refused}", server ${JSON.stringify(direct.json)}`);
  let puts = 0;
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().endsWith('/api/v1/settings')) puts++;
  });
  await field.fill('12a');
  await field.press('Enter');
  await row.getByText('Введите число').waitFor();
  expect(puts === 0, `"12a" sent ${puts} requests`);
  expect((await stored('recording.retention_days')).value === 7, 'value changed by refused entries');
  await row.getByRole('button', { name: 'Сбросить' }).click();
  await row.getByText('Наследуется').waitFor();
  await eventually(async () => (await stored('recording.retention_days')).inherited === true, 'not inherited after reset');
  await row.getByText('Значение по умолчанию').waitFor();
  await screenshot(page, 'settings-expert');

  // A new schedule starts all "-"; the Monday button fills exactly its day.
  await page.locator('.sections li', { hasText: 'Расписание' }).click();
  page.once('dialog', (d) => d.accept('Будни'));
  await page.getByRole('button', { name: '+ новое' }).click();
  const created = await eventually(async () => {
    const r = await api('GET', '/api/v1/schedules');
    return (r.json.schedules ?? []).find((s) => s.name === 'Будни');
  }, 'schedule not created');
  expect(created.grid === '-'.repeat(672), `new grid ${created.grid}`);
  await page.getByRole('button', { name: 'Сохранено' }).waitFor();
  await page.locator('.sched-row[data-day="0"] .sched-day').click();
  await page.getByRole('button', { name: 'Сохранить', exact: true }).click();
  await page.getByText('Расписание сохранено').waitFor();
  const saved = (await api('GET', '/api/v1/schedules')).json.schedules.find((s) => s.id === created.id);
  expect(saved.grid === 'c'.repeat(96) + '-'.repeat(576), `painted grid ${saved.grid}`);
  await screenshot(page, 'settings-schedule');

  // The other sections come up from their own data.
  for (const [section, text] of [
    ['status', 'Использование буферов сервера'],
    ['storage', 'Куда пишут камеры'],
    ['audio', /^(Уровень и порог|Камер нет)$/],
    ['motion', 'Зоны исключения задаются отдельно для каждой камеры.'],
    ['reactions', 'Добавить правило'],
    ['security', 'Установленная версия:'],
  ]) {
    await page.goto(`${base}/#/settings/${section}`);
    await page.getByText(text, typeof text === 'string' ? { exact: false } : undefined).first().waitFor();
    await screenshot(page, `settings-${section}`);
  }

  expect(problems.length === 0, problems.join('\n'));
  console.log('ok');
} finally {
  await browser.close();
}
