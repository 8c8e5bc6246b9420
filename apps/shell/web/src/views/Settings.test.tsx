import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { NOW } from '../test/fixtures';
import { argsOf, count, deferred, emit, failWith, reply } from '../test/shell';
import { tick } from '../test/tick';
import type { UpdateSettingsView } from '../types';
import { Settings } from './Settings';

let stored: UpdateSettingsView;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  stored = {
    mode: 'automatic',
    channel: 'stable',
    current_version: '0.8.2',
    last_check: NOW / 1000 - 30,
    managed: false,
    mode_locked: false,
    channel_locked: false,
  };
  reply('get_update_settings', () => ({ ...stored }));
  reply('managed_settings', { settings: [], problems: [] });
  reply('removal_offer', null);
  reply('remove_quorvel', '/tmp/quorvel-uninstall.log');
  reply('set_update_settings', null);
  reply('check_now', null);
});

function radio(name: string) {
  return screen.getByRole('radio', { name });
}

describe('software updates', () => {
  it('shows the mode and the last check', async () => {
    render(<Settings />);
    expect(screen.getByText('Loading…')).toBeTruthy();
    await tick();
    expect(screen.getByText('v0.8.2')).toBeTruthy();
    expect(radio('Automatic').getAttribute('aria-checked')).toBe('true');
    expect(screen.getByRole('radiogroup', { name: 'Software update mode' })).toBeTruthy();
    expect(screen.getByText('Last checked Just now')).toBeTruthy();
  });

  it.each([
    [NOW / 1000 - 7200, 'Last checked 2h ago'],
    [null, 'Never checked'],
  ])('reads last_check %s as %s', async (lastCheck, text) => {
    stored.last_check = lastCheck;
    render(<Settings />);
    await tick();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('changes the mode keeping the channel, and the channel keeping the mode', async () => {
    render(<Settings />);
    await tick();
    fireEvent.keyDown(radio('Notify me'), { key: ' ' });
    await tick();
    fireEvent.click(screen.getByRole('switch', { name: 'Beta updates' }));
    await tick();
    expect(argsOf('set_update_settings')).toEqual([
      { mode: 'notify', channel: 'stable' },
      { mode: 'automatic', channel: 'beta' },
    ]);
  });

  it('changes nothing until the settings are read, then keeps the stored channel', async () => {
    const held = deferred();
    reply('get_update_settings', () => held.promise);
    render(<Settings />);
    await tick();
    fireEvent.click(radio('Notify me'));
    fireEvent.keyDown(radio('Off'), { key: 'Enter' });
    fireEvent.click(screen.getByRole('switch', { name: 'Beta updates' }));
    await tick();
    expect(count('set_update_settings')).toBe(0);
    expect(radio('Notify me').getAttribute('aria-disabled')).toBe('true');
    held.resolve({ ...stored, channel: 'beta' });
    await tick();
    fireEvent.click(radio('Notify me'));
    await tick();
    expect(argsOf('set_update_settings')).toEqual([{ mode: 'notify', channel: 'beta' }]);
  });

  it('keeps the modes inert when the settings could not be read', async () => {
    reply('get_update_settings', failWith('update.json is not valid JSON'));
    render(<Settings />);
    await tick();
    fireEvent.click(radio('Off'));
    await tick();
    expect(count('set_update_settings')).toBe(0);
    expect(radio('Off').getAttribute('tabindex')).toBe('-1');
    expect(screen.getByRole('alert').textContent).toBe('update.json is not valid JSON');
  });

  it('ignores clicks and keys on locked modes and dims the others', async () => {
    stored = { ...stored, mode: 'off', mode_locked: true, channel_locked: true };
    render(<Settings />);
    await tick();
    for (const name of ['Automatic', 'Notify me']) {
      fireEvent.click(radio(name));
      fireEvent.keyDown(radio(name), { key: 'Enter' });
      expect(radio(name).getAttribute('tabindex')).toBe('-1');
      expect(radio(name).className).toContain('is-locked');
    }
    fireEvent.click(screen.getByRole('switch', { name: 'Beta updates' }));
    await tick();
    expect(count('set_update_settings')).toBe(0);
    expect(radio('Off').className).toContain('is-checked');
    expect(screen.getByRole('switch', { name: 'Beta updates' }).className).toContain('is-locked');
  });

  it('runs one update action at a time', async () => {
    const held = deferred();
    reply('set_update_settings', () => held.promise);
    render(<Settings />);
    await tick();
    fireEvent.click(radio('Off'));
    await tick();
    const check = screen.getByRole('button', { name: 'Checking…' }) as HTMLButtonElement;
    expect(check.disabled).toBe(true);
    fireEvent.click(radio('Notify me'));
    await tick();
    expect(count('set_update_settings')).toBe(1);
    expect(count('check_now')).toBe(0);
    held.resolve(null);
    await tick();
    expect(screen.getByRole('button', { name: 'Check now' })).toBeTruthy();
  });

  it.each([
    ['the reload after it works', false],
    ['the reload after it fails too', true],
  ])('undoes a failed change and shows its error when %s', async (_, reloadFails) => {
    reply('set_update_settings', failWith('update.json could not be written'));
    render(<Settings />);
    await tick();
    if (reloadFails) reply('get_update_settings', failWith('update.json is not valid JSON'));
    fireEvent.click(radio('Off'));
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('update.json could not be written');
    expect(radio('Automatic').getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByRole('alert'));
    fireEvent.click(screen.getByRole('switch', { name: 'Beta updates' }));
    await tick();
    expect(count('get_update_settings')).toBe(3);
    expect(screen.getByRole('alert').textContent).toBe('update.json could not be written');
    expect(screen.getByRole('switch', { name: 'Beta updates' }).getAttribute('aria-checked')).toBe('false');
  });

  it('shows why a check failed and never “Checked just now” for it', async () => {
    stored.last_check = null;
    reply('check_now', failWith('update URL http://e.test/u does not use https'));
    render(<Settings />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('update URL http://e.test/u does not use https');
    expect(screen.queryByText('Checked just now')).toBeNull();
    expect(screen.getByText('Never checked')).toBeTruthy();
  });

  it('keeps “You’re up to date” when update-none arrives before the check answers', async () => {
    const held = deferred();
    reply('check_now', () => held.promise);
    render(<Settings />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    await tick();
    emit('update-none', null, null);
    await tick();
    held.resolve(null);
    await tick();
    expect(screen.getByText('You’re up to date')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    await tick();
    expect(screen.getByText('Checked just now')).toBeTruthy();
  });
});

describe('managed settings and removal', () => {
  it('shows only the problems when no setting is managed', async () => {
    reply('managed_settings', { settings: [], problems: ['managed.json: not valid JSON'] });
    render(<Settings />);
    await tick();
    expect(screen.getByText('Set by your organization')).toBeTruthy();
    expect(
      screen.queryByText('Your organization manages these settings on this device. They can’t be changed here.'),
    ).toBeNull();
    expect(screen.getByRole('status').textContent).toBe(
      'Some of your organization’s settings couldn’t be applied. Give your IT team this:',
    );
    expect(screen.getByRole('listitem').textContent).toBe('managed.json: not valid JSON');
  });

  it('lists managed settings as locked rows', async () => {
    stored.managed = true;
    reply('managed_settings', {
      settings: [{ key: 'disclosure', label: 'Disclosure', value: 'metadata_only' }],
      problems: [],
    });
    render(<Settings />);
    await tick();
    const row = screen.getByLabelText('Disclosure: metadata_only (locked)');
    expect(row.getAttribute('data-managed-key')).toBe('disclosure');
    expect(screen.getByText('Update settings are managed by your organization.')).toBeTruthy();
  });

  it('has no removal section without an offer, nor a managed section without content', async () => {
    reply('managed_settings', failWith('x'));
    render(<Settings />);
    await tick();
    expect(screen.queryByText('Remove Quorvel')).toBeNull();
    expect(screen.queryByText('Set by your organization')).toBeNull();
  });

  it('removes after confirming and shows where the log goes', async () => {
    reply('removal_offer', { platform: 'linux', root_step: 'sudo rm /usr/local/share/ca-certificates/quorvel.crt' });
    render(<Settings />);
    await tick();
    const remove = screen.getByRole('button', { name: 'Remove Quorvel' });
    expect(remove.getAttribute('aria-describedby')).toBe('removal-what removal-root-step');
    expect(document.getElementById('removal-root-step')?.textContent).toMatch(
      /^One part of this needs root.*When the removal has finished, run sudo rm/,
    );
    fireEvent.click(remove);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Yes, remove Quorvel' }));
    await tick();
    expect(document.getElementById('removal-what')?.textContent).toBe(
      'Removing Quorvel. The app quits while it finishes — it has to, because it holds the files being deleted. What it did is written to /tmp/quorvel-uninstall.log. Afterwards, delete the Quorvel AppImage file.',
    );
    expect(document.getElementById('removal-root-step')?.textContent).toMatch(/Once the removal has finished/);
    expect(screen.queryByRole('button', { name: /Remove|Cancel/ })).toBeNull();
  });

  it('closes the confirmation when removal fails', async () => {
    reply('removal_offer', { platform: 'linux', root_step: null });
    reply('remove_quorvel', failWith('APPIMAGE is not set'));
    render(<Settings />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Remove Quorvel' }));
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Yes, remove Quorvel' }));
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('APPIMAGE is not set');
    expect(screen.getByRole('button', { name: 'Remove Quorvel' }).getAttribute('aria-describedby')).toBe(
      'removal-what',
    );
  });
});
