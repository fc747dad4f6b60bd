// The agent's answers as the page reads them. Only the fields the screens use are
// typed, and commands.ts checks them in each answer; the agent may send more.

export interface ServiceCoverage {
  service: string;
  covered: boolean;
}

export interface InterceptStatus {
  ca_trusted: boolean;
  services: ServiceCoverage[];
  proxy_listening?: boolean;
  pac_serving?: boolean;
}

export interface DecisionTotals {
  blocked?: number;
  redacted?: number;
  allowed?: number;
  total?: number;
}

export interface TrendPoint {
  total: number;
  blocked: number;
}

export interface EventRecord {
  id: number;
  ts: number | null;
  host: string;
  app: string;
  decision: string;
  threat?: string;
  tier?: string;
  preview?: string;
  findings?: string[];
  unscanned?: string[] | null;
  [more: string]: unknown;
}

export interface DestinationRow {
  app: string;
  host: string;
  tier?: string;
  events: number;
  blocked: number;
  redacted: number;
  last_seen?: number | null;
}

export interface Usage {
  scans_used: number;
  seat_allowance: number;
  as_of: string | null;
}

export interface StatusSnapshot {
  protected: boolean;
  degraded: boolean;
  degradation_reason: string | null;
  coverage: InterceptStatus;
  enforced: boolean | null;
  redact_only: boolean;
  usage: Usage | null;
  stale: boolean;
  version: string;
  counts?: DecisionTotals;
  week?: DecisionTotals | null;
  trend: TrendPoint[];
  recent: EventRecord[];
  destinations: DestinationRow[];
}

export interface ProtectionStatus {
  running: boolean;
  configured: boolean;
  managed_enrolment: boolean;
}

export interface ConnectResult {
  linked?: boolean;
  account_email?: string | null;
}

export interface UpdateInfo {
  version: string;
  [more: string]: unknown;
}

export interface DisclosureNotice {
  disclosure: string;
  deployment: string;
  organisation_set: boolean;
}

export interface Tool {
  name: string;
  monitored: boolean;
  events: number;
  org_locked: boolean;
}

export interface DeviceView {
  name?: string | null;
  platform?: string | null;
  last_seen_at?: string | null;
}

export interface Identity {
  linked: boolean;
  organization_name?: string | null;
  account_email?: string | null;
  account_name?: string | null;
  attribution_label?: string | null;
}

export interface UpdateSettingsView {
  mode: string;
  channel: string;
  current_version: string;
  last_check: number | null;
  managed: boolean;
  mode_locked: boolean;
  channel_locked: boolean;
}

export interface ManagedSetting {
  key: string;
  label: string;
  value: string;
}

export interface ManagedSettingsView {
  settings: ManagedSetting[];
  problems: string[];
}
