// The masked runs of a preview in one left-to-right pass. The detail pane redraws them on
// every poll, and previews can be long: a backtracking pattern for the bracketed form
// tries every "[" against the rest of the text (seconds on 50,000 of them). Here each
// position is looked at a bounded number of times: the next "]" and the next "redacted"
// are found by searches that only move forward.

export interface TextRun {
  text: string;
  masked: boolean;
}

// Two or more bullets followed by any mix of bullets, white space, dots and dashes.
const BULLETS = /••[•\s.\-]*/y;
const REDACTED = /redacted/gi;

export function scanMaskRuns(text: string): TextRun[] {
  const runs: TextRun[] = [];
  let plainFrom = 0;
  // The next "]" at or after a position, and the next "redacted" starting at or after
  // one; both are searched again only once the scan has passed them.
  let close = -2;
  let word = -2;
  const mark = (start: number, end: number) => {
    if (start > plainFrom) runs.push({ text: text.slice(plainFrom, start), masked: false });
    runs.push({ text: text.slice(start, end), masked: true });
    plainFrom = end;
  };
  let i = 0;
  while (i < text.length) {
    const c = text.charCodeAt(i);
    if (c === 0x2022) {
      BULLETS.lastIndex = i;
      if (BULLETS.test(text)) {
        const end = BULLETS.lastIndex;
        mark(i, end);
        i = end;
        continue;
      }
    } else if (c === 0x5b /* [ */) {
      if (close !== -1 && close <= i) close = text.indexOf(']', i + 1);
      if (close === -1) break; // no "]" ahead: no bracketed run can end, and no bullet run was missed below
      if (word !== -1 && word <= i) {
        REDACTED.lastIndex = i + 1;
        const m = REDACTED.exec(text);
        word = m ? m.index : -1;
      }
      if (word !== -1 && word + 8 <= close) {
        mark(i, close + 1);
        i = close + 1;
        continue;
      }
    }
    i++;
  }
  if (i < text.length) {
    // Stopped at a "[" with no "]" after it: only bullet runs can still match.
    for (BULLETS.lastIndex = 0; i < text.length; ) {
      const at = text.indexOf('••', i);
      if (at === -1) break;
      BULLETS.lastIndex = at;
      BULLETS.test(text);
      mark(at, BULLETS.lastIndex);
      i = BULLETS.lastIndex;
    }
  }
  if (plainFrom < text.length) runs.push({ text: text.slice(plainFrom), masked: false });
  return runs;
}
