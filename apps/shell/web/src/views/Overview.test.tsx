import { render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { event, NOW, OFF, ON, snapshot } from '../test/fixtures';
import { frameFor } from '../test/frame';
import { Overview } from './Overview';

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

function button(name: string) {
  return screen.getByRole('button', { name }) as HTMLButtonElement;
}

describe('status band', () => {
  it('asks to finish setup while running without a trusted certificate', () => {
    render(<Overview frame={frameFor(snapshot({ coverage: { ca_trusted: false, services: [] } }), ON)} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Finish setup');
    expect(screen.getByText('Encrypted traffic isn’t being checked yet')).toBeTruthy();
    expect(button('Approve HTTPS inspection').className).toContain('is-primary is-large');
    expect(button('Turn off protection').className).toContain('is-ghost is-small');
  });

  it('capitalises the degradation reason and offers Retry', () => {
    render(<Overview frame={frameFor(snapshot({ degraded: true, degradation_reason: 'the proxy gave up' }), ON)} />);
    expect(screen.getByText('Protection isn’t working')).toBeTruthy();
    expect(screen.getByText('The proxy gave up')).toBeTruthy();
    expect(button('Retry')).toBeTruthy();
  });

  it('says why while protection is on but stopped by itself, whole, and never that it was turned off', () => {
    const reason =
      'the inspection proxy could not be restarted, so Quorvel keeps trying — check whether another program is ' +
      'using port 23003 (error: another user (uid 1002) holds 127.0.0.1:23003, the port of this user’s proxy: ' +
      'it is not this user’s agent, so protection was not turned on; the desktop proxy setting, which named this ' +
      'user’s PAC address while no agent of this user served it, was turned off (CA trust left in place))';
    const stopped = { ...ON, running: false };
    render(
      <Overview
        frame={frameFor(
          snapshot({ degraded: true, degradation_reason: reason, week: { blocked: 1, redacted: 0, total: 4 } }),
          stopped,
        )}
      />,
    );
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Protection isn’t working');
    expect(screen.getByText('The' + reason.slice(3))).toBeTruthy();
    expect(screen.queryByText('These figures are from before protection was turned off.')).toBeNull();
    expect(button('Retry')).toBeTruthy();
  });

  it('falls back to the interception sentence without a reason', () => {
    render(<Overview frame={frameFor(snapshot({ degraded: true }), OFF)} />);
    expect(screen.getByText('Interception is not active on this computer')).toBeTruthy();
  });

  it.each([
    [[{ service: 'a', covered: true }], 'HTTPS inspection trusted · 1 network service covered'],
    [
      [
        { service: 'a', covered: true },
        { service: 'b', covered: true },
      ],
      'HTTPS inspection trusted · 2 network services covered',
    ],
  ])('summarises the running state', (services, summary) => {
    render(<Overview frame={frameFor(snapshot({ coverage: { ca_trusted: true, services } }), ON)} />);
    expect(screen.getByText('You’re protected')).toBeTruthy();
    expect(screen.getByText(summary)).toBeTruthy();
  });

  // Protected only as the shell's snapshot (and `qvnimbrel status`) says it: with the switch
  // on, anything less is "not working" and offers to turn protection off; never "off".
  const byHand =
    'no desktop proxy setting Quorvel can change was found, so nothing is routed to it — set your session or ' +
    'browser proxy to automatic configuration with this URL: http://127.0.0.1:23004/u/1000/proxy.pac';
  const noService = { ca_trusted: true, services: [], proxy_listening: true, pac_serving: true };
  const stopped = { ...ON, running: false };
  it.each([
    [
      'no desktop service reported',
      snapshot({ protected: false, degraded: true, degradation_reason: byHand, coverage: noService }),
      ON,
      'N' + byHand.slice(1),
    ],
    [
      'no desktop service, from a shell that sends no reason',
      snapshot({ protected: false, coverage: noService }),
      ON,
      'Interception is not active on this computer',
    ],
    // The proxy killed: the snapshot has not seen it yet, or has.
    [
      'the proxy stopped, not yet checked',
      snapshot(),
      stopped,
      'The inspection proxy stopped; Quorvel is restarting it',
    ],
    [
      'the proxy stopped, checked',
      snapshot({
        protected: false,
        degraded: true,
        degradation_reason: 'the inspection proxy stopped; Quorvel is restarting it',
        coverage: { ca_trusted: true, services: [], proxy_listening: false, pac_serving: false },
      }),
      stopped,
      'The inspection proxy stopped; Quorvel is restarting it',
    ],
  ])('is not working while the switch is on and it is not protected: %s', (_, snap, protection, sub) => {
    const frame = frameFor(snap, protection);
    render(<Overview frame={frame} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Protection isn’t working');
    expect(screen.getByText(sub)).toBeTruthy();
    expect(screen.queryByText('You’re protected')).toBeNull();
    expect(screen.queryByText('Protection is off')).toBeNull();
    expect(button('Retry')).toBeTruthy();
    const off = button('Turn off protection');
    expect(off.className).toContain('is-ghost is-small');
    off.click();
    expect(frame.toggle).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('button', { name: 'Turn on protection' })).toBeNull();
  });

  it('is off, not failing, while a turn-off stops the proxy', () => {
    render(<Overview frame={frameFor(snapshot(), { ...ON, running: false }, { changing: true, pending: 'off' })} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Protection is off');
    expect(button('Disconnecting…').disabled).toBe(true);
  });

  it('is off with the switch off, even while a proxy started elsewhere runs unrouted', () => {
    render(
      <Overview frame={frameFor(snapshot({ protected: false, coverage: noService }), { ...OFF, running: true })} />,
    );
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Protection is off');
    expect(button('Turn off protection').className).toContain('is-secondary is-large');
  });

  it('disables the button for a stale snapshot only while running', () => {
    const { unmount } = render(<Overview frame={frameFor(snapshot({ stale: true }), ON)} />);
    expect(button('Turn off protection').disabled).toBe(true);
    unmount();
    render(<Overview frame={frameFor(snapshot({ stale: true }), OFF)} />);
    expect(button('Turn on protection').disabled).toBe(false);
    expect(screen.getByText('Protection is off')).toBeTruthy();
  });

  it('shows the direction of a change in flight', () => {
    render(<Overview frame={frameFor(snapshot(), OFF, { changing: true, pending: 'on' })} />);
    expect(button('Connecting…').disabled).toBe(true);
  });

  it('says no AI tool is checked while running with every tool switched off', () => {
    const frame = frameFor(snapshot({ monitored_tools: 0 }), ON);
    render(<Overview frame={frame} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('No AI tool is being checked');
    expect(
      screen.getByText('Protection is on, but every AI tool is switched off — choose the tools you use'),
    ).toBeTruthy();
    expect(screen.queryByText('You’re protected')).toBeNull();
    const choose = button('Choose AI tools');
    expect(choose.className).toContain('is-primary is-large');
    expect(button('Turn off protection').className).toContain('is-secondary is-large');
    choose.click();
    expect(frame.go).toHaveBeenCalledWith('tools');
  });

  it.each([
    ['one tool monitored', snapshot({ monitored_tools: 1 }), ON, 'You’re protected'],
    ['a shell that sends no count', snapshot({ monitored_tools: undefined }), ON, 'You’re protected'],
    ['protection off', snapshot({ monitored_tools: 0 }), OFF, 'Protection is off'],
    [
      'setup unfinished',
      snapshot({ monitored_tools: 0, coverage: { ca_trusted: false, services: [] } }),
      ON,
      'Finish setup',
    ],
    ['not working', snapshot({ monitored_tools: 0, degraded: true }), ON, 'Protection isn’t working'],
  ])('keeps the other states: %s', (_, snap, protection, title) => {
    render(<Overview frame={frameFor(snap, protection)} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(title);
    expect(screen.queryByRole('button', { name: 'Choose AI tools' })).toBeNull();
  });

  it('keeps the Enforced pill with no AI tool checked', () => {
    render(<Overview frame={frameFor(snapshot({ monitored_tools: 0, enforced: true }), ON)} />);
    expect(screen.getByText('No AI tool is being checked')).toBeTruthy();
    expect(button('Choose AI tools')).toBeTruthy();
    expect(screen.getByText('Enforced')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /protection/ })).toBeNull();
  });

  it('shows neither button nor pill without a protection status', () => {
    render(<Overview frame={frameFor(snapshot(), null)} />);
    expect(screen.queryByRole('button', { name: /protection/ })).toBeNull();
    expect(screen.queryByText('Enforced')).toBeNull();
  });
});

describe('week card', () => {
  it('draws seven empty bars for an all-zero trend', () => {
    render(<Overview frame={frameFor(snapshot({ trend: Array(7).fill({ total: 0, blocked: 0 }) }))} />);
    const bars = screen.getAllByRole('img');
    expect(bars).toHaveLength(7);
    expect(bars.map((b) => b.style.height)).toEqual(Array(7).fill('3px'));
    expect(bars.map((b) => b.getAttribute('aria-label'))).toEqual(
      ['Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun', 'Mon'].map((d) => `${d}: nothing sent`),
    );
  });

  it('scales bars to the busiest day with the blocked part at the bottom', () => {
    render(
      <Overview
        frame={frameFor(
          snapshot({
            trend: [
              { total: 1, blocked: 1 },
              { total: 1, blocked: 0 },
              { total: 100, blocked: 0 },
            ],
          }),
        )}
      />,
    );
    const bars = screen.getAllByRole('img');
    expect(bars.map((b) => b.style.height)).toEqual(['4px', '4px', '54px']);
    expect((bars[0].firstElementChild as HTMLElement).style.height).toBe('4px');
    expect(bars[0].getAttribute('aria-label')).toBe('Sat: 1 event, 1 blocked');
    expect(bars[2].title).toBe('Mon: 100 events, 0 blocked');
  });

  it('counts leaks, never sends a negative number and explains old figures', () => {
    render(<Overview frame={frameFor(snapshot({ week: { blocked: 5, redacted: 1, allowed: 0, total: 3 } }), OFF)} />);
    expect(screen.getByText('6 leaks caught')).toBeTruthy();
    expect(screen.getByText('Sent').textContent).toBe('Sent 0');
    expect(screen.getByText('1 was redacted before sending.')).toBeTruthy();
    expect(screen.getByText('These figures are from before protection was turned off.')).toBeTruthy();
  });

  it.each([
    [{ blocked: 0, redacted: 0, total: 0 }, 'Nothing caught'],
    [{ blocked: 1, redacted: 0, total: 1 }, '1 leak caught'],
  ])('notes %j as %s', (week, note) => {
    render(<Overview frame={frameFor(snapshot({ week }))} />);
    expect(screen.getByText(note)).toBeTruthy();
  });
});

describe('recent activity and destinations', () => {
  it('shows the first 8 events and opens one', () => {
    const frame = frameFor(
      snapshot({ recent: Array.from({ length: 9 }, (_, i) => event({ id: i + 1, preview: `p${i}` })) }),
    );
    render(<Overview frame={frame} />);
    const rows = screen.getAllByRole('button', { name: /^Sent to ChatGPT/ });
    expect(rows).toHaveLength(8);
    expect(rows[0].getAttribute('aria-label')).toBe('Sent to ChatGPT — p0');
    rows[2].dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(frame.openEvent).toHaveBeenCalledWith(3);
  });

  it('says what to do when nothing was recorded', () => {
    const { unmount } = render(<Overview frame={frameFor(snapshot({ recent: [], destinations: [] }), ON)} />);
    expect(screen.getByText('Nothing recorded yet. Use any AI app as usual — events show up here.')).toBeTruthy();
    expect(screen.getByText('No AI traffic seen from this device yet.')).toBeTruthy();
    unmount();
    render(<Overview frame={frameFor(snapshot({ recent: [] }), OFF)} />);
    expect(screen.getByText('Turn on protection to start scanning AI traffic.')).toBeTruthy();
  });

  it('lists six destinations with their blocked or redacted pill', () => {
    const destinations = Array.from({ length: 7 }, (_, i) => ({
      app: i === 1 ? '' : 'ChatGPT',
      host: `h${i}.example`,
      events: 10 + i,
      blocked: i === 0 ? 3 : 0,
      redacted: i < 3 ? 2 : 0,
    }));
    const { container } = render(<Overview frame={frameFor(snapshot({ destinations }))} />);
    const rows = container.querySelectorAll('.qv-dest');
    expect(rows).toHaveLength(6);
    expect(rows[0].textContent).toBe('GChatGPTh0.example3 blocked10');
    expect(rows[1].textContent).toBe('?h1.exampleh1.example2 redacted11');
    expect(rows[3].textContent).toBe('GChatGPTh3.example13');
  });
});

it('shows the tray hint only under a Windows user agent until dismissed', () => {
  const ua = vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0; Win64; x64)');
  const { unmount } = render(<Overview frame={frameFor()} />);
  expect(screen.getByText('Quorvel keeps running when you close this window.')).toBeTruthy();
  screen.getByRole('button', { name: 'Dismiss' }).click();
  unmount();
  expect(localStorage.getItem('qv.hint.tray')).toBe('1');
  render(<Overview frame={frameFor()} />);
  expect(screen.queryByText('Quorvel keeps running when you close this window.')).toBeNull();
  ua.mockRestore();
});
