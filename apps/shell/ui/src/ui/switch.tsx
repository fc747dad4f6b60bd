import { Icon } from './icon';

export interface SwitchProps {
  on: boolean;
  locked?: boolean;
  label: string;
  onChange?: (next: boolean) => void;
}

export function Switch({ on, locked, label, onChange }: SwitchProps) {
  const cls = ['kt-switch', on && 'is-on', locked && 'is-locked'].filter(Boolean).join(' ');
  return (
    <button
      type="button"
      class={cls}
      role="switch"
      aria-checked={on ? 'true' : 'false'}
      aria-label={label}
      disabled={locked}
      onClick={() => !locked && onChange?.(!on)}
    >
      <span class="kt-switch-knob">{locked && <Icon name="lock" size={9} stroke={2.4} />}</span>
    </button>
  );
}
