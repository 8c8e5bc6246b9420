import type { ComponentChildren, JSX } from 'preact';

interface SectionProps {
  title?: string;
  right?: ComponentChildren;
  children?: ComponentChildren;
}

export function Section({ title, right, children }: SectionProps) {
  return (
    <section class="qv-section">
      {(title || right) && (
        <div class="qv-section-head">
          {title && <h2 class="qv-section-title">{title}</h2>}
          {right}
        </div>
      )}
      {children}
    </section>
  );
}

export function SectionBody({ children, id, role }: { children: ComponentChildren; id?: string; role?: JSX.AriaRole }) {
  return (
    <p class="qv-section-body" id={id} role={role}>
      {children}
    </p>
  );
}
