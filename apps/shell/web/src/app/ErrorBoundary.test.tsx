import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, expect, it, vi } from 'vitest';
import { NOW, ON, snapshot } from '../test/fixtures';
import { emit, reply } from '../test/shell';
import { tick } from '../test/tick';
import { App } from './App';

let toolsFail = true;
vi.mock('../views/Tools', () => ({
  Tools: () => {
    if (toolsFail) throw new Error('drawing failed');
    return <h1>Tools drawn</h1>;
  },
}));

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  reply('state', snapshot());
  reply('protection_status', ON);
});

it('confines a failing screen to its boundary; the sidebar still works', async () => {
  const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
  render(<App />);
  await tick();
  emit('navigate', { section: 'tools' });
  await tick();
  expect(screen.getByRole('alert').textContent).toContain('This screen didn’t load');
  expect(screen.getByText(/nothing about how this computer is set up has changed/)).toBeTruthy();
  expect(logged.mock.calls[0][0]).toBe('screen failed to render');

  fireEvent.click(screen.getByRole('button', { name: 'Go to Overview' }));
  await tick();
  expect(screen.getByText('You’re protected')).toBeTruthy();

  fireEvent.click(screen.getByRole('button', { name: 'AI Tools' }));
  await tick();
  toolsFail = false;
  fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
  await tick();
  fireEvent.click(screen.getByRole('button', { name: 'AI Tools' }));
  await tick();
  expect(screen.getByText('Tools drawn')).toBeTruthy();
  logged.mockRestore();
});
