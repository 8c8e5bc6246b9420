import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, expect, it, vi } from 'vitest';
import { argsOf, count, deferred, failWith, reply } from '../test/shell';
import { tick } from '../test/tick';
import type { ToolRow } from '../types';
import { Tools } from './Tools';

let stored: ToolRow[];

beforeEach(() => {
  vi.useFakeTimers();
  stored = [
    { name: 'ChatGPT', monitored: true, events: 1, org_locked: false },
    { name: 'Gemini', monitored: false, events: 0, org_locked: false },
    { name: 'Copilot', monitored: false, events: 7, org_locked: true },
  ];
  reply('list_tools', () => stored.map((t) => ({ ...t })));
});

function switchOf(name: string) {
  return screen.getByRole('switch', { name: `Monitor ${name}` });
}

it('lists the tools with their activity', async () => {
  const { container } = render(<Tools locked={false} />);
  expect(screen.getByText('Loading tools…')).toBeTruthy();
  expect(screen.getByText('Loading…')).toBeTruthy();
  await tick();
  expect(screen.getByText('1 of 3 monitored')).toBeTruthy();
  expect([...container.querySelectorAll('.qv-row-sub')].map((e) => e.textContent)).toEqual([
    '1 event',
    'No activity · Not monitored',
    '7 events · Managed by your organization',
  ]);
  expect(switchOf('Copilot').className).toContain('is-locked');
});

it('shows a change at once, allows one change at a time and reloads after it', async () => {
  const held = deferred();
  reply('set_tool_monitored', (args: Record<string, unknown>) => {
    stored = stored.map((t) => (t.name === args.name ? { ...t, monitored: args.monitored as boolean } : t));
    return held.promise;
  });
  render(<Tools locked={false} />);
  await tick();
  fireEvent.click(switchOf('Gemini'));
  fireEvent.click(switchOf('ChatGPT'));
  fireEvent.click(switchOf('Copilot'));
  await tick();
  expect(switchOf('Gemini').getAttribute('aria-checked')).toBe('true');
  expect(argsOf('set_tool_monitored')).toEqual([{ name: 'Gemini', monitored: true }]);
  held.resolve(null);
  await tick();
  expect(count('list_tools')).toBe(2);
  expect(screen.getByText('2 of 3 monitored')).toBeTruthy();
});

it.each([
  ['the reload after it works', false],
  ['the reload after it fails too', true],
])('puts the switch back and shows the change’s error when a change fails and %s', async (_, reloadFails) => {
  reply('set_tool_monitored', failWith('tools.json is read-only'));
  render(<Tools locked={false} />);
  await tick();
  if (reloadFails) reply('list_tools', failWith('events store is locked'));
  fireEvent.click(switchOf('ChatGPT'));
  await tick();
  expect(count('list_tools')).toBe(2);
  expect(screen.getByRole('alert').textContent).toBe('tools.json is read-only');
  expect(switchOf('ChatGPT').getAttribute('aria-checked')).toBe('true');
  expect(screen.getByText('1 of 3 monitored')).toBeTruthy();
});

it('locks every switch while stale but still loads the list', async () => {
  reply('set_tool_monitored', null);
  render(<Tools locked />);
  await tick();
  for (const name of ['ChatGPT', 'Gemini', 'Copilot']) {
    expect(switchOf(name).className).toContain('is-locked');
    fireEvent.click(switchOf(name));
  }
  await tick();
  expect(count('set_tool_monitored')).toBe(0);
});

it('stays on Loading tools… under the error when the first load fails', async () => {
  reply('list_tools', failWith('events store is locked'));
  render(<Tools locked={false} />);
  await tick();
  expect(screen.getByRole('alert').textContent).toBe('events store is locked');
  expect(screen.getByText('Loading tools…')).toBeTruthy();
});
