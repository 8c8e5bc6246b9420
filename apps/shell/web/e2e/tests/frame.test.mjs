import assert from 'node:assert/strict';
import { test } from '../harness.mjs';
import { PROTECTION_OFF, replies } from '../fixtures.mjs';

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

test('the built entry page holds one module script, one style sheet and no host names', async ({ open }) => {
  const page = await open();
  await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  const shape = await page.evaluate(async () => {
    const scripts = [...document.querySelectorAll('script')];
    const sheets = [...document.querySelectorAll('link[rel="stylesheet"]')];
    const bundle = await (await fetch(scripts[0].src)).text();
    return {
      scripts: scripts.map((s) => ({ type: s.type, src: Boolean(s.src), inline: s.textContent.trim().length })),
      sheets: sheets.length,
      hosts: ['chatgpt.com', 'claude.ai', 'api.anthropic.com', 'oaiusercontent'].filter((h) => bundle.includes(h)),
      roots: document.querySelectorAll('#root').length,
    };
  });
  assert.deepEqual(shape.scripts, [{ type: 'module', src: true, inline: 0 }]);
  assert.equal(shape.sheets, 1);
  assert.equal(shape.roots, 1);
  assert.deepEqual(shape.hosts, []);
});

test('the poll runs every 3000 ms by the page clock, stops while hidden and polls at once when shown', async ({ open }) => {
  const page = await open();
  await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  // Paused a moment after the page's own time, however long the load took: an absolute
  // time could already have passed on a slow machine, and polls may have run meanwhile.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
  const polls = () => page.evaluate(() => window.__mock.count('state'));
  const first = await polls();
  assert.ok(first >= 1, `the page polled at start (${first} polls)`);
  await page.clock.runFor(3000);
  assert.equal(await polls(), first + 1);
  await page.evaluate(() => window.__qvEmit('window-visibility', false, 'main'));
  await page.clock.runFor(10000);
  assert.equal(await polls(), first + 1);
  await page.evaluate(() => window.__qvEmit('window-visibility', true, 'main'));
  assert.equal(await polls(), first + 2);
  await page.clock.runFor(3000);
  assert.equal(await polls(), first + 3);
});

test('events the shell sends the moment the page has loaded reach the frame', async ({ open }) => {
  const page = await open({
    atLoad: [
      ['update-available', { version: '0.9.0', current_version: '0.8.2', notes: null, pub_date: null }, null],
      ['navigate', { section: 'activity' }, 'main'],
    ],
  });
  await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  await page.getByText('Update available (v0.9.0).').waitFor({ timeout: 5000 });
  assert.equal(await page.getByRole('button', { name: 'Activity' }).getAttribute('aria-current'), 'page');
});

test('events the shell sends before the page’s script has run reach the frame', async ({ open }) => {
  const page = await open({
    early: [
      ['update-available', { version: '0.9.0', current_version: '0.8.2', notes: null, pub_date: null }, null],
      ['navigate', { section: 'activity' }, 'main'],
    ],
  });
  await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  await page.getByText('Update available (v0.9.0).').waitFor({ timeout: 5000 });
  assert.equal(await page.getByRole('button', { name: 'Activity' }).getAttribute('aria-current'), 'page');
  assert.equal(await page.evaluate(() => window.__qvPending), undefined);
});

test('the sidebar is reachable by keyboard alone and moves focus to the screen title', async ({ open }) => {
  const page = await open();
  await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  const names = [];
  for (let i = 0; i < 7; i++) {
    await page.keyboard.press('Tab');
    names.push(await page.evaluate(() => document.activeElement?.textContent));
  }
  assert.deepEqual(names, ['Overview', 'Activity', 'AI Tools', 'This device', 'Settings', 'Help', 'About']);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Activity');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.matches('[data-screen-title]'));
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Activity');
  assert.equal(await page.getByRole('button', { name: 'Activity' }).getAttribute('aria-current'), 'page');
  await page.getByRole('listbox', { name: 'Activity' }).focus();
  await page.keyboard.press('ArrowDown');
  await page.getByText('Event detail').waitFor();
});

test('at 860 × 560 nothing scrolls sideways and the sidebar stays 216 px', async ({ open }) => {
  const page = await open({ width: 860, height: 560 });
  await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  for (const section of ['default', 'activity', 'tools', 'devices', 'settings', 'help', 'about']) {
    await page.evaluate((s) => window.__qvEmit('navigate', { section: s }, 'main'), section);
    await page.waitForTimeout(100);
    const sizes = await page.evaluate(() => ({
      doc: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      main: (() => {
        const m = document.querySelector('main');
        return m.scrollWidth - m.clientWidth;
      })(),
      sidebar: document.querySelector('nav').getBoundingClientRect().width,
    }));
    assert.deepEqual(sizes, { doc: 0, main: 0, sidebar: 216 }, section);
  }
});

test('the Welcome gate: browser sign-in waits; a managed machine connects once by itself', async ({ open }) => {
  const browserPage = await open({ replies: replies({ protection_status: { value: { ...PROTECTION_OFF, configured: false } }, connect: { hang: true } }) });
  await browserPage.getByRole('button', { name: 'Connect this device' }).click();
  await browserPage.getByText('Finish signing in in your browser — this updates automatically once you’re done.').waitFor();
  assert.equal(await browserPage.getByRole('navigation').count(), 0);
  await browserPage.evaluate(() => {
    window.__mock.replies.reopen_sign_in = { value: true };
    window.__mock.replies.cancel_sign_in = { value: true };
  });
  await browserPage.getByRole('button', { name: 'Reopen sign-in' }).click();
  await browserPage.waitForFunction(() => window.__mock.count('reopen_sign_in') === 1);
  await browserPage.getByRole('button', { name: 'Cancel' }).click();
  await browserPage.waitForFunction(() => window.__mock.count('cancel_sign_in') === 1);

  const managed = await open({
    replies: replies({
      protection_status: { value: { ...PROTECTION_OFF, configured: false, managed_enrolment: true } },
      connect: { gate: true, value: { account_email: null, organization_name: 'Acme', linked: false, attribution_label: 'fin' } },
    }),
  });
  await managed.getByText('Connecting this computer for your organisation…').waitFor();
  await managed.waitForFunction(() => window.__mock.count('connect') === 1);
  await managed.evaluate(() => {
    window.__mock.replies.protection_status = { value: { ...window.__mock.replies.protection_status.value, configured: true, running: true } };
    window.__mock.release('connect');
  });
  await managed.getByRole('status').filter({ hasText: 'Device connected' }).waitFor();
  await managed.getByRole('navigation', { name: 'Sections' }).waitFor();
  assert.equal(await managed.evaluate(() => window.__mock.count('connect')), 1);
  const set = await managed.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'set_protection').map((c) => c.args));
  assert.deepEqual(set, [{ enabled: true }]);
});
