import { expect } from "vitest";
// Renders the whole page against a mocked agent in a named state.
import { render, screen, waitFor } from '@testing-library/preact';
import { App } from '../shell/app';
import { ShellStore } from '../shell/store';
import type { ProtectionStatus, StatusSnapshot } from '../types';
import { type Answer, MockBridge } from './mock-bridge';

export interface PageState {
  snapshot: StatusSnapshot;
  status: ProtectionStatus;
}

export async function renderPage(state: PageState, answers: Record<string, Answer> = {}) {
  const bridge = new MockBridge({
    state: state.snapshot,
    protection_status: state.status,
    disclosure_notice: { disclosure: 'masked', deployment: 'cloud', organisation_set: false },
    ...answers,
  });
  const store = new ShellStore();
  const view = render(<App store={store} />);
  await waitFor(() => expect(store.state.snapshot).not.toBeNull());
  await waitFor(() => expect(screen.queryByText('Loading…')).toBeNull());
  return { bridge, store, view };
}
