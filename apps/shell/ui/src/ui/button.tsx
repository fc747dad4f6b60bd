import type { ComponentChildren } from 'preact';
import { Spinner } from './spinner';

export interface ButtonProps {
  variant?: 'primary' | 'secondary' | 'ghost' | 'danger';
  size?: 'lg' | 'sm';
  block?: boolean;
  disabled?: boolean;
  busy?: boolean; // holds a spinner
  label?: string; // aria-label
  onClick?: () => void;
  children: ComponentChildren;
}

export function Button({ variant, size, block, disabled, busy, label, onClick, children }: ButtonProps) {
  const cls = ['kt-btn', variant && `is-${variant}`, size && `is-${size}`, block && 'is-block'].filter(Boolean).join(' ');
  return (
    <button type="button" class={cls} disabled={disabled} aria-label={label} onClick={() => onClick?.()}>
      {busy && <Spinner />}
      {children}
    </button>
  );
}

export function IconButton({ label, onClick, children }: { label: string; onClick: () => void; children: ComponentChildren }) {
  return (
    <button type="button" class="kt-icon-btn" aria-label={label} onClick={onClick}>
      {children}
    </button>
  );
}
