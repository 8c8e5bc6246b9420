import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, expect, it, vi } from 'vitest';
import { NOW } from '../test/fixtures';
import { count, failWith, reply } from '../test/shell';
import { tick } from '../test/tick';
import { Devices } from '../views/Devices';
import { Settings } from '../views/Settings';

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  reply('this_device', { name: 'box', platform: 'linux', last_seen_at: null, attribution_label: null });
  reply('device_identity', { organization_name: 'Acme', linked: true, account_email: 'sam@acme.example' });
  reply('sign_out', failWith('could not reach the engine'));
  reply('get_update_settings', { mode: 'automatic', channel: 'stable', current_version: '0.8.2', last_check: null });
  reply('managed_settings', { settings: [], problems: [] });
  reply('removal_offer', { platform: 'linux', root_step: null });
  reply('remove_quorvel', failWith('the proxy could not be stopped'));
});

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

it.each([
  ['Sign out', 'Yes, sign out', 'sign_out', () => <Devices />],
  ['Remove Quorvel', 'Yes, remove Quorvel', 'remove_quorvel', () => <Settings />],
])('the %s confirmation takes focus, Escape cancels it and focus goes back', async (ask, yes, command, view) => {
  render(view());
  await tick();
  button(ask).focus();
  fireEvent.click(button(ask));
  await tick();
  expect(document.activeElement).toBe(button('Cancel'));
  fireEvent.keyDown(button('Cancel'), { key: 'Escape' });
  await tick();
  expect(screen.queryByRole('button', { name: yes })).toBeNull();
  expect(document.activeElement).toBe(button(ask));

  fireEvent.click(button(ask));
  await tick();
  fireEvent.click(button('Cancel'));
  await tick();
  expect(document.activeElement).toBe(button(ask));

  // A failed action leaves focus in what is left of the confirmation, never on the page body.
  fireEvent.click(button(ask));
  await tick();
  button(yes).focus();
  fireEvent.click(button(yes));
  await tick();
  expect(count(command)).toBe(1);
  expect(document.activeElement).not.toBe(document.body);
  expect(document.activeElement?.closest('.qv-actions')).not.toBeNull();
});
