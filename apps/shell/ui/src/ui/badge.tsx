// The AI-tool badge: the tool's letter on its colour, the fallback for anything the
// catalogue does not list. Size and colour are computed, so they go in the style.
import { badgeFor, letterColour } from '../display';

export function AiBadge({ app, size = 22 }: { app?: string | null; size?: number }) {
  const b = badgeFor(app);
  const style = {
    width: `${size}px`,
    height: `${size}px`,
    borderRadius: `${Math.round(0.27 * size)}px`,
    fontSize: `${Math.max(9, Math.round(0.5 * size))}px`,
    background: b.color,
    color: letterColour(b.color),
  };
  return (
    <span class="kt-ai" style={style} aria-hidden="true" data-app={app || 'unknown'}>
      {b.letter}
    </span>
  );
}
