import vendorRows from 'virtual:vendors';

export interface VendorIcon {
  color: string;
  letter: string;
}

export const UNKNOWN_ICON: VendorIcon = { color: '#4A5060', letter: '?' };

const table = new Map<string, VendorIcon>();
for (const row of vendorRows) {
  if (row.icon) table.set(row.label, row.icon);
}
table.set('unknown', UNKNOWN_ICON);

/** The icon of a tool name; a missing or unknown name gets the "unknown" icon. */
export function vendorIcon(name: string | null | undefined): VendorIcon {
  return table.get(name || 'unknown') ?? UNKNOWN_ICON;
}

function linear(channel: number): number {
  const c = channel / 255;
  return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
}

/** White on colours where white contrasts at least as much as black; black on every other form. */
export function letterColour(color: string): '#fff' | '#000' {
  const hex = color.trim();
  if (!/^#[0-9a-fA-F]{6}$/.test(hex)) return '#000';
  const r = linear(parseInt(hex.slice(1, 3), 16));
  const g = linear(parseInt(hex.slice(3, 5), 16));
  const b = linear(parseInt(hex.slice(5, 7), 16));
  const l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return 1.05 / (l + 0.05) >= (l + 0.05) / 0.05 ? '#fff' : '#000';
}

export interface IconMetrics {
  size: number;
  radius: number;
  fontSize: number;
}

export function iconMetrics(size = 22): IconMetrics {
  return { size, radius: Math.round(0.27 * size), fontSize: Math.max(9, Math.round(0.5 * size)) };
}
