type MarkSize = 'small' | 'large' | 'largest';

/** The product mark: a shield with a check on a blue tile. */
export function AppMark({ size = 'small' }: { size?: MarkSize }) {
  return (
    <span class={`qv-app-icon is-${size}`} aria-hidden="true">
      <svg
        viewBox="0 0 24 24"
        fill="none"
        stroke="#fff"
        stroke-width="2.2"
        stroke-linecap="round"
        stroke-linejoin="round"
      >
        <path d="M12 2.8l7.2 2.9v5.9c0 4.6-3 8.4-7.2 9.8-4.2-1.4-7.2-5.2-7.2-9.8V5.7z" />
        <path d="M8.6 12.1l2.4 2.4 4.4-4.6" />
      </svg>
    </span>
  );
}
