export type Tone = 'blocked' | 'warned' | 'allowed' | 'held';

/** The word of a decision, "" for a decision the page does not know. */
export function decisionWord(decision: string | null | undefined): string {
  switch (decision) {
    case 'block':
      return 'Blocked';
    case 'redact':
      return 'Redacted';
    case 'allow':
      return 'Allowed';
    case 'hold':
      return 'Held';
    default:
      return '';
  }
}

export function decisionTone(decision: string | null | undefined): Tone {
  switch (decision) {
    case 'block':
      return 'blocked';
    case 'redact':
      return 'warned';
    case 'hold':
      return 'held';
    default:
      return 'allowed';
  }
}

/** The text of the held outcome, shared by the summary and the held detail. */
export const HELD_OUTCOME = 'Quorvel Engine could not be reached';
