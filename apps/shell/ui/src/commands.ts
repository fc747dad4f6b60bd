// Every command the page sends the agent, with its arguments and its answer, as one
// typed function each. The rest of the page calls these, never the bridge's `invoke`.
//
// An answer is checked against the shape the page reads before any screen sees it: a
// field of the wrong type fails the call with a text naming the field, the way a
// refused command fails, rather than breaking a screen later. Fields the page does not
// read are not looked at, so the agent may add to its answers.
//
// Each is declared through `command`, with its argument and answer types, its name and
// its guard; the agent's tests read these names and check each against its command table.
import { invoke } from './bridge';
import type {
  ConnectResult,
  DecisionTotals,
  DestinationRow,
  DeviceView,
  DisclosureNotice,
  EventRecord,
  Identity,
  InterceptStatus,
  ManagedSetting,
  ManagedSettingsView,
  ProtectionStatus,
  ServiceCoverage,
  StatusSnapshot,
  Tool,
  TrendPoint,
  UpdateSettingsView,
  Usage,
} from './types';

// ---- Answer checkers ----

// Where a checked value first differs from the expected shape; filled in by the guard
// that refuses it.
export interface Mismatch {
  text: string;
}

// A type guard that, when it refuses, says why in `why`. `at` is the value's place in
// the answer: '' for the whole answer, else a path such as `recent[0].ts`.
export type Guard<T> = (v: unknown, at: string, why: Mismatch) => v is T;

const KINDS: Record<string, string> = { string: 'a text', number: 'a number', boolean: 'true or false', object: 'an object' };

function kindOf(v: unknown): string {
  if (v === undefined) return 'missing';
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'a list';
  return KINDS[typeof v] ?? typeof v;
}

function refuse(why: Mismatch, at: string, expected: string, v: unknown): false {
  why.text = `${at || 'it'} should be ${expected} but is ${kindOf(v)}`;
  return false;
}

function primitive<T>(kind: 'string' | 'number' | 'boolean', expected: string): Guard<T> {
  return (v, at, why): v is T => typeof v === kind || refuse(why, at, expected, v);
}

export const isString: Guard<string> = primitive('string', KINDS.string);
export const isNumber: Guard<number> = primitive('number', KINDS.number);
export const isBoolean: Guard<boolean> = primitive('boolean', KINDS.boolean);
export const isNull: Guard<null> = (v, at, why): v is null => v === null || refuse(why, at, 'null', v);

export function nullable<T>(g: Guard<T>): Guard<T | null> {
  return (v, at, why): v is T | null => v === null || g(v, at, why);
}

// A field the answer may leave out.
export function optional<T>(g: Guard<T>): Guard<T | undefined> {
  return (v, at, why): v is T | undefined => v === undefined || g(v, at, why);
}

export function arrayOf<T>(g: Guard<T>): Guard<T[]> {
  return (v, at, why): v is T[] =>
    Array.isArray(v) ? v.every((item, i) => g(item, `${at}[${i}]`, why)) : refuse(why, at, 'a list', v);
}

// One guard for each field of T; an optional field's guard must accept it missing.
type Fields<T> = { [K in keyof T]-?: Guard<T[K]> };

export function objectOf<T>(fields: Fields<T>): Guard<T> {
  return (v, at, why): v is T => {
    if (typeof v !== 'object' || v === null || Array.isArray(v)) return refuse(why, at, KINDS.object, v);
    const record = v as Record<string, unknown>;
    return Object.entries(fields).every(([key, g]) => (g as Guard<unknown>)(record[key], at ? `${at}.${key}` : key, why));
  };
}

const optString = optional(isString);
const optNumber = optional(isNumber);
const optBoolean = optional(isBoolean);
const nullString = nullable(isString);
const optNullString = optional(nullString);

const isServiceCoverage = objectOf<ServiceCoverage>({ service: isString, covered: isBoolean });
const isInterceptStatus = objectOf<InterceptStatus>({
  ca_trusted: isBoolean,
  services: arrayOf(isServiceCoverage),
  proxy_listening: optBoolean,
  pac_serving: optBoolean,
});
const isDecisionTotals = objectOf<DecisionTotals>({
  blocked: optNumber,
  redacted: optNumber,
  allowed: optNumber,
  total: optNumber,
});
const isTrendPoint = objectOf<TrendPoint>({ total: isNumber, blocked: isNumber });
const isEventRecord = objectOf<EventRecord>({
  id: isNumber,
  ts: nullable(isNumber),
  host: isString,
  app: isString,
  decision: isString,
  threat: optString,
  tier: optString,
  preview: optString,
  findings: optional(arrayOf(isString)),
  unscanned: optional(nullable(arrayOf(isString))),
});
const isDestinationRow = objectOf<DestinationRow>({
  app: isString,
  host: isString,
  tier: optString,
  events: isNumber,
  blocked: isNumber,
  redacted: isNumber,
  last_seen: optional(nullable(isNumber)),
});
const isUsage = objectOf<Usage>({ scans_used: isNumber, seat_allowance: isNumber, as_of: nullString });

export const isSnapshot = objectOf<StatusSnapshot>({
  protected: isBoolean,
  degraded: isBoolean,
  degradation_reason: nullString,
  coverage: isInterceptStatus,
  enforced: nullable(isBoolean),
  redact_only: isBoolean,
  usage: nullable(isUsage),
  stale: isBoolean,
  version: isString,
  counts: optional(isDecisionTotals),
  week: optional(nullable(isDecisionTotals)),
  trend: arrayOf(isTrendPoint),
  recent: arrayOf(isEventRecord),
  destinations: arrayOf(isDestinationRow),
});

export const isProtectionStatus = objectOf<ProtectionStatus>({
  running: isBoolean,
  configured: isBoolean,
  managed_enrolment: isBoolean,
});

export const isConnectResult = objectOf<ConnectResult>({ linked: optBoolean, account_email: optNullString });

export const isDisclosureNotice = objectOf<DisclosureNotice>({
  disclosure: isString,
  deployment: isString,
  organisation_set: isBoolean,
});

export const isTool = objectOf<Tool>({ name: isString, monitored: isBoolean, events: isNumber, org_locked: isBoolean });

export const isDeviceView = objectOf<DeviceView>({ name: optNullString, platform: optNullString, last_seen_at: optNullString });

export const isIdentity = objectOf<Identity>({
  linked: isBoolean,
  organization_name: optNullString,
  account_email: optNullString,
  account_name: optNullString,
  attribution_label: optNullString,
});

export const isUpdateSettingsView = objectOf<UpdateSettingsView>({
  mode: isString,
  channel: isString,
  current_version: isString,
  last_check: nullable(isNumber),
  managed: isBoolean,
  mode_locked: isBoolean,
  channel_locked: isBoolean,
});

const isManagedSetting = objectOf<ManagedSetting>({ key: isString, label: isString, value: isString });
export const isManagedSettingsView = objectOf<ManagedSettingsView>({
  settings: arrayOf(isManagedSetting),
  problems: arrayOf(isString),
});

// The answer, typed, or the text a caller shows for an answer it cannot read.
export function checkAnswer<T>(name: string, answer: unknown, guard: Guard<T>): T {
  const why: Mismatch = { text: '' };
  if (guard(answer, '', why)) return answer;
  throw `The agent’s answer to ${name} could not be read: ${why.text}`;
}

// ---- The commands ----

type Call<A, R> = [A] extends [void] ? () => Promise<R> : (args: A) => Promise<R>;

const declared: string[] = [];

// The names this module declares, in order.
export function declaredCommands(): readonly string[] {
  return declared;
}

function command<A extends Record<string, unknown> | void, R>(name: string, guard: Guard<R>): Call<A, R> {
  declared.push(name);
  const call = (args?: A): Promise<R> =>
    invoke(name, (args ?? {}) as Record<string, unknown>).then((answer) => checkAnswer(name, answer, guard));
  return call as Call<A, R>;
}

export const state = command<void, StatusSnapshot>('state', isSnapshot);
export const protectionStatus = command<void, ProtectionStatus>('protection_status', isProtectionStatus);
export const setProtection = command<{ enabled: boolean }, null>('set_protection', isNull);
export const connect = command<void, ConnectResult | null>('connect', nullable(isConnectResult));
export const disclosureNotice = command<void, DisclosureNotice | null>('disclosure_notice', nullable(isDisclosureNotice));
export const listTools = command<void, Tool[]>('list_tools', arrayOf(isTool));
export const setToolMonitored = command<{ name: string; monitored: boolean }, null>('set_tool_monitored', isNull);
export const thisDevice = command<void, DeviceView | null>('this_device', nullable(isDeviceView));
export const deviceIdentity = command<void, Identity>('device_identity', isIdentity);
export const signOut = command<void, null>('sign_out', isNull);
export const getUpdateSettings = command<void, UpdateSettingsView>('get_update_settings', isUpdateSettingsView);
export const setUpdateSettings = command<{ mode: string; channel: string }, null>('set_update_settings', isNull);
export const checkNow = command<void, null>('check_now', isNull);
export const managedSettings = command<void, ManagedSettingsView>('managed_settings', isManagedSettingsView);
// Always null on this platform: no removal is offered.
export const removalOffer = command<void, null>('removal_offer', isNull);
export const copyDiagnostics = command<void, string>('copy_diagnostics', isString);
// Both end the agent when they succeed, so a success has no answer to read.
export const installUpdate = command<void, null>('install_update', isNull);
export const relaunch = command<void, null>('relaunch', isNull);
