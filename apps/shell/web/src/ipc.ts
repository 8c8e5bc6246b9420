// The only module that knows how the page talks to the shell.
//
// A call posts one JSON text {cmd, args} to the shell's message handler `qv` and gets back a
// promise of one JSON text: {"ok":true,"value":...} or {"ok":false,"error":"..."}. The envelope
// keeps the shell's error text exactly as written (a rejection passed through the web view would
// gain a prefix). `invoke` rejects with that plain text, never an Error object.
//
// Events come from the shell as calls of window.__qvEmit(name, payload, target), where target is
// "main" (this window) or null (every window).

import names from './ipc-names.json';
import { errorText } from './rules/text';

/**
 * The shell's command names and the names of the events it sends, by the identifiers the
 * shell's C++ also gives them (it reads the same ipc-names.json): the page calls
 * invoke(Command.state) and listen(ShellEvent.update_none, ...).
 */
export const Command = names.commands;
export const ShellEvent = names.events;

export type EventTarget = string | null;
export type EventHandler = (payload: unknown, target: EventTarget) => void;

interface MessageHandler {
  postMessage(message: string): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { qv?: MessageHandler } };
    __qvEmit?: (name: string, payload: unknown, target?: EventTarget) => void;
  }
}

export const BRIDGE_MISSING = 'the shell bridge is not available';

const handlers = new Map<string, Set<EventHandler>>();

window.__qvEmit = (name: string, payload: unknown, target?: EventTarget) => {
  const set = handlers.get(name);
  if (!set) return;
  // A handler may remove itself (or others) while the event is delivered.
  for (const handler of [...set]) {
    try {
      handler(payload, target ?? null);
    } catch (error) {
      console.error('event handler failed', name, error);
    }
  }
};

function readReply(reply: unknown): { ok: true; value: unknown } | { ok: false; error: string } {
  let parsed: unknown = reply;
  if (typeof reply === 'string') {
    try {
      parsed = JSON.parse(reply);
    } catch {
      return { ok: false, error: 'the shell sent an unreadable reply' };
    }
  }
  if (parsed && typeof parsed === 'object' && 'ok' in parsed) {
    const envelope = parsed as { ok: unknown; value?: unknown; error?: unknown };
    if (envelope.ok === true) return { ok: true, value: envelope.value ?? null };
    return { ok: false, error: errorText(envelope.error ?? 'the command failed') };
  }
  return { ok: false, error: 'the shell sent an unreadable reply' };
}

async function post(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const bridge = window.webkit?.messageHandlers?.qv;
  if (!bridge) throw BRIDGE_MISSING;
  try {
    return await bridge.postMessage(JSON.stringify({ cmd, args }));
  } catch (error) {
    throw errorText(error);
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const outcome = readReply(await post(cmd, args));
  if (!outcome.ok) throw outcome.error;
  return outcome.value as T;
}

// The last successful reply of each polled command, as text and as its value.
const polled = new Map<string, { text: string; value: unknown }>();

/**
 * invoke for a command polled without arguments: a reply whose text equals the last one
 * resolves with the last value itself, unparsed, so that storing it in state draws nothing.
 */
export async function invokePolled<T = unknown>(cmd: string): Promise<T> {
  const reply = await post(cmd, {});
  const last = polled.get(cmd);
  if (last && reply === last.text) return last.value as T;
  const outcome = readReply(reply);
  if (!outcome.ok) {
    polled.delete(cmd);
    throw outcome.error;
  }
  if (typeof reply === 'string') polled.set(cmd, { text: reply, value: outcome.value });
  return outcome.value as T;
}

/** Adds a handler for one event name; the returned function removes it again. */
export function listen(name: string, handler: EventHandler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  return () => {
    handlers.get(name)?.delete(handler);
  };
}
