import type { ComponentChildren } from 'preact';

export function Footer({ split, children }: { split?: boolean; children: ComponentChildren }) {
  return <footer class={split ? 'kt-footer is-split' : 'kt-footer'}>{children}</footer>;
}
