import { AppMark, Icon, Pill } from '../ui';
import type { ProtectionStatus, StatusSnapshot } from '../types';
import { SECTIONS } from './sections';

// The pill counts `degraded` even while the page asks to approve HTTPS inspection.
export function protectionPill(snapshot: StatusSnapshot, protection: ProtectionStatus | null) {
  const running = protection?.running === true;
  if ((running && !snapshot.coverage?.ca_trusted && !snapshot.stale) || snapshot.degraded) {
    return { tone: 'warning' as const, text: 'Action needed' };
  }
  if (running) return { tone: 'success' as const, text: 'Protected' };
  return { tone: 'warning' as const, text: 'Not protected' };
}

export function Sidebar({
  section,
  snapshot,
  protection,
  onSelect,
}: {
  section: string;
  snapshot: StatusSnapshot;
  protection: ProtectionStatus | null;
  onSelect: (name: string) => void;
}) {
  const pill = protectionPill(snapshot, protection);
  return (
    <nav class="kt-sidebar" aria-label="Sections">
      <div class="kt-sidebar-brand">
        <AppMark />
        <span>Kestrelon</span>
      </div>
      {SECTIONS.map((s) => {
        const active = s.name === section;
        return (
          <button
            type="button"
            key={s.name}
            class={active ? 'kt-sidebar-item is-active' : 'kt-sidebar-item'}
            aria-current={active ? 'page' : undefined}
            onClick={() => onSelect(s.name)}
          >
            <Icon name={s.icon} size={14} />
            {s.label}
          </button>
        );
      })}
      <div class="kt-sidebar-foot">
        <Pill tone={pill.tone} dot>
          {pill.text}
        </Pill>
        <span class="kt-version">v{snapshot.version}</span>
      </div>
    </nav>
  );
}
