import type { QvEvent } from '../types';
import { decisionWord, HELD_OUTCOME } from './decision';
import { capitalise, listOf, textOf } from './text';
import { firstSpecial } from './unscanned';

export interface Summary {
  title: string;
  subline: string;
}

function attach(prefix: string, text: string): string {
  if (!prefix) return text;
  return text ? `${prefix} · ${text}` : prefix;
}

/** The one-line title and subline of an event, shared by the Overview and Activity. */
export function eventSummary(event: QvEvent): Summary {
  const app = textOf(event.app);
  const host = textOf(event.host);
  const preview = textOf(event.preview);
  const target = app || host || 'AI';
  const unscanned = listOf(event.unscanned);
  const special = firstSpecial(unscanned);
  const prefix = special
    ? `Not scanned · ${special.note}`
    : unscanned.length > 0
      ? `${unscanned.length} not scanned`
      : '';

  if (event.decision === 'hold') {
    return { title: `Not sent to ${target}`, subline: `Held · ${HELD_OUTCOME}` };
  }
  if (special?.notSent) {
    return { title: `Not sent to ${target}`, subline: attach(`Not sent · ${special.note}`, preview) };
  }
  if (event.decision === 'allow') {
    return { title: `Sent to ${target}`, subline: attach(prefix, preview || host || '') };
  }
  const findings = listOf(event.findings).filter((f) => typeof f === 'string');
  const subject =
    (findings.length > 0 ? findings.join(' + ') : '') ||
    textOf(event.threat) ||
    decisionWord(event.decision) ||
    'Flagged';
  const verb = event.decision === 'redact' ? 'redacted' : 'blocked';
  return {
    title: `${capitalise(subject)} ${verb}`,
    subline: attach(prefix, `To ${target}${preview ? ` · ${preview}` : ''}`),
  };
}
