import type { ComponentChildren } from 'preact';
import type { Tone } from '../display';
import { AiBadge } from './badge';
import { clickable } from './clickable';
import { MaskedText } from './masked-text';

export interface RowProps {
  icon?: ComponentChildren;
  iconTone?: 'accent';
  title: ComponentChildren;
  sub?: ComponentChildren;
  trail?: ComponentChildren;
  onClick?: () => void;
  label?: string;
}

// Titles and subs may be outside text (device, account and tool names, setting values):
// each runs in its own direction.
export function Row({ icon, iconTone, title, sub, trail, onClick, label }: RowProps) {
  const tap = onClick ? clickable(onClick, label) : {};
  return (
    <div class={onClick ? 'kt-row is-tap' : 'kt-row'} {...tap}>
      {icon != null && <div class={iconTone ? `kt-row-icon is-${iconTone}` : 'kt-row-icon'}>{icon}</div>}
      <div class="kt-row-meta">
        <div class="kt-row-title" dir="auto">
          {title}
        </div>
        {sub != null && (
          <div class="kt-row-sub" dir="auto">
            {sub}
          </div>
        )}
      </div>
      {trail != null && <div class="kt-row-trail">{trail}</div>}
    </div>
  );
}

export interface ActRowProps {
  tone: Tone;
  app?: string | null;
  title: string;
  sub: string;
  time: string;
  selected?: boolean;
  onClick?: () => void;
  // An option of a listbox (Activity): "aria-selected" in place of "aria-current".
  option?: boolean;
}

// One event in a list: the tool's badge with the decision's tone, two lines, the time.
// Both lines hold outside text (previews, hosts) and run in its own direction.
export function ActRow({ tone, app, title, sub, time, selected, onClick, option }: ActRowProps) {
  const cls = ['kt-act-row', onClick && 'is-tap', selected && 'is-selected'].filter(Boolean).join(' ');
  const tap = onClick ? clickable(onClick) : {};
  return (
    <div
      class={cls}
      {...tap}
      role={option ? 'option' : onClick ? 'button' : undefined}
      aria-selected={option ? (selected ? 'true' : 'false') : undefined}
      aria-current={!option && selected ? 'true' : undefined}
    >
      <div class={`kt-act-row-dot is-${tone}`}>
        <AiBadge app={app} size={22} />
      </div>
      <div class="kt-act-body">
        <div class="kt-act-title" dir="auto">
          {title}
        </div>
        <div class="kt-act-sub" dir="auto">
          <MaskedText text={sub} />
        </div>
      </div>
      <div class="kt-act-time">{time}</div>
    </div>
  );
}
