import { fireEvent, render, screen, within } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FrameProps } from '../app/frame';
import { event, NOW, snapshot } from '../test/fixtures';
import { frameFor } from '../test/frame';
import type { QvEvent } from '../types';
import { Activity } from './Activity';

const now = NOW / 1000;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

function many(count: number): QvEvent[] {
  const decisions = ['allow', 'redact', 'block', 'allow'];
  return Array.from({ length: count }, (_, i) =>
    event({ id: i + 1, ts: now - 60 - i * 600, decision: decisions[i % 4] }),
  );
}

function draw(recent: QvEvent[], selectedId?: number) {
  const frame = frameFor(snapshot({ recent }));
  const view = render(<Activity frame={frame} selectedId={selectedId} />);
  const rerender = (id?: number, next: QvEvent[] = recent) =>
    view.rerender(
      <Activity frame={{ ...frame, snapshot: snapshot({ recent: next }) } as FrameProps} selectedId={id} />,
    );
  return { ...view, frame, rerender };
}

function options() {
  return screen.queryAllByRole('option');
}

describe('activity list', () => {
  it('counts every event whatever the filter', () => {
    draw(many(200));
    fireEvent.click(screen.getByRole('button', { name: 'Blocked · 50' }));
    expect(screen.getByText('This device · 200 events')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'All · 200' }).getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByRole('button', { name: 'Blocked · 50' }).getAttribute('aria-pressed')).toBe('true');
    expect(options()).toHaveLength(50);
    expect(screen.queryByRole('button', { name: /^Held/ })).toBeNull();
  });

  it('searches title, subline and tool in any case; blanks match everything', () => {
    draw([
      event({ id: 1, app: 'Claude', preview: 'Quarterly REPORT' }),
      event({ id: 2, app: 'Gemini', decision: 'block', findings: ['IBAN'] }),
      event({ id: 3, app: '', host: 'api.example' }),
    ]);
    const search = screen.getByRole('textbox', { name: 'Search activity' });
    expect(search.getAttribute('autocomplete')).toBe('off');
    for (const [text, ids] of [
      ['report', ['1']],
      ['iban', ['2']],
      ['UNKNOWN', ['3']],
      ['   ', ['1', '2', '3']],
      ['nothing like it', []],
    ] as const) {
      fireEvent.input(search, { target: { value: text } });
      expect(options().map((o) => o.id.replace('event-', ''))).toEqual(ids);
    }
    expect(screen.getByText('No events match this filter.')).toBeTruthy();
  });

  it('keeps the Held filter after the last held event has gone', () => {
    const recent = [event({ id: 1, decision: 'hold' }), event({ id: 2 })];
    const { rerender } = draw(recent);
    fireEvent.click(screen.getByRole('button', { name: 'Held · 1' }));
    expect(options()).toHaveLength(1);
    rerender(undefined, [event({ id: 2 })]);
    expect(screen.queryByRole('button', { name: /^Held/ })).toBeNull();
    expect(screen.getByText('No events match this filter.')).toBeTruthy();
  });

  it('shares a day header across a filtered-out event of another day', () => {
    draw([
      event({ id: 1, ts: now - 60, decision: 'block' }),
      event({ id: 2, ts: now - 30 * 3600, decision: 'allow' }),
      event({ id: 3, ts: now - 120, decision: 'block' }),
    ]);
    expect(screen.getAllByRole('group').map((g) => g.getAttribute('aria-label'))).toEqual([
      'Today',
      'Yesterday',
      'Today',
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Blocked · 2' }));
    const groups = screen.getAllByRole('group');
    expect(groups).toHaveLength(1);
    expect(within(groups[0]).getAllByRole('option')).toHaveLength(2);
  });

  it('moves the selection with the arrow keys only, clamped at the ends', () => {
    const { frame, rerender } = draw(many(3));
    const list = screen.getByRole('listbox', { name: 'Activity' });
    const key = (k: string) => fireEvent.keyDown(list, { key: k });
    key('ArrowUp');
    expect(frame.openEvent).toHaveBeenLastCalledWith(1);
    rerender(1);
    expect(list.getAttribute('aria-activedescendant')).toBe('event-1');
    key('ArrowUp');
    expect(frame.openEvent).toHaveBeenLastCalledWith(1);
    key('ArrowDown');
    expect(frame.openEvent).toHaveBeenLastCalledWith(2);
    rerender(3);
    key('ArrowDown');
    expect(frame.openEvent).toHaveBeenLastCalledWith(3);
    key('Home');
    expect(frame.openEvent).toHaveBeenCalledTimes(4);
  });

  it('says so when nothing was recorded', () => {
    draw([]);
    expect(screen.getByText('Nothing recorded yet. Use any AI app as usual — events show up here.')).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'ArrowDown' });
  });
});

describe('event detail', () => {
  it('shows a held event without any of the decided parts', () => {
    draw(
      [event({ id: 9, decision: 'hold', findings: ['x'], unscanned: ['too_large'], preview: 'secret', threat: 't' })],
      9,
    );
    expect(screen.getByText('Quorvel Engine could not be reached')).toBeTruthy();
    expect(screen.getByText('This prompt was held and not sent')).toBeTruthy();
    expect(screen.queryByText('What was caught')).toBeNull();
    expect(screen.queryByText('Not scanned')).toBeNull();
    expect(screen.queryByText('secret')).toBeNull();
    expect(screen.queryByLabelText(/Quorvel reference/)).toBeNull();
  });

  it.each([
    [
      { decision: 'block' },
      'Blocked',
      'Stopped before it left your computer',
      'Remove or rotate Blocked from your message, then send again.',
    ],
    [
      { decision: 'block', threat: 'financial data', unscanned: ['too_large', 'engine_timeout:8s'] },
      'Not scanned',
      'Stopped before it left your computer',
      'Remove or rotate financial data from your message, then send again.',
    ],
    [
      { decision: 'allow', unscanned: ['engine_unreachable'] },
      'Not scanned',
      'The prompt was sent without being scanned',
      "Quorvel's scanner could not be reached or gave no answer, so this prompt was not scanned by it. Checks on this device still ran — secrets and personal data would have been masked — but the deeper checks, including prompt injection, did not run.",
    ],
    [
      { decision: 'block', unscanned: ['signed_out'] },
      'Not sent',
      'Stopped before it left your computer',
      'Connect this computer again to turn protection back on, then send the prompt again.',
    ],
    [
      { decision: 'allow' },
      'Matched your data policy',
      'Sent — matched your data policy',
      'Only masked previews are stored on-device — nothing raw ever leaves your computer.',
    ],
    [
      { decision: 'redact', threat: 'Card number' },
      'Card number',
      'Sensitive values masked before sending',
      'Sensitive values were masked on this computer before the prompt was sent.',
    ],
    [{ decision: 'weird' }, '', 'Sent — matched your data policy', null],
  ])('titles %j', (fields, title, subline, advice) => {
    const { container } = draw([event({ id: 5, ...fields })], 5);
    expect(container.querySelector('.qv-hero-title')?.textContent).toBe(title);
    expect(screen.getByText(subline)).toBeTruthy();
    if (advice) expect(screen.getByText(advice)).toBeTruthy();
  });

  it('lists findings, unscanned parts, the reference and the masked preview', () => {
    const { container } = draw(
      [
        event({
          id: 123456,
          decision: 'block',
          findings: ['AWS key', 'email'],
          unscanned: ['too_large:9MB', 'encrypted', 'url_only'],
          preview: 'key •••• 4242 [redacted email]',
          tier: 'api',
        }),
      ],
      123456,
    );
    expect(screen.getByText('Decided on what could be read — 3 items could not be')).toBeTruthy();
    expect(
      screen.getByText('These parts of the request could not be opened, so they were not checked against your policy.'),
    ).toBeTruthy();
    expect(screen.getByText('File too large to scan').getAttribute('title')).toBe('too_large:9MB');
    expect(screen.getByLabelText('Quorvel reference QV-1234 — quote this to support').textContent).toBe('QV-1234');
    expect(screen.getByText('Masked on your computer')).toBeTruthy();
    expect([...container.querySelectorAll('.qv-code mark')].map((m) => m.textContent)).toEqual([
      '•••• ',
      '[redacted email]',
    ]);
    expect(container.querySelector('.qv-vendor-sub')?.textContent).toBe('chatgpt.com · API');
  });

  it('keeps markup in a preview as text', () => {
    const { container } = draw(
      [event({ id: 4, decision: 'redact', preview: '<img src=x onerror="window.hit=1">••••' })],
      4,
    );
    expect(container.querySelector('.qv-code img')).toBeNull();
    expect(container.querySelector('.qv-code')?.textContent).toBe('<img src=x onerror="window.hit=1">••••');
    expect(screen.getByText('What was caught (masked on your computer)')).toBeTruthy();
  });
});
