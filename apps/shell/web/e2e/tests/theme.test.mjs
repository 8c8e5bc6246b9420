import assert from 'node:assert/strict';
import { test } from '../harness.mjs';
import { PROTECTION_OFF, replies } from '../fixtures.mjs';

test('switching the system appearance changes the colours without a reload', async ({ open }) => {
  const page = await open({ colorScheme: 'dark' });
  await page.getByRole('navigation').waitFor();
  const colours = () =>
    page.evaluate(() => ({
      body: getComputedStyle(document.body).backgroundColor,
      text: getComputedStyle(document.querySelector('.qv-app')).color,
      marker: (window.__marker ??= Math.random()),
    }));
  const dark = await colours();
  await page.emulateMedia({ colorScheme: 'light' });
  const light = await colours();
  assert.equal(light.marker, dark.marker, 'the page was not reloaded');
  assert.notEqual(light.body, dark.body);
  assert.notEqual(light.text, dark.text);
  assert.equal(dark.text, 'rgba(255, 255, 255, 0.96)');
  assert.equal(light.text, 'rgba(0, 0, 0, 0.9)');
});

test('a toast wider than the window is cut on one line', async ({ open }) => {
  const email = `${'a-very-long-mailbox-name'.repeat(6)}@example.com`;
  const page = await open({
    replies: replies({
      protection_status: { value: { ...PROTECTION_OFF, configured: false } },
      connect: { value: { account_email: email, organization_name: null, linked: true, attribution_label: '' } },
    }),
  });
  await page.getByRole('button', { name: 'Connect this device' }).click();
  const toast = page.locator('.qv-toast');
  await toast.waitFor();
  assert.equal(await toast.textContent(), `Signed in as ${email}`);
  const box = await toast.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { width: r.width, height: r.height, cut: el.scrollWidth > el.clientWidth, bottom: innerHeight - r.bottom };
  });
  assert.ok(box.width <= 900 * 0.88 + 0.5, `width ${box.width}`);
  assert.ok(box.height < 40, `height ${box.height}`);
  assert.equal(box.cut, true);
  assert.ok(Math.abs(box.bottom - 18) < 1, `bottom ${box.bottom}`);
});
