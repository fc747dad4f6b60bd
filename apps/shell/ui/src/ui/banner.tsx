// Full-width strips above the screens.
import type { ComponentChildren } from 'preact';
import { Icon } from './icon';
import { Spinner } from './spinner';

export function UpdateBanner({ kind, children, action }: { kind?: 'critical' | 'action'; children: ComponentChildren; action?: ComponentChildren }) {
  return (
    <div class={kind ? `kt-update-banner is-${kind}` : 'kt-update-banner'} role={kind === 'critical' ? 'alert' : undefined}>
      <Icon name="alert" size={13} />
      <div class="kt-banner-text">{children}</div>
      {action}
    </div>
  );
}

export function ReconnectBanner() {
  return (
    <div class="kt-reconnect" role="status">
      <Spinner size={11} />
      Reconnecting to the agent…
    </div>
  );
}

// An action's error; a click anywhere on it dismisses it.
export function ErrorBanner({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div class="kt-error-banner" role="alert" onClick={onDismiss}>
      <Icon name="x" size={12} stroke={3} />
      <span class="kt-banner-text">{text}</span>
    </div>
  );
}
