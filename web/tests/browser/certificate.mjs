// Security section: a certificate installed as "Сертификат заказчика"
// shows its subject, and its near expiry.
//   node certificate.mjs <https base URL> <admin password> <cert.pem> <key.pem> <subject part>
import { readFileSync } from 'node:fs';
import { expect, launch, screenshot, signedIn } from './pages_support.mjs';

const [base, password, certFile, keyFile, subject] = process.argv.slice(2);
const browser = await launch();
try {
  const { page, problems } = await signedIn(browser, base, 'admin', password);
  await page.goto(base + '/#/settings/security');
  await page.getByText('Самоподписанный', { exact: true }).waitFor();
  await page.getByRole('button', { name: /Сертификат заказчика/ }).click();
  await page.locator('button.choice.current', { hasText: 'Сертификат заказчика' }).waitFor();
  const install = page.getByRole('button', { name: 'Установить' });
  await page.getByPlaceholder('-----BEGIN CERTIFICATE-----').fill(readFileSync(certFile, 'utf8'));
  expect(await install.isDisabled(), '"Установить" without a key');
  await page.getByPlaceholder('-----BEGIN PRIVATE KEY-----').fill(readFileSync(keyFile, 'utf8'));
  await install.click();
  await page.getByText('Установлен', { exact: true }).waitFor();
  await page.locator('.tls-subject', { hasText: subject }).waitFor();
  await page.getByText('Скоро истекает').waitFor();
  expect((await page.getByPlaceholder('-----BEGIN PRIVATE KEY-----').inputValue()) === '', 'key left in the field');
  await screenshot(page, 'settings-certificate');
  expect(problems.length === 0, problems.join('\n'));
  console.log('ok');
} finally {
  await browser.close();
}
