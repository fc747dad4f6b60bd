import type { ComponentChildren } from 'preact';

export type PillTone = 'accent' | 'success' | 'warning' | 'danger' | 'neutral';

// `dir` "auto" for a pill that shows outside text (a finding, a label set at rollout).
export function Pill({
  tone = 'neutral',
  dot,
  dir,
  children,
}: {
  tone?: PillTone;
  dot?: boolean;
  dir?: 'auto';
  children: ComponentChildren;
}) {
  return (
    <span class={tone === 'neutral' ? 'kt-pill' : `kt-pill is-${tone}`} dir={dir}>
      {dot && <span class="kt-dot" />}
      {children}
    </span>
  );
}
