import { Icon } from '../icons';

/** A failure text in the danger tone; a click anywhere on it clears it. */
export function ErrorBanner({ text, onClear }: { text: string; onClear: () => void }) {
  return (
    <div class="qv-error-banner" role="alert" onClick={onClear}>
      <Icon name="cross" size={12} />
      <span>{text}</span>
    </div>
  );
}
