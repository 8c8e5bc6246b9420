import type { ComponentChildren, JSX } from 'preact';
import { Icon } from '../icons';
import { onEnterOrSpace } from './activate';

interface RowProps {
  icon?: string;
  tone?: 'accent' | 'success' | 'warning' | 'danger';
  lead?: ComponentChildren;
  title: ComponentChildren;
  subline?: ComponentChildren;
  right?: ComponentChildren;
  wrap?: boolean;
  onActivate?: () => void;
}

export function Row({ icon, tone, lead, title, subline, right, wrap, onActivate }: RowProps) {
  const action: JSX.HTMLAttributes<HTMLDivElement> = onActivate
    ? { role: 'button', tabIndex: 0, onClick: onActivate, onKeyDown: onEnterOrSpace(onActivate) }
    : {};
  return (
    <div class={`qv-row${onActivate ? ' is-action' : ''}${wrap ? ' is-wrap' : ''}`} {...action}>
      {icon && (
        <span class={`qv-icon-box${tone ? ` is-${tone}` : ''}`}>
          <Icon name={icon} size={14} />
        </span>
      )}
      {lead}
      <div class="qv-row-body">
        <div class="qv-row-title">{title}</div>
        {subline !== undefined && subline !== null && subline !== '' && <div class="qv-row-sub">{subline}</div>}
      </div>
      {right && <div class="qv-row-right">{right}</div>}
    </div>
  );
}
