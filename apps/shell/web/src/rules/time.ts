// Times of events are Unix seconds; `now` is Unix milliseconds (Date.now()).

function present(ts: number | null | undefined): ts is number {
  return typeof ts === 'number' && Number.isFinite(ts) && ts !== 0;
}

/** "Just now", "5m", "3h", "2d", or "" for no time. */
export function relativeAge(ts: number | null | undefined, now: number): string {
  if (!present(ts)) return '';
  const s = Math.max(0, Math.floor(now / 1000 - ts));
  if (s < 60) return 'Just now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

/** The local time of day, hour as a plain number and two-digit minutes; "" for no time. */
export function clockTime(ts: number | null | undefined): string {
  if (!present(ts)) return '';
  return new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' }).format(new Date(ts * 1000));
}

function lastMidnight(now: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/** "Today", "Yesterday", the locale's short date, or "Earlier" for no time. */
export function dayLabel(ts: number | null | undefined, now: number): string {
  if (!present(ts)) return 'Earlier';
  const ms = ts * 1000;
  const midnight = lastMidnight(now);
  if (ms >= midnight) return 'Today';
  if (ms >= midnight - 86400 * 1000) return 'Yesterday';
  return new Intl.DateTimeFormat(undefined, { weekday: 'short', month: 'short', day: 'numeric' }).format(new Date(ms));
}

/** The locale's short weekday name of the date `daysBack` days before today. */
export function weekdayBefore(daysBack: number, now: number): string {
  const d = new Date(now);
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() - daysBack);
  return new Intl.DateTimeFormat(undefined, { weekday: 'short' }).format(d);
}
