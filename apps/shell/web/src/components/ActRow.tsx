import type { JSX } from 'preact';
import type { Tone } from '../rules/decision';
import { Icon } from '../icons';
import { VendorIcon } from './VendorIcon';
import { onEnterOrSpace } from './activate';

const TONE_ICON: Record<Tone, string> = { blocked: 'cross', warned: 'eye', held: 'pause', allowed: 'check' };

interface ActRowProps {
  tone: Tone;
  tool: string;
  title: string;
  subline: string;
  time: string;
  selected?: boolean;
  /** "option" inside the Activity list box; a button elsewhere. */
  asOption?: boolean;
  id?: string;
  onActivate: () => void;
}

export function ActRow({ tone, tool, title, subline, time, selected, asOption, id, onActivate }: ActRowProps) {
  const a11y: JSX.HTMLAttributes<HTMLDivElement> = asOption
    ? { role: 'option', 'aria-selected': selected === true }
    : { role: 'button', tabIndex: 0, onKeyDown: onEnterOrSpace(onActivate) };
  return (
    <div
      id={id}
      class={`qv-act-row is-${tone}${selected ? ' is-selected' : ''}`}
      aria-label={`${title} — ${subline}`}
      onClick={onActivate}
      {...a11y}
    >
      <span class="qv-act-mark" aria-hidden="true">
        <Icon name={TONE_ICON[tone]} size={12} />
      </span>
      <div class="qv-act-body">
        <div class="qv-act-title">
          <VendorIcon name={tool} size={14} />
          <span class="qv-act-title-text">{title}</span>
        </div>
        <div class="qv-act-sub">{subline}</div>
      </div>
      <span class="qv-act-time">{time}</span>
    </div>
  );
}
