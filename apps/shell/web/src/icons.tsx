import type { JSX } from 'preact';

export type IconName =
  | 'shield'
  | 'shield-filled'
  | 'check'
  | 'check-circle'
  | 'cross'
  | 'alert'
  | 'info'
  | 'lock'
  | 'eye'
  | 'eye-off'
  | 'globe'
  | 'monitor'
  | 'pause'
  | 'cog'
  | 'spark'
  | 'question'
  | 'search'
  | 'list'
  | 'ban';

const SHIELD = 'M12 3l7 3v6c0 4.4-3 8.2-7 9.5C8 20.2 5 16.4 5 12V6z';

// Outline icons are stroked in the current text colour; filled ones are painted with it.
const OUTLINE: Partial<Record<IconName, JSX.Element>> = {
  shield: <path d={SHIELD} />,
  check: <path d="M5 12.5l4.5 4.5L19 7.5" />,
  cross: <path d="M6.5 6.5l11 11M17.5 6.5l-11 11" />,
  alert: (
    <>
      <path d="M10.3 4.2L2.6 17.6A2 2 0 0 0 4.3 20.6h15.4a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0z" />
      <path d="M12 9.5v4M12 17h.01" />
    </>
  ),
  info: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 11v5.5M12 7.8h.01" />
    </>
  ),
  lock: (
    <>
      <rect x="5" y="11" width="14" height="10" rx="2" />
      <path d="M8 11V7.5a4 4 0 0 1 8 0V11" />
    </>
  ),
  eye: (
    <>
      <path d="M2.5 12S6 5 12 5s9.5 7 9.5 7-3.5 7-9.5 7-9.5-7-9.5-7z" />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  'eye-off': (
    <>
      <path d="M9.9 5.2A9.7 9.7 0 0 1 12 5c6 0 9.5 7 9.5 7a16 16 0 0 1-2.6 3.5M6.3 6.4C3.9 8.1 2.5 12 2.5 12s3.5 7 9.5 7a9.4 9.4 0 0 0 5.3-1.6" />
      <path d="M9.9 9.9a3 3 0 0 0 4.2 4.2M3 3l18 18" />
    </>
  ),
  globe: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z" />
    </>
  ),
  monitor: (
    <>
      <rect x="3" y="4" width="18" height="12" rx="2" />
      <path d="M8 20h8M12 16v4" />
    </>
  ),
  cog: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
    </>
  ),
  question: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M9.3 9a2.8 2.8 0 0 1 5.4 1c0 1.9-2.7 2.6-2.7 4M12 17.2h.01" />
    </>
  ),
  search: (
    <>
      <circle cx="11" cy="11" r="6.5" />
      <path d="M20 20l-4.2-4.2" />
    </>
  ),
  list: <path d="M9 6h11M9 12h11M9 18h11M4.5 6h.01M4.5 12h.01M4.5 18h.01" />,
  ban: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M5.7 5.7l12.6 12.6" />
    </>
  ),
};

const FILLED: Partial<Record<IconName, JSX.Element>> = {
  'shield-filled': (
    <>
      <path d={SHIELD} fill="currentColor" />
      <path d="M8.8 12.2l2.3 2.3 4.2-4.4" fill="none" stroke="var(--qv-bg-solid)" stroke-width="2" />
    </>
  ),
  'check-circle': (
    <>
      <circle cx="12" cy="12" r="10" fill="currentColor" />
      <path d="M7.5 12.3l3 3 6-6.2" fill="none" stroke="var(--qv-bg-solid)" stroke-width="2.4" />
    </>
  ),
  pause: (
    <>
      <rect x="6.5" y="5" width="4" height="14" rx="1.2" fill="currentColor" />
      <rect x="13.5" y="5" width="4" height="14" rx="1.2" fill="currentColor" />
    </>
  ),
  spark: (
    <path
      d="M12 2.5l2.1 6.2 6.4 2.3-6.4 2.3L12 19.5l-2.1-6.2L3.5 11l6.4-2.3zM19 16l.9 2.1 2.1.9-2.1.9L19 22l-.9-2.1-2.1-.9 2.1-.9z"
      fill="currentColor"
    />
  ),
};

export interface IconProps {
  name: string;
  size?: number;
  strokeWidth?: number;
  class?: string;
}

/** One icon of the set on a 24-unit grid; a name outside the set draws the info icon. */
export function Icon({ name, size = 16, strokeWidth, class: className }: IconProps) {
  const filled = FILLED[name as IconName];
  const outline = filled ? undefined : (OUTLINE[name as IconName] ?? OUTLINE.info);
  const heavy = name === 'check' || name === 'cross';
  return (
    <svg
      class={className ? `qv-icon ${className}` : 'qv-icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      aria-hidden="true"
      focusable="false"
      fill="none"
      stroke={filled ? 'none' : 'currentColor'}
      stroke-width={filled ? undefined : (strokeWidth ?? (heavy ? 2.6 : 2))}
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      {filled ?? outline}
    </svg>
  );
}
