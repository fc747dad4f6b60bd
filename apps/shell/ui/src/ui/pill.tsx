import type { ComponentChildren } from 'preact';

export type PillTone = 'accent' | 'success' | 'warning' | 'danger' | 'neutral';

export function Pill({ tone = 'neutral', dot, children }: { tone?: PillTone; dot?: boolean; children: ComponentChildren }) {
  return (
    <span class={tone === 'neutral' ? 'kt-pill' : `kt-pill is-${tone}`}>
      {dot && <span class="kt-dot" />}
      {children}
    </span>
  );
}
