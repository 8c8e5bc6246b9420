import { Icon } from '../icons';

interface SwitchProps {
  checked: boolean;
  locked?: boolean;
  name: string;
  onChange: (next: boolean) => void;
}

/** An on/off switch; a locked one shows a lock in its knob and ignores clicks. */
export function Switch({ checked, locked, name, onChange }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={name}
      aria-disabled={locked ? 'true' : undefined}
      class={`qv-switch${checked ? ' is-on' : ''}${locked ? ' is-locked' : ''}`}
      onClick={() => {
        if (!locked) onChange(!checked);
      }}
    >
      <span class="qv-switch-knob">{locked && <Icon name="lock" size={9} strokeWidth={2.6} />}</span>
    </button>
  );
}
