// Help ("HTTPS inspection"): whether encrypted AI traffic can be inspected here, how to
// fix it when not, what leaves the machine, and the diagnostics text copied for support.
// It follows the snapshot on every poll.
//
// Copying asks copy_diagnostics, then writes the clipboard: the main window's view lets
// the page write it after the answer (platform/gtk/web_page.cpp).
import { useEffect, useRef, useState } from 'preact/hooks';
import { copyDiagnostics } from '../commands';
import { MACHINE } from '../display';
import type { ProtectionStatus, StatusSnapshot } from '../types';
import { Button, DisclosureRow, Footer, Icon, ScreenHeader, Section } from '../ui';
import { errorText, useMounted } from './screen-util';

export const COPY_RESET_MS = 4000;

// A status row: a small badge saying good or not, then the text.
export function HelpStatusRow({ good, children }: { good: boolean; children: string }) {
  return (
    <div class="kt-status-row" data-good={good ? 'true' : 'false'}>
      <span class={good ? 'kt-status-badge is-success' : 'kt-status-badge is-warning'} aria-hidden="true">
        {good ? <Icon name="check" size={12} stroke={3} /> : <Icon name="alert" size={12} stroke={2} />}
      </span>
      <span class="kt-status-text-12">{children}</span>
    </div>
  );
}

export function Help({
  snapshot,
  protection,
  retrying,
  onRetry,
}: {
  snapshot: StatusSnapshot;
  protection: ProtectionStatus | null;
  retrying: boolean;
  onRetry: () => void;
}) {
  const running = protection?.running === true;
  const trusted = snapshot.coverage?.ca_trusted === true;
  const active = running && trusted;
  const [label, setLabel] = useState<string | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const mounted = useMounted();

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  // Every click runs the whole sequence and its own reset, 4 s after its outcome.
  const copy = async () => {
    let outcome: string;
    try {
      await navigator.clipboard.writeText(await copyDiagnostics());
      outcome = 'Copied — paste it to us';
    } catch (e) {
      outcome = `Could not read logs: ${errorText(e)}`;
    }
    if (!mounted.current) return;
    setLabel(outcome);
    const t = setTimeout(() => {
      timers.current.delete(t);
      if (mounted.current) setLabel(null);
    }, COPY_RESET_MS);
    timers.current.add(t);
  };

  return (
    <>
      <ScreenHeader title="HTTPS inspection" sub="Approve once to protect encrypted traffic" />
      <div class={active ? 'kt-block is-success' : 'kt-block is-warning'}>
        <div class="kt-block-title">
          <Icon name={active ? 'shieldFilled' : 'alert'} size={13} />
          {active ? 'HTTPS inspection is active' : 'HTTPS inspection needs your approval'}
        </div>
        <p class="kt-block-text">
          {active
            ? `Kestrelon can inspect encrypted AI traffic on this ${MACHINE} and mask sensitive data before it leaves.`
            : 'Most AI traffic is encrypted (HTTPS). To scan it, your system asks you once to accept a security warning that trusts a local certificate. If you dismissed it, encrypted traffic can’t be inspected yet.'}
        </p>
      </div>
      <Section title="Status">
        <HelpStatusRow good={running}>{running ? 'Protection is running' : 'Protection is off'}</HelpStatusRow>
        <HelpStatusRow good={trusted}>{trusted ? 'Local certificate is trusted' : 'Local certificate not trusted'}</HelpStatusRow>
      </Section>
      <Section title={`What leaves this ${MACHINE}`}>
        <DisclosureRow />
      </Section>
      {!active && (
        <Section title="How to fix">
          <p class="kt-fix-step">
            {'1. Tap '}
            <b>Re-run setup</b>
            {' below.'}
          </p>
          <p class="kt-fix-step">
            {'2. When your system asks, accept the security warning to '}
            <b>trust the certificate</b>
            {'.'}
          </p>
          <p class="kt-fix-step">3. This screen will show a green check within a few seconds.</p>
        </Section>
      )}
      <div class="kt-diagnostics">
        <Button variant="secondary" block onClick={() => void copy()}>
          {label ?? 'Copy diagnostics'}
        </Button>
      </div>
      <Footer>
        <div class="kt-help-foot">
        {!active && (
          <Button variant="primary" size="lg" block disabled={retrying} onClick={onRetry}>
            {retrying ? 'Re-running setup…' : 'Re-run setup'}
          </Button>
        )}
        <p class="kt-footer-note">
          {`The certificate is generated on your ${MACHINE} and never leaves it. It only lets Kestrelon read traffic locally before it’s sent.`}
        </p>
        </div>
      </Footer>
    </>
  );
}
