// How an event reads: its name and tone, its two-line summary, its reference, the
// labels and sentences for parts that were not scanned, and the masked runs of a
// preview.
import type { EventRecord } from '../types';
import { MACHINE, capitalise, plural } from './words';

export type Tone = 'blocked' | 'warned' | 'allowed' | 'held';

const DECISIONS: Record<string, { name: string; tone: Tone }> = {
  block: { name: 'Blocked', tone: 'blocked' },
  redact: { name: 'Redacted', tone: 'warned' },
  allow: { name: 'Allowed', tone: 'allowed' },
  hold: { name: 'Held', tone: 'held' },
};

export function decisionName(decision: string): string | null {
  return Object.prototype.hasOwnProperty.call(DECISIONS, decision) ? DECISIONS[decision].name : null;
}

export function decisionTone(decision: string): Tone {
  return Object.prototype.hasOwnProperty.call(DECISIONS, decision) ? DECISIONS[decision].tone : 'allowed';
}

interface Rejection {
  label: string;
  note: string;
  sentence: string;
}

export const REJECTIONS: Record<string, Rejection> = {
  policy_denied: {
    label: "Your organization's policy",
    note: "your organization's policy",
    sentence:
      "Your organization's access policy stopped this request being scanned. The prompt was still sent — your administrator can say why.",
  },
  engine_timeout: {
    label: 'Not scanned — no answer in time',
    note: 'the scanner did not answer in time',
    sentence:
      "Kestrelon's scanner did not answer in time, so this prompt was not fully scanned. The prompt was still sent. Checks on this device still ran — secrets and personal data would have been masked — but the deeper checks, including prompt injection, did not complete.",
  },
  rejection_unrecognised: {
    label: 'Rejected, reason unrecognised',
    note: 'request rejected',
    sentence:
      'This request was rejected for a reason this version does not recognise, so it was not scanned. The prompt was still sent.',
  },
};

const UNSCANNED_LABELS: Record<string, string> = {
  encrypted: 'Password-protected file',
  too_large: 'File too large to scan',
  undecodable: 'File could not be read',
  no_text_extracted: 'No readable text found',
  unsupported_type: 'Unsupported file type',
  extractor_unavailable: 'No reader for this file type',
  url_only: 'Linked file, not uploaded',
  file_id_unsupported: 'File referenced by ID',
  unsupported_tool_call: 'Unrecognised tool call',
  nothing_recognised: 'Unrecognised content',
  withheld_by_disclosure: 'Kept on this device, not checked',
};

const own = (table: object, key: string) => Object.prototype.hasOwnProperty.call(table, key);

// A code may carry a detail after ":"; its base is what comes before.
export function codeBase(code: string): string {
  const i = code.indexOf(':');
  return i < 0 ? code : code.slice(0, i);
}

function firstRejection(codes: string[]): Rejection | null {
  for (const c of codes) {
    const base = codeBase(c);
    if (own(REJECTIONS, base)) return REJECTIONS[base];
  }
  return null;
}

export function unscannedLabel(code: string): string {
  const base = codeBase(code);
  if (own(REJECTIONS, base)) return REJECTIONS[base].label;
  if (own(UNSCANNED_LABELS, base)) return UNSCANNED_LABELS[base];
  if (base) return base.replace(/_/g, ' ');
  return 'Could not be read';
}

export function unscannedSentence(codes: string[]): string {
  const rejection = firstRejection(codes);
  if (rejection) return rejection.sentence;
  if (codes.length > 0 && codes.every((c) => codeBase(c) === 'withheld_by_disclosure')) {
    return 'Your organization keeps prompt content on this device, and no check on this device can read this part, so it was not checked against your policy. Secrets and personal data in the text were still masked.';
  }
  return codes.length === 1
    ? 'This part of the request could not be opened, so it was not checked against your policy.'
    : 'These parts of the request could not be opened, so they were not checked against your policy.';
}

export interface EventSummary {
  title: string;
  sub: string;
}

export function eventSummary(e: EventRecord): EventSummary {
  const target = e.app || e.host || 'AI';
  const codes = e.unscanned ?? [];
  const rejection = firstRejection(codes);
  const scanNote = rejection ? `Not scanned · ${rejection.note}` : codes.length > 0 ? `${codes.length} not scanned` : '';
  const withNote = (x: string) => (!scanNote ? x : !x ? scanNote : `${scanNote} · ${x}`);
  if (e.decision === 'hold') {
    return { title: `Not sent to ${target}`, sub: 'Held · Kestrelon Engine could not be reached' };
  }
  if (e.decision === 'allow') {
    return { title: `Sent to ${target}`, sub: withNote(e.preview || e.host || '') };
  }
  const verb = e.decision === 'redact' ? 'redacted' : e.decision === 'block' ? 'blocked' : 'flagged';
  const to = `To ${target}` + (e.preview ? ` · ${e.preview}` : '');
  return { title: `${capitalise(caughtWhat(e))} ${verb}`, sub: withNote(to) };
}

// What an event caught, the same words in the list and the detail: its findings, else
// its threat, else a neutral name. Never the decision's own name, which made titles
// such as "Redacted redacted" and advice to "remove or rotate Blocked".
export function caughtWhat(e: EventRecord): string {
  const findings = e.findings ?? [];
  return findings.length > 0 ? findings.join(' + ') : e.threat ? e.threat : 'sensitive data';
}

export type DetailKind = 'block' | 'redact' | 'other';

export interface EventDetailTexts {
  kind: DetailKind;
  title: string;
  sub: string;
  advice: string;
}

// The texts of an event's detail (any decision but hold). A threat, when the event has
// one, names it as it stands; otherwise the detail names what the list names.
export function eventDetailTexts(e: EventRecord, machine: string = MACHINE): EventDetailTexts {
  const codes = e.unscanned ?? [];
  const rejected = firstRejection(codes) !== null;
  const kind: DetailKind = e.decision === 'block' ? 'block' : e.decision === 'redact' ? 'redact' : 'other';
  const caught = e.threat || caughtWhat(e);
  const title = rejected
    ? 'Not scanned'
    : e.decision === 'allow'
      ? e.threat || 'Matched your data policy'
      : e.threat || capitalise(caughtWhat(e));
  const sub = rejected
    ? 'The prompt was sent without being scanned'
    : codes.length > 0
      ? `Decided on what could be read — ${codes.length} ${plural(codes.length, 'item', 'items')} could not be`
      : kind === 'block'
        ? `Stopped before it left your ${machine}`
        : kind === 'redact'
          ? 'Sensitive values masked before sending'
          : 'Sent — matched your data policy';
  const advice =
    kind === 'redact'
      ? `Sensitive values were masked on this ${machine} before the prompt was sent.`
      : kind === 'block'
        ? `Remove or rotate ${caught} from your message, then send again.`
        : `Only masked previews are stored on-device — nothing raw ever leaves your ${machine}.`;
  return { kind, title, sub, advice };
}

// "KT-" and the first four hexadecimal digits of the id.
export function eventReference(id: number | string | null | undefined): string {
  const digits = String(id ?? '').match(/[0-9a-fA-F]/g) ?? [];
  const ref = digits.slice(0, 4).join('').toUpperCase();
  return `KT-${ref || '—'}`;
}

// The preview as plain and masked runs, in one linear pass (mask-scan.ts).
export { type TextRun, scanMaskRuns as maskRuns } from './mask-scan';

// "API" for the programming-interface tier, "Web" for everything else.
export function tierLabel(tier: string | null | undefined): string {
  return tier === 'api' ? 'API' : 'Web';
}
