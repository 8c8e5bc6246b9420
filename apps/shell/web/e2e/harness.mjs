// A small runner for the browser tests: one browser, a fresh context per test, the built page
// served with its content security policy, and a console that must stay free of policy
// violations and uncaught errors.
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './browser.mjs';
import { installBridge } from './bridge.mjs';
import { NOW, replies as defaultReplies } from './fixtures.mjs';
import { serve } from './server.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
export const DIST = resolve(here, '..', process.env.QV_WEB_DIST || 'dist');

const tests = [];
export function test(name, fn) {
  tests.push({ name, fn });
}

/**
 * Opens the page with the mocked shell; `options.clock` installs the page clock first,
 * `options.atLoad` lists the events the shell sends the moment the page has finished loading,
 * and `options.early` those it sends before any of the page's own script has run.
 */
async function openPage(
  browser,
  url,
  { replies = defaultReplies(), width = 900, height = 640, clock = true, userAgent, colorScheme = 'dark', atLoad = [], early = [] } = {},
) {
  const context = await browser.newContext({
    viewport: { width, height },
    locale: 'en-US',
    timezoneId: 'UTC',
    colorScheme,
    userAgent,
    reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => {
    const text = msg.text();
    if (/content security policy|refused to/i.test(text)) problems.push(`CSP: ${text}`);
    else if (msg.type() === 'error' && !text.startsWith('screen failed to render')) problems.push(`console error: ${text}`);
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  if (clock) await page.clock.install({ time: NOW });
  await installBridge(page, replies);
  if (atLoad.length) {
    await page.addInitScript((events) => {
      window.addEventListener('load', () => {
        for (const [name, payload, target] of events) window.__qvEmit?.(name, payload, target);
      });
    }, atLoad);
  }
  if (early.length) {
    // The script the shell runs for each event (event_script in its page bridge).
    const sent = early.map(
      (event) =>
        '(function(e){window.__qvEmit?window.__qvEmit(e[0],e[1],e[2])' +
        `:(window.__qvPending=window.__qvPending||[]).push(e)})(${JSON.stringify(event)});`,
    );
    await page.addInitScript({ content: sent.join('\n') });
  }
  await page.goto(url);
  return { page, context, problems };
}

export async function runAll(filter) {
  const browser = await launch();
  const server = await serve(DIST);
  let failed = 0;
  const started = Date.now();
  try {
    for (const t of tests) {
      if (filter && !t.name.includes(filter)) continue;
      const opened = [];
      const open = async (options) => {
        const o = await openPage(browser, server.url, options);
        opened.push(o);
        return o.page;
      };
      const t0 = Date.now();
      try {
        const problemsOf = (page) => opened.find((o) => o.page === page)?.problems ?? [];
        await t.fn({ open, problemsOf });
        const problems = opened.flatMap((o) => o.problems);
        if (problems.length) throw new Error(problems.join('\n'));
        console.log(`ok    ${t.name} (${Date.now() - t0} ms)`);
      } catch (error) {
        failed++;
        console.log(`FAIL  ${t.name}\n      ${String(error?.stack ?? error).split('\n').join('\n      ')}`);
      } finally {
        for (const o of opened) await o.context.close();
      }
    }
  } finally {
    await server.close();
    await browser.close();
  }
  console.log(`${tests.length - failed} of ${tests.length} browser tests passed in ${Date.now() - started} ms`);
  return failed === 0;
}
