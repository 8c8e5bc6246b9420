import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, expect, it, vi } from 'vitest';
import { NOW, OFF, snapshot } from '../test/fixtures';
import { count, failWith, reply } from '../test/shell';
import { tick } from '../test/tick';
import { App } from './App';

// A part of the Welcome screen that can be made to fail drawing, to reach its error boundary.
const drawing = vi.hoisted(() => ({ fail: false }));
vi.mock('../components/DisclosureRow', async (importOriginal) => {
  const real = await importOriginal<typeof import('../components/DisclosureRow')>();
  return {
    ...real,
    DisclosureRow: () => {
      if (drawing.fail) throw new Error('drawing failed');
      return <real.DisclosureRow />;
    },
  };
});

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  drawing.fail = false;
  reply('state', snapshot());
  reply('protection_status', { ...OFF, configured: false, managed_enrolment: true });
  reply('disclosure_notice', null);
});

it('a managed Welcome screen drawn again after a failure starts no second connect by itself', async () => {
  reply('connect', failWith('enrolment token refused'));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  render(<App />);
  await tick();
  expect(count('connect')).toBe(1);
  expect(screen.getByRole('button', { name: 'Try connecting again' })).toBeTruthy();

  drawing.fail = true;
  reply('state', snapshot({ stale: true })); // a changed poll draws the screen again
  await tick(3000);
  expect(screen.getByText('This screen didn’t load')).toBeTruthy();
  drawing.fail = false;
  fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
  await tick();
  expect(count('connect')).toBe(1);
  fireEvent.click(screen.getByRole('button', { name: 'Try connecting again' }));
  await tick();
  expect(count('connect')).toBe(2);
});
