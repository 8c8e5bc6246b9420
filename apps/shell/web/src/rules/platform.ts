export type PlatformWord = 'PC' | 'Mac' | 'computer';

/** How the texts name this machine, from the web view's user agent. */
export function platformWord(userAgent: string): PlatformWord {
  const ua = userAgent.toLowerCase();
  if (ua.includes('windows')) return 'PC';
  if (ua.includes('macintosh') || ua.includes('mac os x')) return 'Mac';
  return 'computer';
}

/** Decided once when the page loads. */
export const machine: PlatformWord = platformWord(typeof navigator === 'undefined' ? '' : navigator.userAgent);

export function isWindows(userAgent: string): boolean {
  return userAgent.toLowerCase().includes('windows');
}
