import { describe, expect, it } from 'vitest';
import catalogue from '../../../../../libs/detect/vendors.json';
import {
  AIMAP,
  badgeFor,
  dayGroup,
  eventDetailTexts,
  eventReference,
  eventSummary,
  lastSeen,
  letterColour,
  maskRuns,
  platformWord,
  relativeAge,
  trendDayLabels,
  unscannedLabel,
  unscannedSentence,
  usageAge,
} from '.';
import { event } from '../testing/fixtures';

describe('badges', () => {
  it('map every catalogue vendor with an icon, and nothing else but the fallback', () => {
    const withIcon = catalogue.vendors.filter((v: { icon?: unknown }) => v.icon);
    for (const v of withIcon) expect(AIMAP[v.label]).toEqual(v.icon);
    expect(Object.keys(AIMAP).sort()).toEqual([...new Set(withIcon.map((v) => v.label)), 'unknown'].sort());
    expect(badgeFor('Nope')).toEqual({ color: '#4A5060', letter: '?' });
    expect(badgeFor(undefined)).toBe(badgeFor('unknown'));
    expect(badgeFor('constructor')).toEqual({ color: '#4A5060', letter: '?' });
  });

  it.each([
    ['#39594D', '#fff'], ['#0D0D0D', '#fff'], ['#0066FF', '#fff'], ['#5D4DF0', '#fff'], ['#4A5060', '#fff'],
    ['#10A37F', '#000'], ['#0078D4', '#000'], ['#FFB000', '#000'], [' #10a37f ', '#000'],
    ['linear-gradient(135deg,#4796E5,#9B72CB,#D96570)', '#000'], ['#fff', '#000'], ['red', '#000'],
  ])('letter on %s is %s', (colour, letter) => {
    expect(letterColour(colour)).toBe(letter);
  });

  it('Gemini gets a black G, Cohere a white C', () => {
    expect(letterColour(badgeFor('Gemini').color)).toBe('#000');
    expect(badgeFor('Cohere')).toEqual({ color: '#39594D', letter: 'C' });
  });
});

describe('platform word', () => {
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'PC'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'PC'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'Mac'],
  ])('%s names the machine %s', (ua, word) => expect(platformWord(ua)).toBe(word));
});

describe('event detail texts', () => {
  // The detail names what the list names; a threat, when there is one, stands as it is.
  it.each([
    [{ decision: 'block', findings: ['api key', 'email'] }, 'block', 'Api key + email', 'Stopped before it left your PC',
      'Remove or rotate api key + email from your message, then send again.'],
    [{ decision: 'block', findings: ['api key'], threat: 'AWS key' }, 'block', 'AWS key', 'Stopped before it left your PC',
      'Remove or rotate AWS key from your message, then send again.'],
    [{ decision: 'block' }, 'block', 'Sensitive data', 'Stopped before it left your PC',
      'Remove or rotate sensitive data from your message, then send again.'],
    [{ decision: 'redact', findings: ['email'] }, 'redact', 'Email', 'Sensitive values masked before sending',
      'Sensitive values were masked on this PC before the prompt was sent.'],
    [{ decision: 'redact', threat: 'credential' }, 'redact', 'credential', 'Sensitive values masked before sending',
      'Sensitive values were masked on this PC before the prompt was sent.'],
    [{ decision: 'redact' }, 'redact', 'Sensitive data', 'Sensitive values masked before sending',
      'Sensitive values were masked on this PC before the prompt was sent.'],
    [{ decision: 'allow' }, 'other', 'Matched your data policy', 'Sent — matched your data policy',
      'Only masked previews are stored on-device — nothing raw ever leaves your PC.'],
    [{ decision: 'allow', threat: 'prompt injection' }, 'other', 'prompt injection', 'Sent — matched your data policy',
      'Only masked previews are stored on-device — nothing raw ever leaves your PC.'],
    [{ decision: 'weird' }, 'other', 'Sensitive data', 'Sent — matched your data policy',
      'Only masked previews are stored on-device — nothing raw ever leaves your PC.'],
    [{ decision: 'block', findings: ['api key'], unscanned: ['policy_denied'] }, 'block', 'Not scanned',
      'The prompt was sent without being scanned', 'Remove or rotate api key from your message, then send again.'],
    [{ decision: 'redact', findings: ['email'], unscanned: ['too_large', 'encrypted'] }, 'redact', 'Email',
      'Decided on what could be read — 2 items could not be', 'Sensitive values were masked on this PC before the prompt was sent.'],
  ])('%o', (over, kind, title, sub, advice) => {
    expect(eventDetailTexts(event({ findings: [], threat: '', ...over }), 'PC')).toEqual({ kind, title, sub, advice });
  });

  it('never names the decision as what was caught', () => {
    for (const decision of ['block', 'redact', 'weird']) {
      const e = event({ decision, findings: [], threat: '' });
      const t = eventDetailTexts(e, 'PC');
      expect(t.title).not.toMatch(/^(Blocked|Redacted|Flagged|weird)$/);
      expect(eventSummary(e).title.toLowerCase().startsWith(t.title.toLowerCase())).toBe(true);
    }
  });
});

describe('event summary', () => {
  it.each([
    [{ decision: 'hold', app: '', host: 'x.ai' }, 'Not sent to x.ai', 'Held · Kestrelon Engine could not be reached'],
    [{ decision: 'allow', app: '', host: '', preview: '' }, 'Sent to AI', ''],
    [{ decision: 'allow', preview: '', host: 'chatgpt.com' }, 'Sent to ChatGPT', 'chatgpt.com'],
    [{ decision: 'redact', findings: [], threat: 'credential', preview: '' }, 'Credential redacted', 'To ChatGPT'],
    [{ decision: 'block', findings: ['api key', 'email'], preview: 'k=••••' }, 'Api key + email blocked', 'To ChatGPT · k=••••'],
    [{ decision: 'block', findings: [], threat: '' , preview: ''}, 'Sensitive data blocked', 'To ChatGPT'],
    [{ decision: 'redact', findings: [], threat: '', preview: '' }, 'Sensitive data redacted', 'To ChatGPT'],
    [{ decision: 'weird', findings: [], threat: '', preview: '' }, 'Sensitive data flagged', 'To ChatGPT'],
    [{ decision: 'weird', findings: ['email'], threat: '', preview: '' }, 'Email flagged', 'To ChatGPT'],
    [{ decision: 'allow', unscanned: ['engine_timeout: 30s'], preview: 'hi' }, 'Sent to ChatGPT', 'Not scanned · the scanner did not answer in time · hi'],
    [{ decision: 'allow', unscanned: ['too_large', 'encrypted'], preview: '', host: '' }, 'Sent to ChatGPT', '2 not scanned'],
  ])('%o', (over, title, sub) => {
    expect(eventSummary(event(over))).toEqual({ title, sub });
  });

  it.each([['', 'KT-—'], [9, 'KT-9'], [73, 'KT-73'], [1234567, 'KT-1234'], ['ab-cd9f', 'KT-ABCD'], [null, 'KT-—']])(
    'reference of %s is %s',
    (id, ref) => expect(eventReference(id as number)).toBe(ref),
  );

  it.each([
    ['policy_denied', "Your organization's policy"],
    ['engine_timeout:slow', 'Not scanned — no answer in time'],
    ['too_large', 'File too large to scan'],
    ['some_new_code:x', 'some new code'],
    [':detail', 'Could not be read'],
  ])('label of %s', (code, label) => expect(unscannedLabel(code)).toBe(label));

  it('sentences prefer a rejection, then withheld, then one or more parts', () => {
    expect(unscannedSentence(['too_large', 'policy_denied'])).toMatch(/^Your organization's access policy/);
    expect(unscannedSentence(['withheld_by_disclosure', 'withheld_by_disclosure:img'])).toMatch(/keeps prompt content on this device/);
    expect(unscannedSentence(['too_large'])).toBe('This part of the request could not be opened, so it was not checked against your policy.');
    expect(unscannedSentence(['too_large', 'withheld_by_disclosure'])).toMatch(/^These parts/);
  });
});

describe('mask runs', () => {
  it.each([
    ['key=•••• ••••.x [REDACTED token]', [['key=', false], ['•••• ••••.', true], ['x ', false], ['[REDACTED token]', true]]],
    ['a • b', [['a • b', false]]],
    ['[note] and [redacted]', [['[note] and ', false], ['[redacted]', true]]],
    ['••-•', [['••-•', true]]],
    ['', []],
  ])('%s', (text, runs) => {
    expect(maskRuns(text).map((r) => [r.text, r.masked])).toEqual(runs);
  });
});

describe('times', () => {
  const at = (y: number, m: number, d: number, h = 12, min = 0, s = 0) => new Date(y, m, d, h, min, s).getTime();

  it.each([[59, 'Just now'], [60, '1m'], [3599, '59m'], [3600, '1h'], [86399, '23h'], [86400, '1d'], [-30, 'Just now']])(
    '%i s ago reads %s',
    (ago, text) => {
      const now = 1_700_000_000_000;
      expect(relativeAge(now / 1000 - ago, () => now)).toBe(text);
    },
  );

  it('absent times', () => {
    expect(relativeAge(0)).toBe('');
    expect(relativeAge(null)).toBe('');
    expect(dayGroup(0)).toBe('Earlier');
  });

  it('yesterday starts at the previous local midnight', () => {
    const now = () => at(2026, 5, 10, 9);
    expect(dayGroup(at(2026, 5, 10, 0, 0, 0) / 1000, now)).toBe('Today');
    expect(dayGroup(at(2026, 5, 9, 23, 59, 59) / 1000, now)).toBe('Yesterday');
    expect(dayGroup(at(2026, 5, 9, 0, 0, 0) / 1000, now)).toBe('Yesterday');
    expect(dayGroup(at(2026, 5, 8, 23, 59, 59) / 1000, now)).not.toMatch(/Yesterday|Today/);
  });

  it('trend labels count calendar days back from today', () => {
    // 2026-06-10 is a Wednesday.
    expect(trendDayLabels(7, () => at(2026, 5, 10, 0, 30))).toEqual(['Thu', 'Fri', 'Sat', 'Sun', 'Mon', 'Tue', 'Wed']);
    expect(trendDayLabels(1, () => at(2026, 5, 10, 23, 59))).toEqual(['Wed']);
  });

  it.each([
    [null, 'The engine sent no timestamp, so this figure\'s age is unknown.'],
    ['', 'The engine sent no timestamp, so this figure\'s age is unknown.'],
    ['soon', 'The engine\'s timestamp could not be read, so this figure\'s age is unknown.'],
    [new Date(2026, 5, 10, 11, 59, 30).toISOString(), 'As of just now.'],
    [new Date(2026, 5, 10, 9, 0).toISOString(), 'As of 3h ago.'],
    [new Date(2026, 4, 31, 9, 0).toISOString(), `As of ${new Date(2026, 4, 31, 9, 0).toLocaleDateString()}, before this month's allowance reset — your current usage is likely lower.`],
  ])('usage age of %s', (asOf, text) => {
    expect(usageAge(asOf, () => at(2026, 5, 10, 12))).toBe(text);
  });

  it.each([
    [undefined, 'never'],
    ['yesterday-ish', 'unknown'],
    [new Date(at(2026, 5, 10, 11, 58, 30)).toISOString(), 'just now'],
    [new Date(at(2026, 5, 10, 11, 58)).toISOString(), '2 min ago'],
    [new Date(at(2026, 5, 10, 9)).toISOString(), '3h ago'],
    [new Date(at(2026, 5, 7, 12)).toISOString(), '3d ago'],
  ])('last seen %s', (t, text) => expect(lastSeen(t, () => at(2026, 5, 10, 12))).toBe(text));
});
