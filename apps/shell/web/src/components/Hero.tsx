import type { ComponentChildren } from 'preact';
import { Icon } from '../icons';

export type HeroTone = 'accent' | 'success' | 'warning' | 'danger' | 'neutral';

interface HeroProps {
  tone: HeroTone;
  icon: string;
  title: string;
  subline?: string;
  right?: ComponentChildren;
}

export function Hero({ tone, icon, title, subline, right }: HeroProps) {
  return (
    <div class="qv-hero">
      <span class={`qv-hero-icon is-${tone}`}>
        <Icon name={icon} size={20} />
      </span>
      <div class="qv-hero-text">
        <h2 class="qv-hero-title" data-screen-title tabIndex={-1}>
          {title}
        </h2>
        {subline && <div class="qv-hero-sub">{subline}</div>}
      </div>
      {right && <div class="qv-hero-right">{right}</div>}
    </div>
  );
}
