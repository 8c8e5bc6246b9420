import type { ComponentChildren } from 'preact';
import { Icon } from '../icons';

interface FooterProps {
  split?: boolean;
  children: ComponentChildren;
}

export function Footer({ split, children }: FooterProps) {
  return <footer class={`qv-footer${split ? ' is-split' : ''}`}>{children}</footer>;
}

export function FooterMeta({ icon, children }: { icon?: string; children: ComponentChildren }) {
  return (
    <div class="qv-footer-meta">
      {icon && <Icon name={icon} size={12} />}
      <span>{children}</span>
    </div>
  );
}
