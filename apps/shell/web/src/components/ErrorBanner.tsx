import { Icon } from '../icons';
import { onEnterOrSpace } from './activate';

/**
 * A failure text in the danger tone; a click anywhere on it clears it. It takes keyboard focus
 * like a button, and Enter, Space or Escape clear it from there.
 */
export function ErrorBanner({ text, onClear }: { text: string; onClear: () => void }) {
  const clearByKey = onEnterOrSpace(onClear);
  return (
    <div
      class="qv-error-banner"
      role="alert"
      tabIndex={0}
      onClick={onClear}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          onClear();
        } else {
          clearByKey(event);
        }
      }}
    >
      <Icon name="cross" size={12} />
      <span>{text}</span>
    </div>
  );
}
