import { useLayoutEffect, useRef } from 'preact/hooks';
import { Button } from './Button';

interface ConfirmProps {
  /** The danger button that asks, e.g. "Sign out". */
  label: string;
  /** The danger button that does it, e.g. "Yes, sign out", and its text while it runs. */
  confirmLabel: string;
  busyLabel: string;
  confirming: boolean;
  busy: boolean;
  describedBy?: string;
  onAsk: () => void;
  onConfirm: () => void;
  onCancel: () => void;
}

/**
 * A danger action that asks once before it runs, inline: the confirmation takes keyboard focus
 * when it opens (on Cancel, the harmless choice), Escape cancels it, and focus returns to the
 * asking button when it closes.
 */
export function Confirm(props: ConfirmProps) {
  const group = useRef<HTMLDivElement>(null);
  const wasConfirming = useRef(props.confirming);
  useLayoutEffect(() => {
    const opened = props.confirming && !wasConfirming.current;
    const changed = props.confirming !== wasConfirming.current;
    wasConfirming.current = props.confirming;
    const box = group.current;
    if (!box) return;
    // Focus is only ever moved from the confirmation itself (or from nowhere, where a button
    // that was focused and went away or got disabled leaves it), never taken from elsewhere.
    const active = document.activeElement;
    const lost = active === null || active === document.body || box.contains(active);
    if (props.confirming) {
      if (!props.busy && (opened || (lost && !box.contains(active)))) {
        box.querySelector<HTMLElement>('[data-confirm="cancel"]')?.focus();
      }
    } else if (changed && lost) {
      box.querySelector<HTMLElement>('[data-confirm="ask"]')?.focus();
    }
  }, [props.confirming, props.busy]);

  function onKeyDown(event: KeyboardEvent) {
    if (event.key !== 'Escape' || !props.confirming || props.busy) return;
    event.preventDefault();
    event.stopPropagation();
    props.onCancel();
  }

  return (
    <div class="qv-actions" ref={group} onKeyDown={onKeyDown}>
      {props.confirming ? (
        <>
          <Button variant="danger" disabled={props.busy} aria-describedby={props.describedBy} onClick={props.onConfirm}>
            {props.busy ? props.busyLabel : props.confirmLabel}
          </Button>
          <Button
            variant="secondary"
            data-confirm="cancel"
            disabled={props.busy}
            aria-describedby={props.describedBy}
            onClick={props.onCancel}
          >
            Cancel
          </Button>
        </>
      ) : (
        <Button variant="danger" data-confirm="ask" aria-describedby={props.describedBy} onClick={props.onAsk}>
          {props.label}
        </Button>
      )}
    </div>
  );
}
