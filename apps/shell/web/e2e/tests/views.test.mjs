import assert from 'node:assert/strict';
import { test } from '../harness.mjs';
import { NOW, event, manyEvents, replies, snapshot } from '../fixtures.mjs';

const go = (page, section) => page.evaluate((s) => window.__qvEmit('navigate', { section: s }, 'main'), section);

test('the Overview draws the fixture’s texts', async ({ open }) => {
  const page = await open();
  await page.getByRole('heading', { name: 'You’re protected' }).waitFor();
  const text = await page.locator('main').innerText();
  for (const expected of [
    'HTTPS inspection trusted · 2 network services covered',
    '7 leaks caught',
    'Blocked\n4',
    'Sent\n24',
    '3 were redacted before sending.',
    'AWS secret key blocked',
    'Email address + phone number redacted',
    'Sent to Gemini',
    '3 blocked',
    '2 redacted',
    'Inspected on this device',
  ]) {
    assert.ok(text.includes(expected), `${expected} in:\n${text}`);
  }
  const bars = await page.getByRole('img').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  assert.deepEqual(bars, [
    'Tue: 2 events, 0 blocked',
    'Wed: 5 events, 1 blocked',
    'Thu: nothing sent',
    'Fri: 8 events, 2 blocked',
    'Sat: 3 events, 0 blocked',
    'Sun: 6 events, 1 blocked',
    'Mon: 4 events, 0 blocked',
  ]);
  await page.getByRole('button', { name: 'Turn off protection' }).click();
  await page.getByRole('status').filter({ hasText: 'Protection off' }).waitFor();
});

test('the Overview says no AI tool is checked, leads to AI Tools, and is protected once one is', async ({ open }) => {
  const page = await open({ replies: replies({ state: { value: snapshot({ monitored_tools: 0 }) } }) });
  await page.getByRole('heading', { name: 'No AI tool is being checked' }).waitFor();
  const band = await page.locator('.qv-band').innerText();
  assert.ok(band.includes('Protection is on, but every AI tool is switched off — choose the tools you use'), band);
  assert.equal(await page.getByRole('button', { name: 'Turn off protection' }).count(), 1);
  await page.getByRole('button', { name: 'Choose AI tools' }).click();
  await page.getByText('Connected AI tools').waitFor();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
  await page.evaluate(() => {
    window.__mock.replies.state = { value: { ...window.__mock.replies.state.value, monitored_tools: 1 } };
  });
  await go(page, 'default');
  await page.clock.runFor(3000);
  await page.getByRole('heading', { name: 'You’re protected' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Choose AI tools' }).count(), 0);
});

test('the Overview says why protection stopped by itself, whole and wrapped, never that it was turned off', async ({
  open,
}) => {
  const reason =
    'the inspection proxy could not be restarted, so Quorvel keeps trying — check whether another program is using ' +
    'port 23003 (error: another user (uid 1002) holds 127.0.0.1:23003, the port of this user’s proxy: it is not this ' +
    'user’s agent, so protection was not turned on; the desktop proxy setting, which named this user’s PAC address ' +
    'while no agent of this user served it, was turned off (CA trust left in place))';
  const page = await open({
    width: 860,
    height: 560,
    replies: replies({
      state: { value: snapshot({ degraded: true, degradation_reason: reason }) },
      protection_status: {
        value: { enabled: true, running: false, configured: true, managed_enrolment: false, starts_at_login: true },
      },
    }),
  });
  await page.getByRole('heading', { name: 'Protection isn’t working' }).waitFor();
  const sub = page.locator('.qv-band-sub');
  assert.equal(await sub.innerText(), 'T' + reason.slice(1));
  // Shown whole: wrapped inside the band, not cut or pushed past the window's edge.
  const box = await sub.boundingBox();
  assert.ok(box && box.x + box.width <= 860, JSON.stringify(box));
  assert.equal(await sub.evaluate((el) => el.scrollWidth <= el.clientWidth), true);
  const text = await page.locator('main').innerText();
  assert.ok(!text.includes('These figures are from before protection was turned off.'), text);
  assert.equal(await page.getByRole('button', { name: 'Retry' }).count(), 1);
  // The switch is on: the user can turn protection off while the shell keeps trying.
  assert.equal(await page.getByRole('button', { name: 'Turn off protection' }).count(), 1);
  assert.equal(await page.getByRole('button', { name: 'Turn on protection' }).count(), 0);
});

test('the Overview tells where to route traffic by hand when no desktop service is reported', async ({ open }) => {
  const reason =
    'no desktop proxy setting Quorvel can change was found, so nothing is routed to it — set your session or ' +
    'browser proxy to automatic configuration with this URL: http://127.0.0.1:23004/u/1000/proxy.pac';
  const page = await open({
    width: 860,
    height: 560,
    replies: replies({
      state: {
        value: snapshot({
          protected: false,
          degraded: true,
          degradation_reason: reason,
          coverage: { ca_trusted: true, services: [], proxy_listening: true, pac_serving: true },
        }),
      },
    }),
  });
  await page.getByRole('heading', { name: 'Protection isn’t working' }).waitFor();
  const sub = page.locator('.qv-band-sub');
  assert.equal(await sub.innerText(), 'N' + reason.slice(1));
  const box = await sub.boundingBox();
  assert.ok(box && box.x + box.width <= 860, JSON.stringify(box));
  assert.equal(await sub.evaluate((el) => el.scrollWidth <= el.clientWidth), true);
  assert.equal(await page.getByText('You’re protected').count(), 0);
});

test('Activity: filters, search, arrow keys and both detail kinds', async ({ open }) => {
  const held = event({ id: 7, decision: 'hold', app: 'Perplexity', ts: NOW / 1000 - 30 });
  const page = await open({ replies: replies({ state: { value: snapshot({ recent: [held, ...manyEvents(200)] }) } }) });
  await page.getByRole('navigation').waitFor();
  await go(page, 'activity');
  await page.getByText('This device · 201 events').waitFor();
  const options = page.getByRole('option');
  await page.getByRole('button', { name: /^Blocked · / }).click();
  assert.equal(await options.count(), 33);
  await page.getByRole('button', { name: 'All · 201' }).click();
  await page.getByRole('textbox', { name: 'Search activity' }).fill('PROMPT NUMBER 19');
  const found = await options.evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  assert.equal(found.length, 9);
  assert.ok(
    found.every((label) => label.includes('prompt number 19')),
    found.join('\n'),
  );
  await page.getByRole('textbox', { name: 'Search activity' }).fill('');
  const list = page.getByRole('listbox', { name: 'Activity' });
  await list.focus();
  await page.keyboard.press('ArrowUp');
  await page.getByText('This prompt was held and not sent').waitFor();
  assert.equal(await page.locator('[aria-label^="Quorvel reference"]').count(), 0);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.getByRole('heading', { name: 'Blocked', exact: true }).waitFor();
  assert.equal(await page.getByLabel(/^Quorvel reference QV-1001 /).textContent(), 'QV-1001');
  assert.equal(await page.getByText('API key', { exact: true }).count(), 1);
  assert.equal(await options.nth(4).getAttribute('aria-selected'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'listbox');
});

test('Activity: the filter row stays on one line, Held included, from 860 px up', async ({ open }) => {
  // 1,000 events: four digits on All, three on every tone, Held among them.
  for (const width of [860, 1100, 1600]) {
    const page = await open({
      width,
      height: 560,
      replies: replies({ state: { value: snapshot({ recent: manyEvents(1000) }) } }),
    });
    await page.getByRole('navigation').waitFor();
    await go(page, 'activity');
    await page.getByRole('button', { name: 'Held · 166' }).waitFor();
    const row = await page.locator('.qv-filters').evaluate((el) => {
      const box = el.getBoundingClientRect();
      const pills = [...el.children].map((p) => p.getBoundingClientRect());
      return {
        tops: new Set(pills.map((p) => p.top)).size,
        count: pills.length,
        overflow: pills.some((p) => p.right > box.right + 0.5),
      };
    });
    assert.deepEqual(row, { tops: 1, count: 5, overflow: false }, `at ${width} px`);
  }
});

test('the Sign out confirmation and the error banner from the keyboard alone', async ({ open }) => {
  const page = await open({ replies: replies({ sign_out: { error: 'could not reach the engine', gate: true } }) });
  await page.getByRole('navigation').waitFor();
  await go(page, 'devices');
  const focused = () => page.evaluate(() => document.activeElement?.textContent ?? null);
  await page.getByRole('button', { name: 'Sign out' }).focus();
  await page.keyboard.press('Enter');
  assert.equal(await focused(), 'Cancel');
  await page.keyboard.press('Escape');
  assert.equal(await focused(), 'Sign out');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Yes, sign out');
  await page.keyboard.press('Enter');
  await page.evaluate(() => window.__mock.release('sign_out'));
  const banner = page.getByRole('alert').filter({ hasText: 'could not reach the engine' });
  await banner.waitFor();
  // The failed call leaves focus in the confirmation (where depends on whether the browser
  // dropped it from the disabled button first), and the banner above it is reached by Tab.
  assert.ok(['Yes, sign out', 'Cancel'].includes(await focused()));
  for (let i = 0; i < 2 && (await focused()) !== 'could not reach the engine'; i++)
    await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'could not reach the engine');
  await page.keyboard.press('Enter');
  await banner.waitFor({ state: 'detached' });
});

test('texts from the shell stay text: a preview and a device name holding markup run nothing', async ({ open }) => {
  const preview = '<img src=x onerror="window.__pwned=1"> ••••';
  const page = await open({
    replies: replies({
      state: { value: snapshot({ recent: [event({ id: 5, decision: 'redact', preview, findings: ['<b>x</b>'] })] }) },
      this_device: {
        value: {
          name: '<script>window.__pwned=2</script>',
          platform: '<i>os</i>',
          last_seen_at: null,
          attribution_label: null,
        },
      },
    }),
  });
  await page.getByRole('navigation').waitFor();
  await go(page, 'activity');
  await page.getByRole('option').first().click();
  await page.locator('.qv-code').waitFor();
  assert.equal(await page.locator('.qv-code').textContent(), preview);
  assert.equal(await page.locator('main img, main script, main b, main i').count(), 0);
  await go(page, 'devices');
  await page.getByText('<script>window.__pwned=2</script>').waitFor();
  await page.getByText('<i>os</i> · last seen never').waitFor();
  assert.equal(await page.locator('main script, main i').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('Settings: locked update settings, the update-none race and the removal section', async ({ open }) => {
  const page = await open({
    replies: replies({
      get_update_settings: {
        value: {
          mode: 'notify',
          channel: 'beta',
          current_version: '0.8.2',
          last_check: null,
          managed: true,
          mode_locked: true,
          channel_locked: true,
        },
      },
      check_now: { gate: true, value: null },
      removal_offer: { value: { platform: 'linux', root_step: 'sudo update-ca-certificates --fresh' } },
      managed_settings: {
        value: {
          settings: [{ key: 'update_url', label: 'Update server', value: 'https://updates.acme.example' }],
          problems: [],
        },
      },
    }),
  });
  await page.getByRole('navigation').waitFor();
  await go(page, 'settings');
  await page.getByText('Never checked').waitFor();
  await page.getByRole('radio', { name: 'Automatic' }).click({ force: true });
  await page.getByRole('switch', { name: 'Beta updates' }).click({ force: true });
  const opacity = await page.getByRole('radio').evaluateAll((els) => els.map((e) => getComputedStyle(e).opacity));
  assert.deepEqual(opacity, ['0.5', '1', '0.5']);
  assert.equal(await page.evaluate(() => window.__mock.count('set_update_settings')), 0);
  assert.equal(
    await page.getByLabel('Update server: https://updates.acme.example (locked)').getAttribute('data-managed-key'),
    'update_url',
  );

  await page.getByRole('button', { name: 'Check now' }).click();
  await page.getByRole('button', { name: 'Checking…' }).waitFor();
  await page.evaluate(() => window.__qvEmit('update-none', null, null));
  await page.evaluate(() => window.__mock.release('check_now'));
  await page.getByRole('button', { name: 'Check now' }).waitFor();
  assert.equal(await page.locator('.qv-check-note').textContent(), 'You’re up to date');

  await page.getByRole('button', { name: 'Remove Quorvel' }).click();
  await page.getByRole('button', { name: 'Yes, remove Quorvel' }).click();
  await page.getByText('/tmp/quorvel-uninstall.log').waitFor();
  assert.match(
    await page.locator('#removal-root-step').textContent(),
    /Once the removal has finished, run sudo update-ca-certificates --fresh\./,
  );
});
