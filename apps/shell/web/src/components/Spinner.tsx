export function Spinner({ size = 14 }: { size?: number }) {
  return <span class="qv-spinner" style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true" />;
}
