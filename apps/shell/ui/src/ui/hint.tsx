import type { ComponentChildren } from 'preact';
import { Icon } from './icon';

export function Hint({ children, trail }: { children: ComponentChildren; trail?: ComponentChildren }) {
  return (
    <div class="kt-hint" role="note">
      <Icon name="info" size={13} />
      <div class="kt-hint-body">{children}</div>
      {trail}
    </div>
  );
}
