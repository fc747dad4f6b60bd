import type { ComponentChildren } from 'preact';

export function Card({ class: cls, title, head, children }: { class?: string; title: string; head?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section class={cls ? `kt-card ${cls}` : 'kt-card'} aria-label={title}>
      <div class="kt-card-head">
        <h2 class="kt-card-title">{title}</h2>
        {head}
      </div>
      {children}
    </section>
  );
}

export function Section({ title, children }: { title?: string; children: ComponentChildren }) {
  return (
    <section class="kt-section">
      {title && <h2 class="kt-section-title">{title}</h2>}
      <div class="kt-section-body">{children}</div>
    </section>
  );
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <div class="kt-empty">{children}</div>;
}
