import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { OFF, ON, snapshot } from '../test/fixtures';
import { frameFor } from '../test/frame';
import { failWith, reply } from '../test/shell';
import { tick } from '../test/tick';
import { About } from './About';
import { Help } from './Help';

// A clipboard item as the page builds it: its text arrives as a promise of a blob.
class FakeClipboardItem {
  constructor(readonly items: Record<string, Promise<Blob>>) {}
}
const copied: string[] = [];
const write = vi.fn(async (items: FakeClipboardItem[]) => {
  copied.push(await (await items[0].items['text/plain']).text());
});

beforeEach(() => {
  vi.useFakeTimers();
  write.mockClear();
  copied.length = 0;
  vi.stubGlobal('ClipboardItem', FakeClipboardItem);
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { write } });
  reply('disclosure_notice', { disclosure: 'metadata_only', deployment: 'cloud', organisation_set: true });
  reply('copy_diagnostics', 'diagnostics text');
});

describe('HTTPS inspection help', () => {
  it('asks for approval when protection is off, even with a trusted certificate', async () => {
    const frame = frameFor(snapshot(), OFF);
    const { container } = render(<Help frame={frame} />);
    await tick();
    expect(container.querySelector('.qv-block')?.className).toContain('is-warning');
    expect(screen.getByText('HTTPS inspection needs your approval')).toBeTruthy();
    expect(screen.getByText('Protection is off')).toBeTruthy();
    expect(screen.getByText('Local certificate is trusted')).toBeTruthy();
    expect(screen.getByText('How to fix')).toBeTruthy();
    expect(container.querySelector('.qv-steps')?.textContent).toContain(
      '2. Nothing will ask you for anything — Quorvel puts the certificate in your browser’s certificate store itself.',
    );
    expect(container.querySelector('[data-disclosure]')?.getAttribute('data-disclosure')).toBe('metadata_only');
    fireEvent.click(screen.getByRole('button', { name: 'Re-run setup' }));
    expect(frame.retry).toHaveBeenCalledTimes(1);
  });

  it('is green and offers no fix while inspecting', async () => {
    const { container } = render(<Help frame={frameFor(snapshot(), ON)} />);
    await tick();
    expect(container.querySelector('.qv-block')?.className).toContain('is-success');
    expect(screen.queryByText('How to fix')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Re-run setup' })).toBeNull();
  });

  it('disables Re-run setup while a change is in flight', () => {
    render(<Help frame={frameFor(snapshot(), OFF, { changing: true })} />);
    expect((screen.getByRole('button', { name: 'Re-running setup…' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('copies the diagnostics and shows each result for 4 s', async () => {
    render(<Help frame={frameFor()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Copy diagnostics' }));
    // Within the click itself, while it still lets the page write; the text follows.
    expect(write).toHaveBeenCalledTimes(1);
    await tick();
    expect(copied).toEqual(['diagnostics text']);
    expect(screen.getByRole('button', { name: 'Copied — paste it to us' })).toBeTruthy();
    reply('copy_diagnostics', failWith('log directory unreadable'));
    await tick(3000);
    fireEvent.click(screen.getByRole('button', { name: 'Copied — paste it to us' }));
    await tick();
    expect(screen.getByRole('button', { name: 'Could not read logs: log directory unreadable' })).toBeTruthy();
    await tick(1000);
    // The first click's reset has come; the second one's 4 s are still running.
    expect(screen.getByRole('button', { name: 'Copy diagnostics' })).toBeTruthy();
  });

  it('reports a refused clipboard write', async () => {
    write.mockRejectedValueOnce(new Error('Write permission denied.'));
    render(<Help frame={frameFor()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Copy diagnostics' }));
    await tick();
    expect(screen.getByRole('button', { name: 'Could not read logs: Write permission denied.' })).toBeTruthy();
    await tick(4000);
    expect(screen.getByRole('button', { name: 'Copy diagnostics' })).toBeTruthy();
  });
});

describe('About', () => {
  it('links to help when not trusted and says every service is covered', () => {
    const frame = frameFor(
      snapshot({ coverage: { ca_trusted: false, services: [{ service: 'gnome', covered: true }] } }),
      ON,
    );
    render(<About frame={frame} go={frame.go} />);
    expect(screen.getByText('Certificate not trusted')).toBeTruthy();
    expect(screen.getByText('Inspected on this device')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Troubleshoot' }));
    expect(frame.go).toHaveBeenCalledWith('help');
    expect(screen.getByText('Nimbrel AI agent · v0.8.2')).toBeTruthy();
  });

  it('names the uncovered services', () => {
    const services = [
      { service: 'gnome', covered: false },
      { service: 'firefox', covered: true },
      { service: 'kde', covered: false },
    ];
    const frame = frameFor(snapshot({ coverage: { ca_trusted: true, services } }));
    render(<About frame={frame} go={frame.go} />);
    expect(screen.getByText('gnome, kde not protected')).toBeTruthy();
    expect(screen.getByText('Network services')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Troubleshoot' })).toBeNull();
  });

  it('has no network services section without services', () => {
    const frame = frameFor(snapshot({ coverage: { ca_trusted: true, services: [] } }));
    render(<About frame={frame} go={frame.go} />);
    expect(screen.queryByText('Network services')).toBeNull();
  });
});
