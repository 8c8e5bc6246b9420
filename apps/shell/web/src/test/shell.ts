// A fake shell behind the page's real bridge module: a reply per command, a call log, and
// events through the same entry point the shell uses.
import type { EventTarget } from '../ipc';

export type Reply = (args: Record<string, unknown>) => unknown;

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const replies = new Map<string, Reply>();
export const calls: Call[] = [];
// As the shell does for a call that says which reply it holds: the last reply's text and tag
// per command, and the last tag given.
const held = new Map<string, { text: string; tag: number }>();
let lastTag = 0;

export function reply(cmd: string, fn: Reply | unknown) {
  replies.set(cmd, typeof fn === 'function' ? (fn as Reply) : () => fn);
}

/** A reply that fails with the given text. */
export function failWith(text: string): Reply {
  return () => {
    throw text;
  };
}

export function resetShell() {
  replies.clear();
  calls.length = 0;
  held.clear();
}

/** The shell's answer to a call holding the reply tagged `tag` (0: none) whose value is `text`. */
function heldEnvelope(cmd: string, text: string, tag: number): string {
  let kept = held.get(cmd);
  if (!kept || kept.text !== text) {
    kept = { text, tag: ++lastTag };
    held.set(cmd, kept);
  }
  if (tag === kept.tag) return JSON.stringify({ ok: true, same: kept.tag });
  return `{"ok":true,"tag":${kept.tag},"value":${text}}`;
}

export function count(cmd: string): number {
  return calls.filter((c) => c.cmd === cmd).length;
}

export function argsOf(cmd: string): Record<string, unknown>[] {
  return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

export function emit(name: string, payload: unknown, target: EventTarget = 'main') {
  window.__qvEmit?.(name, payload, target);
}

/** A promise with its resolve and reject exposed, to hold a reply until the test says so. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The lint test runs in plain Node, without a window.
if (typeof window !== 'undefined')
  window.webkit = {
    messageHandlers: {
      qv: {
        async postMessage(text: string) {
          const { cmd, args, held: tag } = JSON.parse(text) as Call & { held?: number };
          calls.push({ cmd, args });
          const fn = replies.get(cmd);
          if (!fn) return JSON.stringify({ ok: false, error: `no reply for ${cmd}` });
          try {
            const value = await fn(args);
            if (tag === undefined) return JSON.stringify({ ok: true, value: value ?? null });
            return heldEnvelope(cmd, JSON.stringify(value ?? null), tag);
          } catch (error) {
            held.delete(cmd);
            return JSON.stringify({ ok: false, error: String(error) });
          }
        },
      },
    },
  };
