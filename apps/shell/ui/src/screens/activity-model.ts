// The Activity list's own logic, free of drawing: the filter pills and their counts, the
// rows a filter and a search leave, the day headers between them, and the neighbour the
// arrow keys open.

import type { Tone } from '../display';

export type Filter = 'all' | Tone;

export interface ListRow {
  id: number;
  ts: number | null;
  tone: Tone;
  title: string;
  sub: string;
  tool: string; // the tool label, "unknown" without an app
}

export interface PillSpec {
  filter: Filter;
  label: string;
  tone: 'accent' | 'success' | 'warning' | 'danger' | 'neutral';
  count: number;
}

const PILLS: Omit<PillSpec, 'count'>[] = [
  { filter: 'all', label: 'All', tone: 'accent' },
  { filter: 'allowed', label: 'Allowed', tone: 'success' },
  { filter: 'warned', label: 'Redacted', tone: 'warning' },
  { filter: 'blocked', label: 'Blocked', tone: 'danger' },
  { filter: 'held', label: 'Held', tone: 'neutral' },
];

// The pills with their counts over every row, whatever the search. Held shows while a row
// is held, and also while it is the filter: held events that dropped out of the newest
// would otherwise leave a filter no pill shows as pressed.
export function pills(rows: ListRow[], filter: Filter): PillSpec[] {
  const count = (f: Filter) => (f === 'all' ? rows.length : rows.filter((r) => r.tone === f).length);
  return PILLS.map((p) => ({ ...p, count: count(p.filter) })).filter(
    (p) => p.filter !== 'held' || p.count > 0 || filter === 'held',
  );
}

export function shownRows(rows: ListRow[], filter: Filter, search: string): ListRow[] {
  const needle = search.trim().toLowerCase();
  return rows.filter(
    (r) =>
      (filter === 'all' || r.tone === filter) &&
      (needle === '' || `${r.title} ${r.sub} ${r.tool}`.toLowerCase().includes(needle)),
  );
}

// A day header names the row it stands before, which keys it uniquely.
export type ListItem = { kind: 'day'; label: string; before: number } | { kind: 'row'; row: ListRow };

// A day header before the first shown row and wherever the day group changes.
export function withDayHeaders(rows: ListRow[], dayGroup: (ts: number | null) => string): ListItem[] {
  const items: ListItem[] = [];
  let last: string | null = null;
  for (const row of rows) {
    const day = dayGroup(row.ts);
    if (day !== last) items.push({ kind: 'day', label: day, before: row.id });
    last = day;
    items.push({ kind: 'row', row });
  }
  return items;
}

// The event Up (-1) or Down (+1) opens: the first shown row when the selected one is not
// shown, else its neighbour, kept within the list. None when nothing is shown.
export function neighbour(rows: ListRow[], selected: number | null, step: -1 | 1): number | null {
  if (rows.length === 0) return null;
  const i = selected === null ? -1 : rows.findIndex((r) => r.id === selected);
  if (i < 0) return rows[0].id;
  return rows[Math.min(rows.length - 1, Math.max(0, i + step))].id;
}
