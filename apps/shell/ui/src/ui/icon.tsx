// The icon set: each drawn in a 24 × 24 box in the current text colour. Outline icons
// have their own stroke width unless the caller gives one; filled icons have none.
import type { JSX } from 'preact';

export type IconName =
  | 'shield' | 'shieldFilled' | 'check' | 'checkCircle' | 'x' | 'alert' | 'info' | 'lock' | 'eye' | 'eyeOff'
  | 'globe' | 'monitor' | 'pause' | 'cog' | 'question' | 'spark' | 'search' | 'list' | 'ban';

const SHIELD = 'M12 2.5 4.5 5.5v6c0 4.6 3.2 8.6 7.5 10 4.3-1.4 7.5-5.4 7.5-10v-6L12 2.5Z';

const ICONS: Record<IconName, { stroke?: number; draw: () => JSX.Element }> = {
  shield: { stroke: 2, draw: () => <path d={SHIELD} /> },
  shieldFilled: { draw: () => <path d={SHIELD} /> },
  check: { stroke: 2.6, draw: () => <path d="M5 12.5 10 17.5 19 7" /> },
  checkCircle: {
    draw: () => (
      <path
        fill-rule="evenodd"
        d="M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20Zm4.7 7.3a1 1 0 0 0-1.4-1.4L10.5 12.7l-1.8-1.8a1 1 0 0 0-1.4 1.4l2.5 2.5a1 1 0 0 0 1.4 0l5.5-5.5Z"
      />
    ),
  },
  x: { stroke: 2.6, draw: () => <path d="M6 6l12 12M18 6 6 18" /> },
  alert: {
    stroke: 2,
    draw: () => (
      <>
        <path d="M10.3 3.9 2.4 17.6A2 2 0 0 0 4.1 20.6h15.8a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0Z" />
        <path d="M12 9.5v4.5M12 17.2v.1" />
      </>
    ),
  },
  info: {
    stroke: 2,
    draw: () => (
      <>
        <circle cx="12" cy="12" r="9.5" />
        <path d="M12 11v5.5M12 7.8v.1" />
      </>
    ),
  },
  lock: {
    stroke: 2,
    draw: () => (
      <>
        <rect x="5" y="10.5" width="14" height="10" rx="2" />
        <path d="M8 10.5V7.5a4 4 0 0 1 8 0v3" />
      </>
    ),
  },
  eye: {
    stroke: 2,
    draw: () => (
      <>
        <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z" />
        <circle cx="12" cy="12" r="3" />
      </>
    ),
  },
  eyeOff: {
    stroke: 2,
    draw: () => (
      <>
        <path d="M9.9 5.2A10 10 0 0 1 12 5c6.4 0 10 7 10 7a17.6 17.6 0 0 1-2.9 3.9M6.6 6.6A17.3 17.3 0 0 0 2 12s3.6 7 10 7a9.7 9.7 0 0 0 5.4-1.6" />
        <path d="M9.9 9.9a3 3 0 0 0 4.2 4.2M3 3l18 18" />
      </>
    ),
  },
  globe: {
    stroke: 2,
    draw: () => (
      <>
        <circle cx="12" cy="12" r="9.5" />
        <path d="M2.5 12h19M12 2.5c2.5 2.7 3.8 5.9 3.8 9.5s-1.3 6.8-3.8 9.5c-2.5-2.7-3.8-5.9-3.8-9.5S9.5 5.2 12 2.5Z" />
      </>
    ),
  },
  monitor: {
    stroke: 2,
    draw: () => (
      <>
        <rect x="2.5" y="3.5" width="19" height="13" rx="2" />
        <path d="M8 21h8M12 16.5V21" />
      </>
    ),
  },
  pause: {
    draw: () => (
      <>
        <rect x="6" y="4.5" width="4" height="15" rx="1" />
        <rect x="14" y="4.5" width="4" height="15" rx="1" />
      </>
    ),
  },
  cog: {
    stroke: 2,
    draw: () => (
      <>
        <circle cx="12" cy="12" r="3" />
        <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z" />
      </>
    ),
  },
  question: {
    stroke: 2,
    draw: () => (
      <>
        <circle cx="12" cy="12" r="9.5" />
        <path d="M9.2 9.2a2.9 2.9 0 0 1 5.6 1c0 1.9-2.8 2.7-2.8 2.7M12 17v.1" />
      </>
    ),
  },
  spark: { draw: () => <path d="M12 1.5c.6 5.3 3.9 8.9 10.5 10.5-6.6 1.6-9.9 5.2-10.5 10.5C11.4 17.2 8.1 13.6 1.5 12 8.1 10.4 11.4 6.8 12 1.5Z" /> },
  search: {
    stroke: 2,
    draw: () => (
      <>
        <circle cx="10.5" cy="10.5" r="6.5" />
        <path d="m15.5 15.5 5 5" />
      </>
    ),
  },
  list: {
    stroke: 2,
    draw: () => <path d="M9 6h11M9 12h11M9 18h11M4.5 6h.01M4.5 12h.01M4.5 18h.01" />,
  },
  ban: {
    stroke: 2,
    draw: () => (
      <>
        <circle cx="12" cy="12" r="9.5" />
        <path d="m5.3 5.3 13.4 13.4" />
      </>
    ),
  },
};

export interface IconProps {
  name: IconName | string;
  size?: number;
  stroke?: number;
  class?: string;
}

export function Icon({ name, size = 16, stroke, class: cls }: IconProps) {
  const def = ICONS[(Object.prototype.hasOwnProperty.call(ICONS, name) ? name : 'info') as IconName];
  const outline = def.stroke !== undefined;
  return (
    <svg
      class={cls ? `kt-icon ${cls}` : 'kt-icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      aria-hidden="true"
      fill={outline ? 'none' : 'currentColor'}
      stroke={outline ? 'currentColor' : 'none'}
      stroke-width={outline ? stroke ?? def.stroke : undefined}
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      {def.draw()}
    </svg>
  );
}
