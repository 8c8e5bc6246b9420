import type { ComponentChildren } from 'preact';

export type PillTone = 'plain' | 'accent' | 'success' | 'warning' | 'danger';

interface PillProps {
  tone?: PillTone;
  dot?: boolean;
  mono?: boolean;
  title?: string;
  label?: string;
  children: ComponentChildren;
}

export function Pill({ tone = 'plain', dot, mono, title, label, children }: PillProps) {
  return (
    <span class={`qv-pill is-${tone}${mono ? ' is-mono' : ''}`} title={title} aria-label={label}>
      {dot && <span class="qv-pill-dot" aria-hidden="true" />}
      {children}
    </span>
  );
}
