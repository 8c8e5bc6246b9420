/** The platform's display name; other values unchanged, null for none. */
export function platformName(platform: string | null | undefined): string | null {
  if (platform === null || platform === undefined) return null;
  switch (platform) {
    case 'macos':
      return 'macOS';
    case 'windows':
      return 'Windows';
    case 'linux':
      return 'Linux';
    case 'browser':
      return 'Browser';
    default:
      return platform;
  }
}

/** When the fleet service last saw this device, from its time text; `now` in milliseconds. */
export function lastSeen(at: string | null | undefined, now: number): string {
  if (at === null || at === undefined || at === '') return 'never';
  const when = Date.parse(at);
  if (Number.isNaN(when)) return 'unknown';
  const minutes = Math.floor((now - when) / 60000);
  if (minutes < 2) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}
