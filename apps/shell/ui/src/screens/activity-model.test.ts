import { describe, expect, it } from 'vitest';
import { type ListRow, neighbour, pills, shownRows, withDayHeaders } from './activity-model';

const row = (id: number, tone: ListRow['tone'], title = `Sent to ChatGPT`, tool = 'ChatGPT', ts = 1000): ListRow => ({
  id,
  ts,
  tone,
  title,
  sub: 'hello',
  tool,
});

describe('pills', () => {
  it('counts every row whatever the search, and shows Held only when needed', () => {
    const rows = [row(1, 'allowed'), row(2, 'allowed'), row(3, 'allowed'), row(4, 'warned')];
    expect(pills(rows, 'all').map((p) => `${p.label} · ${p.count}`)).toEqual([
      'All · 4',
      'Allowed · 3',
      'Redacted · 1',
      'Blocked · 0',
    ]);
    expect(pills([...rows, row(5, 'held')], 'all').at(-1)).toMatchObject({ label: 'Held', count: 1 });
  });

  it('keeps the Held pill while it is the filter, even with no held row left', () => {
    expect(pills([row(1, 'allowed')], 'held').at(-1)).toMatchObject({ filter: 'held', count: 0 });
  });
});

describe('shownRows', () => {
  const rows = [
    row(1, 'allowed', 'Sent to ChatGPT'),
    row(2, 'blocked', 'Api key blocked', 'Claude'),
    row(3, 'allowed', 'Sent to a.example', 'unknown'),
  ];
  it.each([
    ['all', '', [1, 2, 3]],
    ['blocked', '', [2]],
    ['held', '', []],
    ['all', '  CHATGPT ', [1]],
    ['all', 'unknown', [3]],
    ['allowed', 'claude', []],
    ['all', 'hello claude', [2]],
  ] as const)('filter %s, search %j', (filter, search, ids) => {
    expect(shownRows(rows, filter, search).map((r) => r.id)).toEqual(ids);
  });
});

describe('withDayHeaders', () => {
  it('repeats a header only when the day changes between shown rows', () => {
    const day = (ts: number | null) => (ts === null ? 'Earlier' : ts >= 100 ? 'Today' : 'Yesterday');
    const rows = [row(1, 'allowed', 'a', 'x', 150), row(2, 'allowed', 'b', 'x', 120), row(3, 'allowed', 'c', 'x', 50)];
    expect(withDayHeaders(rows, day).map((i) => (i.kind === 'day' ? i.label : i.row.id))).toEqual([
      'Today',
      1,
      2,
      'Yesterday',
      3,
    ]);
    expect(withDayHeaders([], day)).toEqual([]);
  });
});

describe('neighbour', () => {
  const rows = [row(10, 'allowed'), row(11, 'allowed'), row(12, 'allowed')];
  it.each([
    [null, 1, 10],
    [null, -1, 10],
    [99, 1, 10],
    [10, -1, 10],
    [10, 1, 11],
    [12, 1, 12],
    [12, -1, 11],
  ] as const)('selected %s step %d opens %d', (selected, step, id) => {
    expect(neighbour(rows, selected, step)).toBe(id);
  });
  it('opens nothing when no row is shown', () => {
    expect(neighbour([], null, 1)).toBeNull();
  });
});
