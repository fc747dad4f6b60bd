import { describe, expect, it } from 'vitest';
import { scanMaskRuns } from './mask-scan';

// The pattern the runs are defined by, as a reference for short texts (it backtracks
// on long ones, which is why the screen does not use it).
function reference(text: string) {
  const runs: { text: string; masked: boolean }[] = [];
  let at = 0;
  for (const m of text.matchAll(/•{2,}[•\s.\-]*|\[[^\]]*redacted[^\]]*\]/gi)) {
    const start = m.index ?? 0;
    if (start > at) runs.push({ text: text.slice(at, start), masked: false });
    runs.push({ text: m[0], masked: true });
    at = start + m[0].length;
  }
  if (at < text.length) runs.push({ text: text.slice(at), masked: false });
  return runs;
}

describe('scanMaskRuns', () => {
  it.each([
    [
      'key=•••• ••••.x [REDACTED token]',
      [
        ['key=', false],
        ['•••• ••••.', true],
        ['x ', false],
        ['[REDACTED token]', true],
      ],
    ],
    ['', []],
    ['plain text', [['plain text', false]]],
    ['a • b', [['a • b', false]]],
    ['[note] [x redacted]', [['[note] ', false], ['[x redacted]', true]]],
    ['[[redacted]', [['[[redacted]', true]]],
    ['[redacted', [['[redacted', false]]],
    ['[red] acted]', [['[red] acted]', false]]],
    ['[Redacted]••\t- end', [['[Redacted]', true], ['••\t- ', true], ['end', false]]],
    ['[ •• ] x', [['[ ', false], ['•• ', true], ['] x', false]]],
    ['[ no close ••-', [['[ no close ', false], ['••-', true]]],
  ])('%j', (text, runs) => {
    expect(scanMaskRuns(text)).toEqual(runs.map(([t, masked]) => ({ text: t, masked })));
  });

  it('agrees with the pattern on random texts', () => {
    const pieces = ['•', '•', ' ', '.', '-', '[', ']', 'x', 'redacted', 'REDACTED', 'reda', 'cted', '\n', 'é'];
    let seed = 12345;
    const rand = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let round = 0; round < 3000; round++) {
      let text = '';
      const len = rand(14);
      for (let k = 0; k < len; k++) text += pieces[rand(pieces.length)];
      expect(scanMaskRuns(text), JSON.stringify(text)).toEqual(reference(text));
    }
  });

  it('scans a long text of opening brackets in one pass', () => {
    const text = '['.repeat(200_000) + 'redacted';
    const runs = scanMaskRuns(text);
    expect(runs).toEqual([{ text, masked: false }]);
    const closed = '['.repeat(200_000) + 'x]' + '[redacted]';
    expect(scanMaskRuns(closed).map((r) => r.masked)).toEqual([false, true]);
  });
});
