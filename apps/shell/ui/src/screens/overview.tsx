// Overview: is this machine protected and what to do about it, the last seven days,
// the latest events and the busiest AI destinations, and the notes.
import { useState } from 'preact/hooks';
import {
  MACHINE,
  decisionTone,
  eventSummary,
  grouped,
  relativeAge,
  trendDayLabels,
  usageAge,
} from '../display';
import type { ScreenContext } from '../shell/sections';
import type { DestinationRow, TrendPoint } from '../types';
import { ActRow, AiBadge, Button, Card, Empty, Footer, Hint, Icon, IconButton, Pill, clickable } from '../ui';

export const TRAY_HINT_KEY = 'kt.hint.tray';

function trayHintDismissed(): boolean {
  try {
    return globalThis.localStorage?.getItem(TRAY_HINT_KEY) === '1';
  } catch {
    return false;
  }
}

export function StatusBand({ ctx }: { ctx: ScreenContext }) {
  const { snapshot, protection, needsTrust, degraded, store, state } = ctx;
  const running = protection?.running === true;
  const enforced = snapshot.enforced === true;
  const toggling = state.toggling;

  const tone = needsTrust || degraded ? 'is-warning' : running ? '' : 'is-warning';
  const icon = needsTrust || degraded ? 'alert' : running ? 'shieldFilled' : 'shield';
  const title = needsTrust
    ? 'Finish setup'
    : degraded
      ? 'Protection isn’t working'
      : running
        ? 'You’re protected'
        : 'Protection is off';
  const covered = (snapshot.coverage?.services ?? []).filter((s) => s.covered).length;
  const statusLine = running
    ? `${snapshot.coverage?.ca_trusted ? 'HTTPS inspection trusted' : 'HTTPS inspection NOT trusted'} · ${
        covered === 1 ? '1 network service covered' : `${covered} network services covered`
      }`
    : 'Your AI apps are unprotected — nothing is being scanned';
  const reason = snapshot.degradation_reason;
  const sub = needsTrust
    ? 'Encrypted traffic isn’t being checked yet'
    : degraded
      ? reason
        ? reason.charAt(0).toUpperCase() + reason.slice(1)
        : `Interception is not active on this ${MACHINE}`
      : statusLine;

  const small = needsTrust || degraded;
  return (
    <div class="kt-status-band">
      <div class={`kt-hero-icon ${tone}`.trim()}>
        <Icon name={icon} size={20} />
      </div>
      <div class="kt-status-text">
        <h1 class="kt-status-title" data-screen-title tabIndex={-1}>
          {title}
        </h1>
        <div class="kt-status-sub">{sub}</div>
      </div>
      <div class="kt-status-actions">
        {needsTrust && (
          <Button variant="primary" size="lg" onClick={() => store.navigate('help')}>
            Approve HTTPS inspection
          </Button>
        )}
        {degraded && (
          <Button variant="primary" size="lg" disabled={toggling} onClick={store.rerunSetup}>
            {toggling ? 'Retrying…' : 'Retry'}
          </Button>
        )}
        {enforced ? (
          <Pill tone="accent" dot>
            Enforced
          </Pill>
        ) : (
          protection && (
            <Button
              variant={small ? 'ghost' : running ? 'secondary' : 'primary'}
              size={small ? 'sm' : 'lg'}
              disabled={toggling || (snapshot.stale && running)}
              busy={toggling}
              onClick={store.toggle}
            >
              {toggling
                ? state.requested
                  ? 'Connecting…'
                  : 'Disconnecting…'
                : running
                  ? 'Turn off protection'
                  : 'Turn on protection'}
            </Button>
          )
        )}
      </div>
    </div>
  );
}

function Notes({ ctx }: { ctx: ScreenContext }) {
  const { snapshot, needsTrust, degraded } = ctx;
  const [trayHidden, setTrayHidden] = useState(trayHintDismissed);
  const dismiss = () => {
    try {
      globalThis.localStorage?.setItem(TRAY_HINT_KEY, '1');
    } catch {
      // The note still goes for as long as this screen shows.
    }
    setTrayHidden(true);
  };
  const usage = snapshot.usage;
  return (
    <>
      {!needsTrust && !degraded && (
        <Hint>
          {usage ? (
            <>
              <b>
                You: {grouped(usage.scans_used)} of {grouped(usage.seat_allowance)} scans
              </b>
              {' this month. '}
              {usageAge(usage.as_of)}
            </>
          ) : (
            <>
              <b>Your scan usage is not available yet.</b>
              {` It appears once this ${MACHINE} has scanned something — and on a managed ${MACHINE} it stays hidden, because the figure your organisation holds counts everyone.`}
            </>
          )}
        </Hint>
      )}
      {snapshot.redact_only && (
        <Hint>
          <b>Protection is narrowed.</b>
          {' Your plan’s scan allowance has run out, so Kestrelon no longer stops a request on its own judgement. Secrets and personal data are still found and '}
          <b>masked before they leave</b>
          {` this ${MACHINE} — and a request whose secret cannot be masked in place is still refused, because the alternative is sending it. What you lose is the engine’s judgement on everything else, so a novel attack it would have recognised can now go through.`}
        </Hint>
      )}
      {!trayHidden && (
        <Hint
          trail={
            <IconButton label="Dismiss" onClick={dismiss}>
              <Icon name="x" size={12} stroke={3} />
            </IconButton>
          }
        >
          <b>Kestrelon keeps running when you close this window.</b>
          {' Reopen it from the Kestrelon icon in your panel, or start Kestrelon again.'}
        </Hint>
      )}
    </>
  );
}

const SPARK_MAX = 54;

export function sparkBar(p: TrendPoint, top: number): { height: number; blocked: number | null } {
  const total = p.total || 0;
  const blocked = p.blocked || 0;
  if (total <= 0) return { height: 3, blocked: null };
  const height = Math.max(4, Math.round((total / top) * SPARK_MAX));
  const part = blocked > 0 ? Math.min(height, Math.max(2, Math.round((blocked / total) * height))) : null;
  return { height, blocked: part };
}

function Week({ ctx }: { ctx: ScreenContext }) {
  const { snapshot, protection } = ctx;
  const week = snapshot.week ?? {};
  const blocked = week.blocked ?? 0;
  const redacted = week.redacted ?? 0;
  const total = week.total ?? 0;
  const caught = blocked + redacted;
  const trend = snapshot.trend ?? [];
  const labels = trendDayLabels(trend.length);
  const top = Math.max(1, ...trend.map((p) => p.total || 0));
  const running = protection?.running === true;
  return (
    <Card
      class="kt-week"
      title="Last 7 days"
      head={
        <span class="kt-card-note">
          {caught === 0 ? 'Nothing caught' : caught === 1 ? '1 leak caught' : `${caught} leaks caught`}
        </span>
      }
    >
      {trend.length > 0 && (
        <div class="kt-spark">
          {trend.map((p, i) => {
            const bar = sparkBar(p, top);
            const day = labels[i];
            const t = p.total || 0;
            const tip = `${day}: ${t} ${t === 1 ? 'event' : 'events'}, ${p.blocked || 0} blocked`;
            return (
              <div class="kt-spark-col" key={i}>
                <div class="kt-spark-slot">
                  <div
                    class={t > 0 ? 'kt-spark-bar' : 'kt-spark-bar is-empty'}
                    role="img"
                    title={tip}
                    aria-label={t > 0 ? tip : `${day}: nothing sent`}
                    style={{ height: `${bar.height}px` }}
                  >
                    {bar.blocked !== null && <div class="kt-spark-blocked" style={{ height: `${bar.blocked}px` }} />}
                  </div>
                </div>
                <div class="kt-spark-day" aria-hidden="true">
                  {day}
                </div>
              </div>
            );
          })}
        </div>
      )}
      <div class="kt-legend">
        <span class="kt-legend-item">
          <span class="kt-legend-dot is-blocked" />
          Blocked <b>{blocked}</b>
        </span>
        <span class="kt-legend-item">
          <span class="kt-legend-dot is-sent" />
          Sent <b>{Math.max(0, total - blocked)}</b>
        </span>
      </div>
      {redacted > 0 && (
        <p class="kt-week-note">
          {redacted === 1 ? '1 was redacted before sending.' : `${redacted} were redacted before sending.`}
        </p>
      )}
      {!running && snapshot.enforced !== true && total > 0 && (
        <p class="kt-week-note">These figures are from before protection was turned off.</p>
      )}
    </Card>
  );
}

function Destination({ d }: { d: DestinationRow }) {
  return (
    <div class="kt-dest">
      <AiBadge app={d.app} size={16} />
      <div class="kt-dest-meta">
        <div class="kt-dest-name" dir="auto">
          {d.app || d.host}
        </div>
        <div class="kt-dest-host" dir="auto">
          {d.host}
        </div>
      </div>
      {d.blocked > 0 ? (
        <Pill tone="danger">{d.blocked} blocked</Pill>
      ) : (
        d.redacted > 0 && <Pill tone="warning">{d.redacted} redacted</Pill>
      )}
      <span class="kt-dest-count">{d.events}</span>
    </div>
  );
}

export function Overview({ ctx }: { ctx: ScreenContext }) {
  const { snapshot, protection, store } = ctx;
  const running = protection?.running === true;
  const recent = (snapshot.recent ?? []).slice(0, 8);
  const destinations = (snapshot.destinations ?? []).slice(0, 6);
  const enforced = snapshot.enforced === true;
  return (
    <>
      <div class="kt-overview">
        <StatusBand ctx={ctx} />
        <Notes ctx={ctx} />
        <Week ctx={ctx} />
        <div class="kt-cols">
          <Card
            title="Recent activity"
            head={
              <span class="kt-link" {...clickable(() => store.navigate('activity'), 'All activity')}>
                All activity
              </span>
            }
          >
            {recent.length === 0 ? (
              <Empty>
                {running
                  ? 'Nothing recorded yet. Use any AI app as usual — events show up here.'
                  : 'Turn on protection to start scanning AI traffic.'}
              </Empty>
            ) : (
              recent.map((e) => {
                const s = eventSummary(e);
                return (
                  <ActRow
                    key={e.id}
                    tone={decisionTone(e.decision)}
                    app={e.app}
                    title={s.title}
                    sub={s.sub}
                    time={relativeAge(e.ts)}
                    onClick={() => store.openEvent(e.id)}
                  />
                );
              })
            )}
          </Card>
          <Card title="Top destinations" head={<span class="kt-card-note">Last 7 days</span>}>
            {destinations.length === 0 ? (
              <Empty>No AI traffic seen from this device yet.</Empty>
            ) : (
              destinations.map((d) => <Destination key={`${d.app}\u0000${d.host}`} d={d} />)
            )}
          </Card>
        </div>
      </div>
      <Footer split>
        <span class="kt-footer-meta">
          <Icon name="lock" size={12} />
          {enforced ? 'Managed by your organization' : 'Inspected on this device'}
        </span>
      </Footer>
    </>
  );
}
