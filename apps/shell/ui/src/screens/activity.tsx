// Activity: the snapshot's newest events as a searchable, filterable list grouped by day,
// beside the detail of the selected one. It invokes nothing: every poll redraws both
// panes from the new snapshot, keeping the filter, the search and the selection.
//
// Masked runs go through the linear scan of display/mask-scan.ts; the selected row is
// scrolled by hand so that it stands clear of the sticky day header and the footer.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  MACHINE,
  clockTime,
  dayGroup,
  decisionTone,
  eventDetailTexts,
  eventReference,
  eventSummary,
  plural,
  relativeAge,
  tierLabel,
  unscannedLabel,
  unscannedSentence,
} from '../display';
import type { ScreenContext } from '../shell/sections';
import type { EventRecord } from '../types';
import { ActRow, AiBadge, Empty, Footer, Hero, Icon, MaskedText, Pill, ScreenHeader } from '../ui';
import { type Filter, type ListRow, neighbour, pills, shownRows, withDayHeaders } from './activity-model';

export function Activity({ ctx }: { ctx: ScreenContext }) {
  const recent = ctx.snapshot.recent ?? [];
  const selected = ctx.route.name === 'detail' && typeof ctx.route.id === 'number' ? ctx.route.id : null;
  const event = selected === null ? undefined : recent.find((e) => e.id === selected);
  return (
    <div class="kt-panes">
      <ActivityList recent={recent} selected={selected} onOpen={ctx.store.openEvent} />
      <div class="kt-pane kt-pane-detail" key={selected ?? 'none'}>
        {event ? (
          <EventDetail e={event} />
        ) : (
          <div class="kt-empty kt-empty-detail">Select an event to see what was caught and where it was going.</div>
        )}
      </div>
    </div>
  );
}

function listRow(e: EventRecord): ListRow {
  const s = eventSummary(e);
  return { id: e.id, ts: e.ts, tone: decisionTone(e.decision), title: s.title, sub: s.sub, tool: e.app || 'unknown' };
}

function ActivityList({
  recent,
  selected,
  onOpen,
}: {
  recent: EventRecord[];
  selected: number | null;
  onOpen: (id: number) => void;
}) {
  const [filter, setFilter] = useState<Filter>('all');
  const [search, setSearch] = useState('');
  const listRef = useRef<HTMLDivElement>(null);

  const rows = recent.map(listRow);
  const byId = new Map(recent.map((e) => [e.id, e]));
  const shown = shownRows(rows, filter, search);
  const firstShown = shown.length > 0 ? shown[0].id : null;

  // The selected row, whether an arrow key or a click chose it, is brought wholly into
  // view as it is drawn selected, before the frame is painted; the first row brings
  // back the pane's top.
  useLayoutEffect(() => {
    if (selected !== null) revealSelected(listRef.current, selected === firstShown);
  }, [selected]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const target = neighbour(shown, selected, e.key === 'ArrowDown' ? 1 : -1);
    if (target === null) return;
    e.preventDefault();
    onOpen(target);
  };

  return (
    <div class="kt-pane kt-pane-list">
      <ScreenHeader title="Activity" sub={`This device · ${recent.length} ${plural(recent.length, 'event', 'events')}`} />
      <label class="kt-search">
        <Icon name="search" size={12} />
        <input
          type="text"
          placeholder="Search activity"
          autocomplete="off"
          aria-label="Search activity"
          value={search}
          onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
        />
      </label>
      <div class="kt-filters">
        {pills(rows, filter).map((p) => {
          const pressed = p.filter === filter;
          const cls = ['kt-pill', 'kt-filter', pressed && p.tone !== 'neutral' && `is-${p.tone}`, pressed && 'is-pressed']
            .filter(Boolean)
            .join(' ');
          return (
            <button type="button" key={p.filter} class={cls} aria-pressed={pressed ? 'true' : 'false'} onClick={() => setFilter(p.filter)}>
              {`${p.label} · ${p.count}`}
            </button>
          );
        })}
      </div>
      <div class="kt-act-list" role="listbox" aria-label="Activity" tabIndex={-1} ref={listRef} onKeyDown={onKeyDown}>
        {shown.length === 0 ? (
          <Empty>
            {recent.length > 0
              ? 'No events match this filter.'
              : 'Nothing recorded yet. Use any AI app as usual — events show up here.'}
          </Empty>
        ) : (
          withDayHeaders(shown, (ts) => dayGroup(ts)).map((item) =>
            item.kind === 'day' ? (
              <div class="kt-daygroup" key={`day:${item.label}:${item.before}`}>
                {item.label}
              </div>
            ) : (
              <ActRow
                key={item.row.id}
                option
                tone={item.row.tone}
                app={byId.get(item.row.id)?.app}
                title={item.row.title}
                sub={item.row.sub}
                time={relativeAge(item.row.ts)}
                selected={item.row.id === selected}
                onClick={() => onOpen(item.row.id)}
              />
            ),
          )
        )}
      </div>
      <Footer split>
        <span class="kt-footer-meta">On this device</span>
      </Footer>
    </div>
  );
}

// Scrolls the list's pane so that the selected row stands wholly between the sticky day
// header and the sticky footer; the browser's own "nearest" ignores both and leaves the
// row under one of them.
export function revealSelected(list: HTMLElement | null, first: boolean): void {
  const pane = list?.closest<HTMLElement>('.kt-pane');
  const row = list?.querySelector<HTMLElement>('[aria-selected="true"]');
  if (!pane || !row) return;
  if (first) {
    pane.scrollTop = 0;
    return;
  }
  const box = pane.getBoundingClientRect();
  const day = list!.querySelector<HTMLElement>('.kt-daygroup');
  const footer = pane.querySelector<HTMLElement>(':scope > .kt-footer');
  const top = box.top + (day?.offsetHeight ?? 0);
  const bottom = Math.min(box.bottom, footer ? footer.getBoundingClientRect().top : box.bottom);
  const r = row.getBoundingClientRect();
  if (r.top < top) pane.scrollTop -= top - r.top;
  else if (r.bottom > bottom) pane.scrollTop += r.bottom - bottom;
}

function Caption({ children }: { children: string }) {
  return <div class="kt-caption">{children}</div>;
}

function ToolLine({ e, reference }: { e: EventRecord; reference: boolean }) {
  const ref = eventReference(e.id);
  return (
    <div class="kt-tool-line">
      <AiBadge app={e.app} size={26} />
      <div class="kt-tool-line-meta">
        <div class="kt-tool-line-name" dir="auto">
          {e.app || e.host || 'AI service'}
        </div>
        <div class="kt-tool-line-sub">
          <bdi>{e.host}</bdi>
          {` · ${tierLabel(e.tier)}`}
        </div>
      </div>
      {reference && e.id !== 0 && (
        <span
          class="kt-pill kt-ref"
          title="Kestrelon reference — quote this to support"
          aria-label={`Kestrelon reference ${ref} — quote this to support`}
        >
          {ref}
        </span>
      )}
    </div>
  );
}

function EventDetail({ e }: { e: EventRecord }) {
  if (e.decision === 'hold') return <HeldDetail e={e} />;
  const codes = e.unscanned ?? [];
  const findings = e.findings ?? [];
  const { kind, title, sub, advice } = eventDetailTexts(e);
  const block = kind === 'block';
  const redact = kind === 'redact';
  const pill = block ? (
    <Pill tone="danger" dot>
      Blocked
    </Pill>
  ) : redact ? (
    <Pill tone="warning" dot>
      Redacted
    </Pill>
  ) : (
    <Pill tone="success" dot>
      Allowed
    </Pill>
  );
  return (
    <div class="kt-detail">
      <ScreenHeader title="Event detail" sub={clockTime(e.ts)} />
      <Hero
        icon={block ? 'ban' : redact ? 'eye' : 'check'}
        tone={block ? 'danger' : redact ? 'warning' : 'info'}
        title={title}
        sub={sub}
        trail={pill}
      />
      <ToolLine e={e} reference />
      {findings.length > 0 && (
        <div class="kt-detail-group">
          <Caption>What was caught</Caption>
          <div class="kt-pills">
            {findings.map((f, i) => (
              <Pill key={i} tone={block ? 'danger' : 'warning'} dir="auto">
                {f}
              </Pill>
            ))}
          </div>
        </div>
      )}
      {codes.length > 0 && (
        <div class="kt-detail-group">
          <Caption>Not scanned</Caption>
          <div class="kt-pills">
            {codes.map((c, i) => (
              <span key={i} class="kt-pill is-warning" title={c}>
                {unscannedLabel(c)}
              </span>
            ))}
          </div>
          <p class="kt-detail-note">{unscannedSentence(codes)}</p>
        </div>
      )}
      <div class="kt-advice">{advice}</div>
      {e.preview ? (
        <div class="kt-detail-group">
          <Caption>{findings.length > 0 ? `Masked on your ${MACHINE}` : `What was caught (masked on your ${MACHINE})`}</Caption>
          <div class="kt-code" dir="auto">
            <MaskedText text={e.preview} warning={redact} />
          </div>
        </div>
      ) : null}
    </div>
  );
}

const HELD_ADVICE =
  'Your organization holds prompts while the Kestrelon Engine cannot be reached, so this prompt was not sent. ' +
  'It was held because of the outage, not because of anything in it. Try again in a moment; if this keeps ' +
  'happening, contact your IT administrator.';

function HeldDetail({ e }: { e: EventRecord }) {
  return (
    <div class="kt-detail">
      <ScreenHeader title="Event detail" sub={clockTime(e.ts)} />
      <Hero
        icon="pause"
        tone="neutral"
        title="Kestrelon Engine could not be reached"
        sub="This prompt was held and not sent"
        trail={
          <Pill dot>
            Held
          </Pill>
        }
      />
      <ToolLine e={e} reference={false} />
      <div class="kt-advice">{HELD_ADVICE}</div>
    </div>
  );
}
