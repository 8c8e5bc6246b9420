import { iconMetrics, letterColour, vendorIcon } from '../rules/vendor';

/** The tool's coloured letter tile. Its colour comes only from the built-in vendor table. */
export function VendorIcon({ name, size = 22 }: { name: string | null | undefined; size?: number }) {
  const icon = vendorIcon(name);
  const m = iconMetrics(size);
  return (
    <span
      class="qv-ai"
      aria-hidden="true"
      style={{
        width: `${m.size}px`,
        height: `${m.size}px`,
        borderRadius: `${m.radius}px`,
        background: icon.color,
        color: letterColour(icon.color),
        fontSize: `${m.fontSize}px`,
      }}
    >
      {icon.letter}
    </span>
  );
}
