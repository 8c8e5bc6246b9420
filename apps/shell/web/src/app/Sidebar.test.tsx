import { render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { OFF, ON, snapshot } from '../test/fixtures';
import type { ProtectionStatus, StatusSnapshot } from '../types';
import { derive } from './frame';
import { Sidebar } from './Sidebar';

function pillFor(snap: StatusSnapshot, protection: ProtectionStatus | null) {
  const derived = derive(snap, protection);
  const { container } = render(
    <Sidebar
      section="default"
      actionNeeded={derived.actionNeeded}
      running={derived.running}
      noToolChecked={derived.noToolChecked}
      version="0.8.2"
      onGo={() => undefined}
    />,
  );
  const pill = container.querySelector('.qv-sidebar-foot .qv-pill');
  return { text: pill?.textContent, tone: pill?.className };
}

describe('the sidebar pill', () => {
  it.each([
    [
      'running with every AI tool switched off',
      snapshot({ monitored_tools: 0 }),
      ON,
      'No AI tool checked',
      'is-warning',
    ],
    ['running with one tool monitored', snapshot({ monitored_tools: 1 }), ON, 'Protected', 'is-success'],
    ['a shell that sends no count', snapshot({ monitored_tools: undefined }), ON, 'Protected', 'is-success'],
    ['protection off', snapshot({ monitored_tools: 0 }), OFF, 'Not protected', 'is-warning'],
    ['no protection status', snapshot({ monitored_tools: 0 }), null, 'Not protected', 'is-warning'],
    [
      'setup unfinished',
      snapshot({ monitored_tools: 0, coverage: { ca_trusted: false, services: [] } }),
      ON,
      'Action needed',
      'is-warning',
    ],
    ['not working', snapshot({ monitored_tools: 0, degraded: true }), ON, 'Action needed', 'is-warning'],
  ])('%s', (_, snap, protection, text, tone) => {
    const pill = pillFor(snap, protection);
    expect(pill.text).toBe(text);
    expect(pill.tone).toContain(tone);
    expect(screen.getByText('v0.8.2')).toBeTruthy();
  });
});
