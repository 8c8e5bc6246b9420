// npm run screenshots: a PNG of every view at both window sizes, dark and light, in shots/.
// The pictures are for looking at before a change lands; no test compares them.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './browser.mjs';
import { installBridge } from './bridge.mjs';
import { NOW, PROTECTION_OFF, RECENT, event, manyEvents, replies, snapshot } from './fixtures.mjs';
import { DIST } from './harness.mjs';
import { serve } from './server.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const out = resolve(here, '..', 'shots');
mkdirSync(out, { recursive: true });

const emit = (page, name, payload, target = 'main') =>
  page.evaluate(([n, p, t]) => window.__qvEmit(n, p, t), [name, payload, target]);
const go = (section) => async (page) => {
  await emit(page, 'navigate', { section });
  await page.waitForTimeout(250);
};
const openEvent = (id) => async (page) => {
  await go('activity')(page);
  await page.locator(`[role="option"][id="event-${id}"]`).click();
  await page.waitForTimeout(150);
};

const held = event({ id: 77, decision: 'hold', app: 'Perplexity', host: 'www.perplexity.ai', ts: NOW / 1000 - 90 });
// Prompts the Engine did not judge: one sent with the device's masks alone, one not sent
// because the Engine signed the device out.
const unjudged = event({
  id: 88,
  decision: 'redact',
  ts: NOW / 1000 - 60,
  event_id: '',
  threat: 'financial data',
  findings: ['Financial Data'],
  preview: 'please charge •••• •••• •••• 1111 for the order',
  unscanned: ['engine_unreachable'],
});
const signedOut = event({
  id: 89,
  decision: 'block',
  ts: NOW / 1000 - 30,
  event_id: '',
  app: 'Claude',
  host: 'claude.ai',
  preview: 'summarise the meeting notes please',
  unscanned: ['signed_out'],
});
const views = [
  { name: 'loading', replies: replies({ state: { hang: true } }), wait: 'Loading…' },
  { name: 'error', replies: replies({ state: { error: 'could not connect to the agent: connection refused' } }) },
  { name: 'overview-on', replies: replies() },
  { name: 'overview-off', replies: replies({ protection_status: { value: PROTECTION_OFF } }) },
  {
    name: 'overview-finish-setup',
    replies: replies({ state: { value: snapshot({ coverage: { ca_trusted: false, services: [] } }) } }),
  },
  {
    name: 'overview-no-tools',
    replies: replies({
      state: {
        value: snapshot({
          monitored_tools: 0,
          week: { blocked: 0, redacted: 0, allowed: 0, total: 0 },
          trend: [],
          recent: [],
          destinations: [],
        }),
      },
    }),
  },
  {
    name: 'overview-no-desktop-service',
    replies: replies({
      state: {
        value: snapshot({
          protected: false,
          degraded: true,
          degradation_reason:
            'no desktop proxy setting Quorvel can change was found, so nothing is routed to it — set your session ' +
            'or browser proxy to automatic configuration with this URL: http://127.0.0.1:23004/u/1000/proxy.pac',
          coverage: { ca_trusted: true, services: [], proxy_listening: true, pac_serving: true },
        }),
      },
    }),
  },
  {
    name: 'overview-proxy-stopped',
    replies: replies({ protection_status: { value: { ...PROTECTION_OFF, enabled: true } } }),
  },
  {
    name: 'overview-not-working',
    replies: replies({
      state: {
        value: snapshot({ degraded: true, degradation_reason: 'the proxy stopped answering and gave up restarting' }),
      },
    }),
  },
  {
    name: 'overview-stopped-by-itself',
    replies: replies({
      state: {
        value: snapshot({
          degraded: true,
          degradation_reason:
            'the inspection proxy could not be restarted, so Quorvel keeps trying — check whether another program is using port 23003 (error: another user (uid 1002) holds 127.0.0.1:23003, the port of this user’s proxy: it is not this user’s agent, so protection was not turned on; the desktop proxy setting, which named this user’s PAC address while no agent of this user served it, was turned off (CA trust left in place))',
        }),
      },
      protection_status: { value: { ...PROTECTION_OFF, enabled: true } },
    }),
  },
  {
    name: 'activity-decided',
    replies: replies({ state: { value: snapshot({ recent: [held, ...RECENT, ...manyEvents(30, 30 * 3600)] }) } }),
    then: openEvent(123456),
  },
  {
    name: 'activity-many',
    replies: replies({ state: { value: snapshot({ recent: manyEvents(999) }) } }),
    then: go('activity'),
  },
  {
    name: 'activity-engine-unreachable',
    replies: replies({ state: { value: snapshot({ recent: [signedOut, unjudged, held, ...RECENT] }) } }),
    then: openEvent(88),
  },
  {
    name: 'activity-signed-out',
    replies: replies({ state: { value: snapshot({ recent: [signedOut, unjudged, held, ...RECENT] }) } }),
    then: openEvent(89),
  },
  {
    name: 'activity-held',
    replies: replies({ state: { value: snapshot({ recent: [held, ...RECENT] }) } }),
    then: openEvent(77),
  },
  { name: 'tools', replies: replies(), then: go('tools') },
  {
    name: 'tools-no-tools',
    replies: replies({
      state: { value: snapshot({ monitored_tools: 0 }) },
      list_tools: {
        value: ['ChatGPT', 'Claude', 'Gemini', 'Copilot'].map((name) => ({
          name,
          monitored: false,
          events: 0,
          org_locked: false,
        })),
      },
    }),
    then: go('tools'),
  },
  { name: 'device-linked', replies: replies(), then: go('devices') },
  {
    name: 'device-managed',
    replies: replies({
      device_identity: {
        value: {
          device_id: 'd',
          organization_id: 'o',
          organization_name: 'Acme Ltd',
          linked: false,
          account_email: null,
          account_name: null,
          attribution_label: 'finance-laptops',
        },
      },
    }),
    then: go('devices'),
  },
  {
    name: 'settings-managed',
    replies: replies({
      get_update_settings: {
        value: {
          mode: 'notify',
          channel: 'stable',
          current_version: '0.8.2',
          last_check: NOW / 1000 - 7200,
          managed: true,
          mode_locked: true,
          channel_locked: true,
        },
      },
      managed_settings: {
        value: {
          settings: [
            {
              key: 'engine_url',
              label: 'Engine URL',
              value: 'https://engine.acme.example/api/v1/a-very-long-path-that-wraps-anywhere',
            },
            { key: 'disclosure', label: 'Disclosure', value: 'metadata_only' },
          ],
          problems: ['managed.json: key "triage_setting" has an unusable value "sometimes"'],
        },
      },
      removal_offer: { value: { platform: 'linux', root_step: 'sudo qvnimbrel uninstall --system-ca' } },
    }),
    then: go('settings'),
  },
  { name: 'help', replies: replies({ protection_status: { value: PROTECTION_OFF } }), then: go('help') },
  { name: 'about', replies: replies(), then: go('about') },
  {
    name: 'welcome-browser',
    replies: replies({ protection_status: { value: { ...PROTECTION_OFF, configured: false } } }),
  },
  {
    name: 'welcome-waiting',
    replies: replies({
      protection_status: { value: { ...PROTECTION_OFF, configured: false } },
      connect: { hang: true },
    }),
    then: async (page) => {
      await page.getByRole('button', { name: 'Connect this device' }).click();
      await page.waitForTimeout(150);
    },
  },
  {
    name: 'welcome-managed',
    replies: replies({
      protection_status: { value: { ...PROTECTION_OFF, configured: false, managed_enrolment: true } },
      connect: { hang: true },
    }),
  },
];

const browser = await launch();
const server = await serve(DIST);
let count = 0;
let failures = 0;
try {
  for (const size of [
    [900, 640],
    [860, 560],
  ]) {
    for (const scheme of ['dark', 'light']) {
      for (const view of views) {
        const context = await browser.newContext({
          viewport: { width: size[0], height: size[1] },
          locale: 'en-US',
          timezoneId: 'UTC',
          colorScheme: scheme,
          reducedMotion: 'reduce',
        });
        const page = await context.newPage();
        await page.clock.install({ time: NOW });
        await installBridge(page, view.replies);
        await page.goto(server.url);
        await page.waitForTimeout(300);
        page.setDefaultTimeout(3000);
        if (view.then) {
          try {
            await view.then(page);
          } catch (error) {
            failures++;
            console.error(`${view.name}: ${error.message.split('\n')[0]}`);
          }
        }
        await page.screenshot({ path: resolve(out, `${view.name}-${size[0]}x${size[1]}-${scheme}.png`) });
        await context.close();
        count++;
      }
    }
  }
} finally {
  await server.close();
  await browser.close();
}
console.log(`${count} pictures in ${out}`);
if (failures) process.exit(1);
