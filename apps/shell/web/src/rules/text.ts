/** The text of any failure, unchanged when it already is one. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return String(error);
  } catch {
    return 'unknown error';
  }
}

/** The text with its first character upper-cased (a whole code point, not half of a pair). */
export function capitalise(text: string): string {
  if (!text) return text;
  const first = String.fromCodePoint(text.codePointAt(0) as number);
  return first.toUpperCase() + text.slice(first.length);
}

/** "1 event", "2 events": the word for a count, plural but for exactly one. */
export function counted(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** A list from a record field that may be missing, null or of another type. */
export function listOf<T>(value: T[] | null | undefined): T[] {
  return Array.isArray(value) ? value : [];
}

/** A count from a record field that may be missing or null. */
export function countOf(value: number | null | undefined): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** A text from a record field that may be missing, null or of another type. */
export function textOf(value: unknown): string {
  return typeof value === 'string' ? value : '';
}
