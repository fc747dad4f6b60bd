// Settings: what the organisation manages on this device (read-only, with the problems
// found in its managed configuration), the software-update mode, the beta channel and a
// manual check with the time of the last one. The three answers are loaded when the
// screen is created; one busy flag covers a settings change and a check.
//
// "You’re up to date" comes from the shell: it counts the `update-none` events that
// arrive while this section is shown (`upToDate`, back to 0 whenever the section
// changes), so a check that ended while another section was shown says nothing here.
import { useEffect, useRef, useState } from 'preact/hooks';
import { checkNow as checkNowCommand, getUpdateSettings, managedSettings, removalOffer, setUpdateSettings } from '../commands';
import { relativeAge } from '../display';
import { Button, ErrorBanner, Footer, Icon, ScreenHeader, Switch } from '../ui';
import type { ManagedSettingsView, UpdateSettingsView } from '../types';
import { errorText, useMounted } from './screen-util';

const MODES = [
  { mode: 'automatic', title: 'Automatic', sub: 'Install updates in the background. Recommended.' },
  { mode: 'notify', title: 'Notify me', sub: 'Tell me when one’s ready; I choose when to apply.' },
  { mode: 'off', title: 'Off', sub: 'Don’t check. Required security updates may still apply.' },
];

export function lastCheckedText(lastCheck: number | null | undefined, now?: () => number): string {
  if (!lastCheck) return 'Never checked';
  const age = relativeAge(lastCheck, now);
  return age === 'Just now' ? `Last checked ${age}` : `Last checked ${age} ago`;
}

export function Settings({ upToDate }: { upToDate: number }) {
  const [view, setView] = useState<UpdateSettingsView | null>(null);
  const [managed, setManaged] = useState<ManagedSettingsView | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const upToDateRef = useRef(upToDate);
  upToDateRef.current = upToDate;
  const mounted = useMounted();

  const reload = async () => {
    try {
      const v = await getUpdateSettings();
      if (mounted.current) setView(v);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
  };

  useEffect(() => {
    void reload();
    managedSettings().then(
      (m) => mounted.current && setManaged(m),
      () => mounted.current && setManaged(null),
    );
    // The removal offer is null on this platform, so no removal section is ever drawn.
    removalOffer().catch(() => {});
  }, []);

  useEffect(() => {
    if (upToDate > 0) setNote('You’re up to date');
  }, [upToDate]);

  const setBusyFlag = (b: boolean) => {
    busyRef.current = b;
    if (mounted.current) setBusy(b);
  };

  const change = async (mode: string, channel: string) => {
    if (busyRef.current) return;
    setBusyFlag(true);
    setError(null);
    setView((v) => (v ? { ...v, mode, channel } : v));
    try {
      await setUpdateSettings({ mode, channel });
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
    await reload();
    setBusyFlag(false);
  };

  const checkNow = async () => {
    if (busyRef.current) return;
    setBusyFlag(true);
    setNote(null);
    setError(null);
    const seen = upToDateRef.current;
    try {
      await checkNowCommand();
      if (mounted.current) setNote(upToDateRef.current > seen ? 'You’re up to date' : 'Checked just now');
      await reload();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
    setBusyFlag(false);
  };

  const chooseMode = (mode: string) => {
    if (!view || view.mode_locked || view.mode === mode) return;
    void change(mode, view.channel);
  };

  const showOrg = managed !== null && (managed.settings.length > 0 || managed.problems.length > 0);
  return (
    <>
      <ScreenHeader title="Settings" sub={view ? `v${view.current_version}` : 'Loading…'} />
      {error !== null && <ErrorBanner text={error} onDismiss={() => setError(null)} />}
      {view?.managed && (
        <p class="kt-managed-line">
          <Icon name="lock" size={11} />
          Update settings are managed by your organization.
        </p>
      )}
      {showOrg && managed && (
        <section class="kt-section" role="region" aria-label="Set by your organization">
          <h2 class="kt-section-title">Set by your organization</h2>
          <div class="kt-section-body">
            {managed.settings.length > 0 && (
              <>
                <p class="kt-text">Your organization manages these settings on this device. They can’t be changed here.</p>
                {managed.settings.map((s) => (
                  <div
                    class="kt-row kt-managed-row"
                    key={s.key}
                    aria-label={`${s.label}: ${s.value} (locked)`}
                    data-managed-key={s.key}
                  >
                    <div class="kt-row-meta">
                      <div class="kt-row-title">{s.label}</div>
                      <div class="kt-row-sub kt-wrap" dir="auto">
                        {s.value}
                      </div>
                    </div>
                    <span class="kt-row-trail kt-lock" title="Managed by your organization">
                      <Icon name="lock" size={12} />
                    </span>
                  </div>
                ))}
              </>
            )}
            {managed.problems.length > 0 && (
              <div class="kt-problems" role="status">
                <p class="kt-text">Some of your organization’s settings couldn’t be applied. Give your IT team this:</p>
                <ul>
                  {managed.problems.map((p, i) => (
                    <li key={i} dir="auto">
                      {p}
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </div>
        </section>
      )}
      <section class="kt-section">
        <h2 class="kt-section-title">Software updates</h2>
        <div class="kt-section-body">
          <div class="kt-modes" role="radiogroup" aria-label="Software update mode">
            {MODES.map((m) => {
              const checked = view?.mode === m.mode;
              const locked = view?.mode_locked === true;
              const cls = ['kt-mode', !locked && 'is-tap', checked && 'is-selected', locked && !checked && 'is-dim']
                .filter(Boolean)
                .join(' ');
              return (
                <div
                  key={m.mode}
                  class={cls}
                  role="radio"
                  aria-checked={checked ? 'true' : 'false'}
                  aria-label={m.title}
                  tabIndex={locked ? undefined : 0}
                  onClick={() => chooseMode(m.mode)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.preventDefault();
                      chooseMode(m.mode);
                    }
                  }}
                >
                  <span class="kt-mode-icon">
                    {checked ? <Icon name="checkCircle" size={16} /> : <span class="kt-mode-circle" />}
                  </span>
                  <span class="kt-row-meta">
                    <span class="kt-row-title">{m.title}</span>
                    <span class="kt-row-sub">{m.sub}</span>
                  </span>
                </div>
              );
            })}
          </div>
          <div class="kt-setting-row">
            <div class="kt-row-meta">
              <div class="kt-row-title">Beta updates</div>
              <div class="kt-row-sub">Get new versions earlier, before the stable release.</div>
            </div>
            <Switch
              on={view?.channel === 'beta'}
              locked={view?.channel_locked === true}
              label="Beta updates"
              onChange={(on) => {
                if (!view || view.channel_locked) return;
                void change(view.mode, on ? 'beta' : 'stable');
              }}
            />
          </div>
          <div class="kt-setting-row kt-check-row">
            <Button variant="secondary" size="sm" disabled={busy} onClick={() => void checkNow()}>
              {busy ? 'Checking…' : 'Check now'}
            </Button>
            <span class="kt-check-status">{note ?? lastCheckedText(view?.last_check)}</span>
          </div>
        </div>
      </section>
      <Footer split>
        <span class="kt-footer-meta">
          <Icon name="shield" size={11} />
          Updates are signed and verified on this device
        </span>
      </Footer>
    </>
  );
}
