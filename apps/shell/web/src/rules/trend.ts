import type { DayCount } from '../types';
import { countOf } from './text';

export interface TrendBar {
  height: number;
  blocked: number;
  empty: boolean;
  total: number;
  blockedCount: number;
}

/** The heights of the week's bars, in pixels: 54 for the busiest day, 3 for an empty one. */
export function trendBars(days: readonly DayCount[]): TrendBar[] {
  const max = Math.max(1, ...days.map((d) => countOf(d?.total)));
  return days.map((d) => {
    const total = countOf(d?.total);
    const blockedCount = countOf(d?.blocked);
    if (total <= 0) return { height: 3, blocked: 0, empty: true, total, blockedCount };
    const height = Math.max(4, Math.round((total / max) * 54));
    const blocked = blockedCount > 0 ? Math.min(height, Math.max(2, Math.round((blockedCount / total) * height))) : 0;
    return { height, blocked, empty: false, total, blockedCount };
  });
}
