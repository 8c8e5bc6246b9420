import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, expect, it, vi } from 'vitest';
import { NOW } from '../test/fixtures';
import { count, failWith, reply } from '../test/shell';
import { tick } from '../test/tick';
import { Devices } from './Devices';

const linked = {
  device_id: 'd',
  device_name: 'box',
  organization_id: 'o',
  organization_name: 'Acme Ltd',
  linked: true,
  account_email: 'sam@acme.example',
  account_name: 'Sam',
  attribution_label: null,
};

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  reply('this_device', {
    name: 'box',
    platform: 'plan9',
    last_seen_at: new Date(NOW - 30 * 60000).toISOString(),
    attribution_label: null,
  });
  reply('device_identity', linked);
  reply('sign_out', null);
});

function button(name: string) {
  return screen.getByRole('button', { name }) as HTMLButtonElement;
}

it('shows the device, the account and signs out after confirming', async () => {
  render(<Devices />);
  expect(screen.getByText('Loading…')).toBeTruthy();
  expect(screen.getByText('Checking…')).toBeTruthy();
  await tick();
  expect(screen.getByText('plan9 · last seen 30 min ago')).toBeTruthy();
  expect(screen.getByText('sam@acme.example')).toBeTruthy();
  expect(
    screen.getByText('Linked to your account in Acme Ltd. This machine’s AI traffic is inspected under it.'),
  ).toBeTruthy();
  fireEvent.click(button('Sign out'));
  await tick();
  fireEvent.click(button('Yes, sign out'));
  fireEvent.click(button('Signing out…'));
  await tick();
  expect(count('sign_out')).toBe(1);
  expect(screen.getByText('Not connected')).toBeTruthy();
  expect(screen.getByText(/^Signed out\. This machine’s credential has been revoked/)).toBeTruthy();
  expect(screen.queryByText('Signed in as')).toBeNull();
});

it('keeps the confirmation open when sign-out fails', async () => {
  reply('sign_out', failWith('Quorvel could not be reached'));
  render(<Devices />);
  await tick();
  fireEvent.click(button('Sign out'));
  await tick();
  fireEvent.click(button('Yes, sign out'));
  await tick();
  expect(screen.getByRole('alert').textContent).toBe('Quorvel could not be reached');
  expect(button('Yes, sign out').disabled).toBe(false);
});

it('cannot sign out a managed device and names its organisation', async () => {
  reply('device_identity', { ...linked, linked: false, organization_name: null, attribution_label: 'finance' });
  render(<Devices />);
  await tick();
  expect(screen.getByText('Managed device')).toBeTruthy();
  expect(screen.getByText(/^Enrolled into your organization by an administrator/).textContent).toBe(
    'Enrolled into your organization by an administrator, so nobody signed in on this machine and Quorvel has no account for it. Its activity is attributed to finance — a label set at rollout, not a verified sign-in.',
  );
  expect(document.getElementById('signout-why')?.textContent).toBe(
    'Your organization manages this device, so it stays signed in from here. An administrator can remove it from the dashboard.',
  );
  expect(button('Sign out').disabled).toBe(true);
  expect(button('Sign out').getAttribute('aria-describedby')).toBe('signout-why');
});

it('shows an empty title row for a linked identity without e-mail or name', async () => {
  reply('device_identity', { ...linked, account_email: null, account_name: null });
  const { container } = render(<Devices />);
  await tick();
  expect(container.querySelector('.qv-row-title')?.textContent).toBe('');
});

it('still allows sign-out when the identity cannot be read', async () => {
  reply('device_identity', failWith('401 from the fleet service'));
  render(<Devices />);
  await tick();
  expect(screen.getByText('Couldn’t check what this device is signed in as: 401 from the fleet service')).toBeTruthy();
  expect(button('Sign out').disabled).toBe(false);
});

it('explains an unnamed device and a failed device call', async () => {
  reply('this_device', null);
  const { unmount } = render(<Devices />);
  await tick();
  expect(screen.getByText(/^Quorvel didn’t say which device this is/)).toBeTruthy();
  unmount();
  reply('this_device', failWith('fleet timed out'));
  const { container } = render(<Devices />);
  await tick();
  expect(screen.getByRole('alert').textContent).toBe('fleet timed out');
  expect(container.querySelector('.qv-header-sub')).toBeNull();
});
