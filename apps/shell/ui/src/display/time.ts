// Times as the screens show them. Days are calendar days in local time, as the agent
// counts them for the trend, so a daylight-saving change never moves a day boundary.

export type Now = () => number; // ms since the epoch

const defaultNow: Now = () => Date.now();

// "Just now", "5m", "3h", "2d" for a Unix time in seconds; empty when absent.
export function relativeAge(t: number | null | undefined, now: Now = defaultNow): string {
  if (!t) return '';
  const s = Math.max(0, Math.floor(now() / 1000 - t));
  if (s < 60) return 'Just now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

export function clockTime(t: number | null | undefined): string {
  if (!t) return '';
  return new Date(t * 1000).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

function localMidnight(ms: number, daysBack = 0): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - daysBack).getTime();
}

export function dayGroup(t: number | null | undefined, now: Now = defaultNow): string {
  if (!t) return 'Earlier';
  const ms = t * 1000;
  const n = now();
  if (ms >= localMidnight(n)) return 'Today';
  if (ms >= localMidnight(n, 1)) return 'Yesterday';
  return new Date(ms).toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
}

// Short weekday names for n days, oldest first, today last.
export function trendDayLabels(n: number, now: Now = defaultNow): string[] {
  const labels: string[] = [];
  for (let i = 0; i < n; i++) {
    labels.push(new Date(localMidnight(now(), n - 1 - i)).toLocaleDateString(undefined, { weekday: 'short' }));
  }
  return labels;
}

export function usageAge(asOf: string | null | undefined, now: Now = defaultNow): string {
  if (!asOf) return 'The engine sent no timestamp, so this figure\'s age is unknown.';
  const ms = Date.parse(asOf);
  if (Number.isNaN(ms)) return 'The engine\'s timestamp could not be read, so this figure\'s age is unknown.';
  const d = new Date(ms);
  const today = new Date(now());
  if (d.getFullYear() !== today.getFullYear() || d.getMonth() !== today.getMonth()) {
    return `As of ${d.toLocaleDateString()}, before this month's allowance reset — your current usage is likely lower.`;
  }
  const age = relativeAge(ms / 1000, now);
  return age === 'Just now' ? 'As of just now.' : `As of ${age} ago.`;
}

export function lastSeen(at: string | null | undefined, now: Now = defaultNow): string {
  if (at == null) return 'never';
  const ms = Date.parse(at);
  if (Number.isNaN(ms)) return 'unknown';
  const n = Math.floor((now() - ms) / 60000);
  if (n < 2) return 'just now';
  if (n < 60) return `${n} min ago`;
  const h = Math.floor(n / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}
