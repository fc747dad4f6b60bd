// The word for the machine in every text that names it. The shell runs on desktop
// PCs; the user agent decides so that a port to another desktop changes one place.
export function platformWord(userAgent: string = globalThis.navigator?.userAgent ?? ''): string {
  if (/Macintosh|Mac OS X/.test(userAgent)) return 'Mac';
  return 'PC';
}

export const MACHINE = platformWord();

// A text with its first character in upper case.
export function capitalise(text: string): string {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

// "1 event" / "3 events".
export function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

// Numbers with the user's locale's digit grouping.
export function grouped(n: number): string {
  return n.toLocaleString();
}
