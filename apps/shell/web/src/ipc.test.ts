import { describe, expect, it, vi } from 'vitest';
import { BRIDGE_MISSING, invoke, invokePolled, listen } from './ipc';
import { calls, emit, failWith, reply } from './test/shell';

describe('bridge', () => {
  it('sends the command with an object of arguments and resolves with the value', async () => {
    reply('list_tools', [{ name: 'ChatGPT' }]);
    await expect(invoke('list_tools')).resolves.toEqual([{ name: 'ChatGPT' }]);
    reply('set_protection', null);
    await expect(invoke('set_protection', { enabled: true })).resolves.toBeNull();
    expect(calls).toEqual([
      { cmd: 'list_tools', args: {} },
      { cmd: 'set_protection', args: { enabled: true } },
    ]);
  });

  it('rejects with the shell’s error text unchanged, never an Error', async () => {
    reply('sign_out', failWith('Error: the fleet service said 503'));
    await expect(invoke('sign_out')).rejects.toBe('Error: the fleet service said 503');
  });

  it('rejects plainly without a shell bridge or with an unreadable reply', async () => {
    const bridge = window.webkit;
    window.webkit = undefined;
    await expect(invoke('state')).rejects.toBe(BRIDGE_MISSING);
    window.webkit = { messageHandlers: { qv: { postMessage: () => Promise.resolve('not json') } } };
    await expect(invoke('state')).rejects.toBe('the shell sent an unreadable reply');
    window.webkit = { messageHandlers: { qv: { postMessage: () => Promise.reject(new Error('handler gone')) } } };
    await expect(invoke('state')).rejects.toBe('handler gone');
    window.webkit = bridge;
  });

  it('gives a polled reply equal to the last one as the same value, a changed one afresh', async () => {
    let snapshot = { version: '0.8.2', recent: [{ id: 1 }] };
    reply('state', () => snapshot);
    const first = await invokePolled('state');
    expect(first).toEqual(snapshot);
    expect(await invokePolled('state')).toBe(first);
    expect(await invoke('state')).not.toBe(first);
    snapshot = { version: '0.8.2', recent: [{ id: 2 }] };
    const changed = await invokePolled('state');
    expect(changed).toEqual(snapshot);
    expect(changed).not.toBe(first);
    reply('state', failWith('the command failed unexpectedly: boom'));
    await expect(invokePolled('state')).rejects.toBe('the command failed unexpectedly: boom');
    reply('state', () => snapshot);
    expect(await invokePolled('state')).not.toBe(changed);
  });

  it('resolves a poll the shell answers as unchanged with the reply kept, never a stale one', async () => {
    const shell = window.webkit!.messageHandlers!.qv!;
    const wire: [string, string][] = [];
    let answer: ((sent: string) => Promise<unknown>) | undefined;
    window.webkit = {
      messageHandlers: {
        qv: {
          async postMessage(sent: string) {
            const got = String(await (answer ?? ((text) => Promise.resolve(shell.postMessage(text))))(sent));
            wire.push([sent, got]);
            return got;
          },
        },
      },
    };
    let snapshot: unknown = { recent: [{ id: 1, preview: 'x'.repeat(5000) }] };
    reply('protection_status', () => snapshot);
    const first = await invokePolled('protection_status');
    expect(first).toEqual(snapshot);
    expect(await invokePolled('protection_status')).toBe(first);
    const [asked, same] = wire[1];
    expect(JSON.parse(asked)).toEqual({ cmd: 'protection_status', args: {}, held: JSON.parse(wire[0][1]).tag });
    expect(same).toMatch(/^\{"ok":true,"same":\d+\}$/);

    snapshot = { recent: [{ id: 2, preview: 'x'.repeat(5000) }] };
    const changed = await invokePolled('protection_status');
    expect(changed).toEqual(snapshot);
    expect(await invokePolled('protection_status')).toBe(changed);

    // "same" for a tag the page no longer holds: it asks again, holding nothing.
    answer = async (sent) => (wire.length === 4 ? '{"ok":true,"same":424242}' : shell.postMessage(sent));
    snapshot = { recent: [] };
    expect(await invokePolled('protection_status')).toEqual({ recent: [] });
    expect(JSON.parse(wire[5][0]).held).toBe(0);

    // A shell that says "same" to a call holding nothing sent an unreadable reply.
    answer = () => Promise.resolve('{"ok":true,"same":1}');
    await expect(invokePolled('disclosure_notice')).rejects.toBe('the shell sent an unreadable reply');
    window.webkit = { messageHandlers: { qv: shell } };
  });

  it('delivers events with their target until the handler is removed', () => {
    const seen = vi.fn();
    const unlisten = listen('navigate', seen);
    emit('navigate', { section: 'help' }, 'main');
    window.__qvEmit?.('navigate', { section: 'about' });
    unlisten();
    emit('navigate', { section: 'tools' });
    expect(seen.mock.calls).toEqual([
      [{ section: 'help' }, 'main'],
      [{ section: 'about' }, null],
    ]);
  });

  it('keeps the events sent before it was loaded for the page to take once it listens', async () => {
    // What the shell's event script does while window.__qvEmit is not set, and what it calls
    // once it is.
    const shellSends = (name: string, payload: unknown, target: string | null) => {
      if (window.__qvEmit) window.__qvEmit(name, payload, target);
      else ((window.__qvPending ??= []) as unknown[]).push([name, payload, target]);
    };
    const loaded = window.__qvEmit;
    delete window.__qvEmit;
    vi.resetModules();
    try {
      shellSends('update-available', { version: '0.9.0' }, null);
      shellSends('navigate', { section: 'help' }, 'main');
      (window.__qvPending as unknown[]).push('not an event', [7]);
      const fresh = await import('./ipc');
      const seen = vi.fn();
      fresh.listen('update-available', (payload, target) => seen('update-available', payload, target));
      fresh.listen('navigate', (payload, target) => seen('navigate', payload, target));
      expect(seen).not.toHaveBeenCalled();
      fresh.deliverPendingEvents();
      fresh.deliverPendingEvents();
      shellSends('navigate', { section: 'about' }, null);
      expect(seen.mock.calls).toEqual([
        ['update-available', { version: '0.9.0' }, null],
        ['navigate', { section: 'help' }, 'main'],
        ['navigate', { section: 'about' }, null],
      ]);
      expect(window.__qvPending).toBeUndefined();
    } finally {
      window.__qvEmit = loaded;
    }
  });
});
