import type { ComponentChildren } from 'preact';
import { AppMark } from './mark';

// A screen's header: the product mark, the screen title and an optional sub line.
export function ScreenHeader({ title, sub }: { title: ComponentChildren; sub?: ComponentChildren }) {
  return (
    <header class="kt-header">
      <AppMark />
      <div>
        <h1 class="kt-header-title" data-screen-title tabIndex={-1}>
          {title}
        </h1>
        {sub != null && <div class="kt-header-sub">{sub}</div>}
      </div>
    </header>
  );
}
