// Reactions and the configuration backup: a webhook rule aimed at a
// receiver on loopback, its secret kept out of the page; backup then restore.
//   node reactions.mjs <base URL> <admin password>
import http from 'node:http';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, expect, launch, screenshot, signedIn } from './pages_support.mjs';

const [base, password] = process.argv.slice(2);
const token = 'tok-secret-4f2a';
const seen = [];
const receiver = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    seen.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? '', body });
    res.end('ok');
  });
});
await new Promise((r) => receiver.listen(0, '127.0.0.1', r));
const hook = `http://127.0.0.1:${receiver.address().port}/hook`;

const browser = await launch();
try {
  const { page, problems, api } = await signedIn(browser, base, 'admin', password);
  const noSecret = async (where) => {
    const leak = await page.evaluate((t) => {
      if (document.documentElement.outerHTML.includes(t)) return 'markup';
      return [...document.querySelectorAll('input')].some((i) => i.type !== 'password' && i.value.includes(t)) ? 'field' : '';
    }, token);
    expect(leak === '', `token shown ${where}: ${leak}`);
  };

  await page.goto(base + '/#/settings/reactions');
  await page.getByRole('button', { name: 'Добавить правило' }).click();
  const form = page.locator('.rule-form');
  await form.getByLabel('Название').fill('Вебхук охране');
  await form.getByLabel('Действие').selectOption('webhook');
  await form.getByPlaceholder('https://…').fill(hook);
  await form.getByLabel('Маркер').fill(token);
  await form.getByRole('button', { name: 'Сохранить' }).click();
  const row = page.locator('tr[data-rule="Вебхук охране"]');
  await row.getByText('HTTP-запрос').waitFor();
  await noSecret('in the list');

  await row.getByRole('button', { name: 'Проверить' }).click();
  await page.locator('.banner.good', { hasText: 'Сработало' }).waitFor({ timeout: 45000 });
  expect(seen.length === 1 && seen[0].method === 'POST' && seen[0].auth === `Bearer ${token}`, `receiver saw ${JSON.stringify(seen)}`);

  // An untouched masked field keeps the stored secret.
  await row.getByRole('button', { name: 'Изменить' }).click();
  const secret = form.getByLabel('Маркер');
  expect((await secret.inputValue()) === '' && (await secret.getAttribute('placeholder')) === 'Сохранён', 'masked field not empty with "Сохранён"');
  await noSecret('in the form');
  await form.getByLabel('Название').fill('Вебхук дежурному');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  const renamed = page.locator('tr[data-rule="Вебхук дежурному"]');
  await renamed.waitFor();
  await renamed.getByRole('button', { name: 'Проверить' }).click();
  await eventually(async () => seen.length === 2, 'second firing not received', 45000);
  expect(seen[1].auth === `Bearer ${token}`, `token after an untouched save: ${seen[1].auth}`);
  await screenshot(page, 'settings-reactions');

  // Backup to a file, then that file restored, with its report.
  await page.goto(base + '/#/settings/security');
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Сохранить в файл' }).click()]);
  const file = join(mkdtempSync(join(tmpdir(), 'korvanta-backup-')), download.suggestedFilename() || 'backup.json');
  await download.saveAs(file);
  await page.locator('input[type=file]').setInputFiles(file);
  await page.locator('.restore-report', { hasText: /^Камер \d+, настроек \d+, мест \d+, реакций 1, расписаний \d+\. Запущено камер \d+/ }).waitFor({ timeout: 60000 });
  expect((await page.locator('input[type=file]').inputValue()) === '', 'chooser not cleared');
  await screenshot(page, 'settings-restore');

  expect(problems.length === 0, problems.join('\n'));
  console.log('ok');
} finally {
  await browser.close();
  receiver.close();
}
