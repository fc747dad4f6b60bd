import type { ComponentChildren } from 'preact';
import { Icon, type IconName } from './icon';

export type HeroTone = 'success' | 'warning' | 'danger' | 'info' | 'neutral';

export interface HeroProps {
  icon: IconName;
  tone?: HeroTone;
  title: ComponentChildren;
  sub?: ComponentChildren;
  trail?: ComponentChildren;
  stroke?: number;
}

export function Hero({ icon, tone = 'success', title, sub, trail, stroke }: HeroProps) {
  return (
    <div class="kt-hero">
      <div class={tone === 'success' ? 'kt-hero-icon' : `kt-hero-icon is-${tone}`}>
        <Icon name={icon} size={18} stroke={stroke} />
      </div>
      <div class="kt-hero-text">
        {/* An event's title may be a threat name from outside. */}
        <h1 class="kt-hero-title" data-screen-title tabIndex={-1} dir="auto">
          {title}
        </h1>
        {sub != null && <div class="kt-hero-sub">{sub}</div>}
      </div>
      {trail}
    </div>
  );
}
