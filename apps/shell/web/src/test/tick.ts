import { act } from '@testing-library/preact';
import { vi } from 'vitest';

/** Moves the fake clock on and lets every reply and redraw that follows settle. */
export async function tick(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  for (let i = 0; i < 10; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}
