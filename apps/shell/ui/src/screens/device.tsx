// This device: the account or organisation this machine is enrolled under, its enrolled
// name and when the fleet service last saw it, and signing it out behind a confirmation.
// Both records are asked for together when the screen is created; nothing reloads on
// the poll. A device record that could not be read leaves the screen failed (no header
// sub) with a "Try again" that asks again, rather than looking as if it were loading.
import { useEffect, useState } from 'preact/hooks';
import { deviceIdentity, signOut as signOutCommand, thisDevice } from '../commands';
import { lastSeen } from '../display';
import { Button, ErrorBanner, Footer, Icon, Pill, Row, ScreenHeader, Section } from '../ui';
import type { DeviceView, Identity } from '../types';
import { errorText, useMounted } from './screen-util';

type DeviceState =
  | { kind: 'loading' }
  | { kind: 'failed' }
  | { kind: 'device'; device: DeviceView }
  | { kind: 'unnamed' }
  | { kind: 'signedOut' };

const PLATFORMS: Record<string, string> = { macos: 'macOS', windows: 'Windows', linux: 'Linux', browser: 'Browser' };

const SIGNED_OUT =
  'Signed out. This machine’s credential has been revoked and removed, and scanning has stopped. ' +
  'To protect it again, connect it from the dashboard.';
const UNNAMED =
  'Kestrelon didn’t say which device this is, so there is nothing to show and no way to sign out from here. ' +
  'This machine is still signed in — try again in a moment.';

export function platformName(platform: string | null | undefined): string {
  if (!platform) return 'Unknown platform';
  return Object.prototype.hasOwnProperty.call(PLATFORMS, platform) ? PLATFORMS[platform] : platform;
}

export function Device() {
  const [state, setState] = useState<DeviceState>({ kind: 'loading' });
  const [error, setError] = useState<string | null>(null);
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [identityError, setIdentityError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const mounted = useMounted();

  const load = () => {
    setState({ kind: 'loading' });
    setIdentity(null);
    setIdentityError(null);
    thisDevice().then(
      (d) => {
        if (!mounted.current) return;
        setState(d && typeof d === 'object' ? { kind: 'device', device: d } : { kind: 'unnamed' });
        setError(null);
      },
      (e) => {
        if (!mounted.current) return;
        setState({ kind: 'failed' });
        setError(errorText(e));
      },
    );
    deviceIdentity().then(
      (id) => {
        if (!mounted.current) return;
        setIdentity(id);
        setIdentityError(null);
      },
      (e) => {
        if (!mounted.current) return;
        setIdentity(null);
        setIdentityError(errorText(e));
      },
    );
  };

  useEffect(load, []);

  const signOut = async () => {
    setSigningOut(true);
    setError(null);
    try {
      await signOutCommand();
      if (!mounted.current) return;
      setConfirming(false);
      setIdentity(null);
      setIdentityError(null);
      setState({ kind: 'signedOut' });
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setSigningOut(false);
    }
  };

  const organisation = identity?.organization_name || 'your organization';
  const notLinked = identity !== null && identity.linked === false;
  const checking = identity === null && identityError === null;

  let sub: string | undefined;
  if (state.kind === 'signedOut') sub = 'Not connected';
  else if (state.kind === 'loading' && error === null) sub = 'Loading…';
  else if (state.kind === 'device') {
    sub = `${platformName(state.device.platform)} · last seen ${lastSeen(state.device.last_seen_at)}`;
  }

  return (
    <>
      <ScreenHeader title="This device" sub={sub} />
      {error !== null && <ErrorBanner text={error} onDismiss={() => setError(null)} />}
      {state.kind !== 'signedOut' && (
        <IdentitySection identity={identity} identityError={identityError} organisation={organisation} />
      )}
      {state.kind === 'signedOut' && (
        <p class="kt-text">{SIGNED_OUT}</p>
      )}
      {state.kind === 'unnamed' && (
        <p class="kt-text">{UNNAMED}</p>
      )}
      {state.kind === 'failed' && (
        <div class="kt-retry">
          <Button variant="secondary" size="sm" onClick={load}>
            Try again
          </Button>
        </div>
      )}
      {state.kind === 'device' && (
        <>
          <Section title="Machine">
            <Row title={state.device.name || 'Unnamed device'} sub="The hostname this machine is enrolled under." />
          </Section>
          <Section title="Sign out">
            <p class="kt-text" id="signout-why">
              {notLinked
                ? `${organisation} manages this device, so it stays signed in from here. An administrator can remove it from the dashboard.`
                : checking
                  ? 'Checking what this machine is signed in as…'
                  : 'Ends this machine’s access: the credential is revoked and removed, and scanning stops. If Kestrelon can’t be reached, nothing is removed and you stay signed in.'}
            </p>
            <div class="kt-actions">
              {notLinked || checking ? (
                <button type="button" class="kt-btn is-secondary" disabled aria-describedby="signout-why">
                  Sign out
                </button>
              ) : confirming ? (
                <>
                  <Button variant="danger" disabled={signingOut} onClick={() => void signOut()}>
                    {signingOut ? 'Signing out…' : 'Yes, sign out'}
                  </Button>
                  <Button variant="secondary" disabled={signingOut} onClick={() => setConfirming(false)}>
                    Cancel
                  </Button>
                </>
              ) : (
                <Button variant="danger" onClick={() => setConfirming(true)}>
                  Sign out
                </Button>
              )}
            </div>
          </Section>
        </>
      )}
      <Footer split>
        <span class="kt-footer-meta">
          <Icon name="lock" size={11} />
          Other machines in your organization are managed from the dashboard
        </span>
      </Footer>
    </>
  );
}

function IdentitySection({
  identity,
  identityError,
  organisation,
}: {
  identity: Identity | null;
  identityError: string | null;
  organisation: string;
}) {
  if (identityError !== null) {
    return (
      <Section title="Signed in as">
        <p class="kt-text">{`Couldn’t check what this device is signed in as: ${identityError}`}</p>
      </Section>
    );
  }
  if (identity === null) {
    return (
      <Section title="Signed in as">
        <p class="kt-text">Checking…</p>
      </Section>
    );
  }
  if (identity.linked) {
    return (
      <Section title="Signed in as">
        <Row
          title={identity.account_email || identity.account_name || ''}
          sub={`Linked to your account in ${organisation}. This machine’s AI traffic is inspected under it.`}
        />
      </Section>
    );
  }
  const label = identity.attribution_label;
  return (
    <Section title="Managed device">
      <p class="kt-text">
        {`Enrolled into ${organisation} by an administrator, so nobody signed in on this machine and Kestrelon has no account for it.`}
        {label ? (
          <>
            {' Its activity is attributed to '}
            <Pill dir="auto">{label}</Pill>
            {' — a label set at rollout, not a verified sign-in.'}
          </>
        ) : null}
      </p>
    </Section>
  );
}
