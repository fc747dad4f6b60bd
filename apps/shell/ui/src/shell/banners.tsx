import { Button, ErrorBanner, ReconnectBanner, UpdateBanner } from '../ui';
import type { ShellState, ShellStore } from './store';

export function Banners({ state, store, section, needsTrust }: { state: ShellState; store: ShellStore; section: string; needsTrust: boolean }) {
  const snapshot = state.snapshot;
  return (
    <>
      {snapshot?.stale && (
        <UpdateBanner kind="critical">Your protection is out of date — updating now to stay secure.</UpdateBanner>
      )}
      {needsTrust && section !== 'help' && section !== 'default' && (
        <UpdateBanner
          kind="action"
          action={
            <Button variant="primary" size="sm" onClick={() => store.navigate('help')}>
              Fix
            </Button>
          }
        >
          Action needed — approve HTTPS inspection.
        </UpdateBanner>
      )}
      {state.stagedVersion !== null ? (
        <UpdateBanner
          action={
            <Button variant="primary" size="sm" disabled={state.updating} onClick={store.relaunch}>
              {state.updating ? 'Relaunching…' : 'Relaunch to apply'}
            </Button>
          }
        >
          Update ready (v{state.stagedVersion}).
        </UpdateBanner>
      ) : (
        state.updateOffer && (
          <UpdateBanner
            action={
              <Button variant="primary" size="sm" disabled={state.updating} onClick={store.installUpdate}>
                {state.updating ? 'Updating…' : 'Restart to update'}
              </Button>
            }
          >
            Update available (v{String(state.updateOffer.version)}).
          </UpdateBanner>
        )
      )}
      {state.reconnecting && <ReconnectBanner />}
      {state.actionError !== null && <ErrorBanner text={state.actionError} onDismiss={store.clearActionError} />}
    </>
  );
}
