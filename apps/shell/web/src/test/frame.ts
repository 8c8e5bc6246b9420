import { vi } from 'vitest';
import { derive, type FrameProps } from '../app/frame';
import type { ProtectionStatus, StatusSnapshot } from '../types';
import { ON, snapshot } from './fixtures';

/** What the frame would hand a screen for this snapshot and protection status. */
export function frameFor(
  snap: StatusSnapshot = snapshot(),
  protection: ProtectionStatus | null = ON,
  extra: Partial<FrameProps> = {},
): FrameProps {
  return {
    snapshot: snap,
    protection,
    derived: derive(snap, protection),
    changing: false,
    pending: null,
    retry: vi.fn(),
    toggle: vi.fn(),
    go: vi.fn(),
    openEvent: vi.fn(),
    ...extra,
  };
}
