// The AI-tool badges: the vendor catalogue the agent compiles in is also read here
// when the page is built, so both sides name and colour the same tools.
import catalogue from '../../../../../libs/detect/vendors.json';

export interface BadgeStyle {
  color: string;
  letter: string;
}

interface CatalogueVendor {
  label: string;
  icon?: { color?: string; letter?: string } | null;
}

export const UNKNOWN_BADGE: BadgeStyle = { color: '#4A5060', letter: '?' };

export function buildAimap(vendors: CatalogueVendor[]): Record<string, BadgeStyle> {
  const map: Record<string, BadgeStyle> = {};
  for (const v of vendors) {
    if (!v.icon || !v.icon.color || !v.icon.letter) continue;
    if (!(v.label in map)) map[v.label] = { color: v.icon.color, letter: v.icon.letter };
  }
  map.unknown = UNKNOWN_BADGE;
  return map;
}

export const AIMAP: Record<string, BadgeStyle> = buildAimap((catalogue as { vendors: CatalogueVendor[] }).vendors);

export function badgeFor(label: string | null | undefined): BadgeStyle {
  if (!label || !Object.prototype.hasOwnProperty.call(AIMAP, label)) return UNKNOWN_BADGE;
  return AIMAP[label];
}

// Black or white letter on a badge colour: white when it contrasts at least as well as
// black. Gradients and anything but "#rrggbb" get black.
export function letterColour(colour: string): '#000' | '#fff' {
  const c = colour.trim();
  const m = /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/.exec(c);
  if (!m) return '#000';
  const lin = (hex: string) => {
    const v = parseInt(hex, 16) / 255;
    return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
  };
  const l = 0.2126 * lin(m[1]) + 0.7152 * lin(m[2]) + 0.0722 * lin(m[3]);
  return 1.05 / (l + 0.05) >= (l + 0.05) / 0.05 ? '#fff' : '#000';
}
