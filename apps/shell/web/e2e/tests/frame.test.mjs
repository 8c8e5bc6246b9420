import assert from 'node:assert/strict';
import { test } from '../harness.mjs';
import { replies } from '../fixtures.mjs';

test('the built page loads under the content security policy and shows the Overview', async ({ open }) => {
  const page = await open();
  await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  assert.equal(await page.locator('#root').count(), 1);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.title(), 'Quorvel Nimbrel');
});

test('a failing first state call shows the error screen, and Try again recovers', async ({ open }) => {
  const page = await open({ replies: replies({ state: { error: 'agent socket refused' } }) });
  await page.getByRole('alert').filter({ hasText: 'Couldn’t reach the agent: agent socket refused' }).waitFor();
  await page.evaluate(() => {
    window.__mock.replies.state = { value: { version: '0.8.2' } };
  });
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('navigation', { name: 'Sections' }).waitFor();
});

test('an inline script is refused by the policy the page runs under', async ({ open, problemsOf }) => {
  const page = await open();
  await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  const ran = await page.evaluate(() => {
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.body.appendChild(s);
    return window.__inlineRan;
  });
  assert.equal(ran, false);
  const problems = problemsOf(page);
  assert.ok(problems.some((p) => p.startsWith('CSP:')), 'the refusal is reported');
  problems.length = 0;
});
