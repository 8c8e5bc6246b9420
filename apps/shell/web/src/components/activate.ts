import type { JSX } from 'preact';

/** Keyboard handling of elements that act like buttons: Enter or Space act. */
export function onEnterOrSpace(action: () => void) {
  return (event: JSX.TargetedKeyboardEvent<HTMLElement>) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      action();
    }
  };
}
