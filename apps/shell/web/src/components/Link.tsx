import type { ComponentChildren } from 'preact';

/** An in-page link: a button that looks like a link and never leaves the page. */
export function Link({
  onActivate,
  label,
  children,
}: {
  onActivate: () => void;
  label?: string;
  children: ComponentChildren;
}) {
  return (
    <button type="button" class="qv-link" aria-label={label} onClick={onActivate}>
      {children}
    </button>
  );
}
