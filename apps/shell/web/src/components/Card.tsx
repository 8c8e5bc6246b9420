import type { ComponentChildren } from 'preact';

interface CardProps {
  title: string;
  note?: ComponentChildren;
  children: ComponentChildren;
}

export function Card({ title, note, children }: CardProps) {
  return (
    <section class="qv-card">
      <div class="qv-card-head">
        <h2 class="qv-card-title">{title}</h2>
        {note !== undefined && <div class="qv-card-note">{note}</div>}
      </div>
      {children}
    </section>
  );
}
