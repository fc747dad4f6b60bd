// Snapshots and statuses the unit tests share: each names the state the page is in.
import type { EventRecord, ProtectionStatus, StatusSnapshot } from '../types';

const NOW_S = () => Math.floor(Date.now() / 1000);

export function event(over: Partial<EventRecord> = {}): EventRecord {
  return {
    id: 1,
    ts: NOW_S() - 120,
    host: 'chatgpt.com',
    app: 'ChatGPT',
    decision: 'allow',
    threat: '',
    tier: 'web',
    preview: 'hello',
    findings: [],
    unscanned: [],
    ...over,
  };
}

export function snapshot(over: Partial<StatusSnapshot> = {}): StatusSnapshot {
  return {
    protected: false,
    degraded: false,
    degradation_reason: null,
    coverage: { ca_trusted: false, services: [], proxy_listening: false, pac_serving: false },
    enforced: null,
    redact_only: false,
    usage: null,
    stale: false,
    version: '0.8.2',
    counts: { blocked: 0, redacted: 0, allowed: 0, total: 0 },
    week: { blocked: 0, redacted: 0, allowed: 0, total: 0 },
    trend: Array.from({ length: 7 }, () => ({ total: 0, blocked: 0 })),
    recent: [],
    destinations: [],
    ...over,
  };
}

export const status = {
  off: { running: false, configured: true, managed_enrolment: false } as ProtectionStatus,
  on: { running: true, configured: true, managed_enrolment: false } as ProtectionStatus,
  unconfigured: { running: false, configured: false, managed_enrolment: false } as ProtectionStatus,
  managed: { running: false, configured: false, managed_enrolment: true } as ProtectionStatus,
};

const trusted = { ca_trusted: true, services: [{ service: 'GNOME', covered: true }], proxy_listening: true, pac_serving: true };

// Named states of the whole page: a snapshot with the protection status that goes with it.
export const states = {
  off: { snapshot: snapshot(), status: status.off },
  needsTrust: {
    snapshot: snapshot({ coverage: { ...trusted, ca_trusted: false } }),
    status: status.on,
  },
  protected: { snapshot: snapshot({ protected: true, coverage: trusted }), status: status.on },
  degraded: {
    snapshot: snapshot({
      degraded: true,
      degradation_reason: 'the inspection proxy is not running',
      coverage: { ...trusted, proxy_listening: false },
    }),
    status: status.on,
  },
  stale: { snapshot: snapshot({ stale: true, protected: true, coverage: trusted }), status: status.on },
  welcome: { snapshot: snapshot(), status: status.unconfigured },
  managed: { snapshot: snapshot(), status: status.managed },
};

// A week of activity: 10 events today (1 blocked, 2 redacted), 5 two days ago.
export function busyWeek(): Partial<StatusSnapshot> {
  return {
    week: { blocked: 1, redacted: 2, allowed: 12, total: 15 },
    trend: [0, 0, 0, 0, 5, 0, 10].map((total, i) => ({ total, blocked: i === 6 ? 1 : 0 })),
  };
}
