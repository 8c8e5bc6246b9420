// The only module that knows how the page talks to the shell.
//
// A call posts one JSON text {cmd, args} to the shell's message handler `qv` and gets back a
// promise of one JSON text: {"ok":true,"value":...} or {"ok":false,"error":"..."}. The envelope
// keeps the shell's error text exactly as written (a rejection passed through the web view would
// gain a prefix). `invoke` rejects with that plain text, never an Error object.
//
// A polled call also sends "held", the tag of the reply it holds (0 for none). The shell then
// answers {"ok":true,"tag":N,"value":...}, or {"ok":true,"same":N} when the reply's text is
// the one tagged N, which the page already has: an unchanged poll carries a few bytes.
//
// Events come from the shell as calls of window.__qvEmit(name, payload, target), where target is
// "main" (this window) or null (every window). An event the shell sends before this module has
// set window.__qvEmit waits in window.__qvPending as [name, payload, target] until the page
// calls deliverPendingEvents, once its listeners are in place.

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
    __qvPending?: unknown;
  }
}

export const BRIDGE_MISSING = 'the shell bridge is not available';
const UNREADABLE = 'the shell sent an unreadable reply';

const handlers = new Map<string, Set<EventHandler>>();

function deliver(name: string, payload: unknown, target?: EventTarget) {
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
}

window.__qvEmit = deliver;

/**
 * Delivers, in the order sent, the events the shell sent before this module was loaded: the web
 * view can say the page has loaded before the page's script has run. Called once the page's
 * listeners are in place; later calls find nothing.
 */
export function deliverPendingEvents() {
  const pending = window.__qvPending;
  delete window.__qvPending;
  if (!Array.isArray(pending)) return;
  for (const event of pending) {
    if (!Array.isArray(event) || typeof event[0] !== 'string') continue;
    const [name, payload, target] = event as [string, unknown, unknown];
    deliver(name, payload, typeof target === 'string' ? target : null);
  }
}

type Outcome = { ok: true; value: unknown; tag?: number; same?: number } | { ok: false; error: string };

const tagOf = (value: unknown) => (typeof value === 'number' && value > 0 ? value : undefined);

function readReply(reply: unknown): Outcome {
  let parsed: unknown = reply;
  if (typeof reply === 'string') {
    try {
      parsed = JSON.parse(reply);
    } catch {
      return { ok: false, error: UNREADABLE };
    }
  }
  if (parsed && typeof parsed === 'object' && 'ok' in parsed) {
    const envelope = parsed as { ok: unknown; value?: unknown; error?: unknown; tag?: unknown; same?: unknown };
    if (envelope.ok === true) {
      return { ok: true, value: envelope.value ?? null, tag: tagOf(envelope.tag), same: tagOf(envelope.same) };
    }
    return { ok: false, error: errorText(envelope.error ?? 'the command failed') };
  }
  return { ok: false, error: UNREADABLE };
}

async function post(cmd: string, args: Record<string, unknown>, held?: number): Promise<unknown> {
  const bridge = window.webkit?.messageHandlers?.qv;
  if (!bridge) throw BRIDGE_MISSING;
  try {
    return await bridge.postMessage(JSON.stringify(held === undefined ? { cmd, args } : { cmd, args, held }));
  } catch (error) {
    throw errorText(error);
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const outcome = readReply(await post(cmd, args));
  if (!outcome.ok) throw outcome.error;
  return outcome.value as T;
}

// The last successful reply of each polled command: its text, its value and the shell's tag.
const polled = new Map<string, { text: string; value: unknown; tag?: number }>();

/**
 * invoke for a command polled without arguments: a reply the shell says is unchanged, or whose
 * text equals the last one, resolves with the last value itself, unparsed, so that storing it in
 * state draws nothing.
 */
export async function invokePolled<T = unknown>(cmd: string): Promise<T> {
  return (await poll(cmd, true)) as T;
}

async function poll(cmd: string, mayHold: boolean): Promise<unknown> {
  const held = mayHold ? polled.get(cmd)?.tag : undefined;
  const reply = await post(cmd, {}, held ?? 0);
  const last = polled.get(cmd);
  if (last && reply === last.text) return last.value;
  const outcome = readReply(reply);
  if (outcome.ok && outcome.same !== undefined) {
    if (last && outcome.same === last.tag) return last.value;
    // The reply kept was replaced while this call was out: ask again for the whole reply.
    if (held !== undefined) return poll(cmd, false);
  }
  if (!outcome.ok || outcome.same !== undefined) {
    polled.delete(cmd);
    throw outcome.ok ? UNREADABLE : outcome.error;
  }
  if (typeof reply === 'string') polled.set(cmd, { text: reply, value: outcome.value, tag: outcome.tag });
  return outcome.value;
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
