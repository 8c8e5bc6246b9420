export interface Segment {
  text: string;
  masked: boolean;
}

// Two or more bullets with any bullets, blanks, dots and dashes after them, or a bracketed span
// that holds the word "redacted".
const MASKED = /•{2,}[•\s.-]*|\[[^\]]*redacted[^\]]*\]/giu;

/** The preview cut into plain and masked segments, left to right; empty plain parts left out. */
export function maskedRuns(text: string): Segment[] {
  const segments: Segment[] = [];
  let at = 0;
  for (const match of text.matchAll(MASKED)) {
    const start = match.index ?? 0;
    if (start > at) segments.push({ text: text.slice(at, start), masked: false });
    segments.push({ text: match[0], masked: true });
    at = start + match[0].length;
  }
  if (at < text.length) segments.push({ text: text.slice(at), masked: false });
  return segments;
}
