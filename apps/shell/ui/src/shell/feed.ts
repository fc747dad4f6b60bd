// The status every screen reads: the last snapshot (`state`) and protection status
// (`protection_status`), polled every 3 s while the window is visible.
//
// Polls may overlap and answers arrive in the order the agent finishes them, so each
// call is numbered when it starts and an answer (or failure) is applied only when it
// is newer than the last one applied: a late answer never puts older state back.
// The actions' `protection_status` calls share the numbering with the poll's.
import { errorText, listen } from '../bridge';
import * as commands from '../commands';
import type { ProtectionStatus, StatusSnapshot } from '../types';

export interface FeedState {
  snapshot: StatusSnapshot | null;
  pollError: string | null; // a failed `state` while no snapshot ever came
  reconnecting: boolean; // the latest poll failed after a snapshot had come
  everSucceeded: boolean;
  protection: ProtectionStatus | null;
}

export const POLL_INTERVAL_MS = 3000;

export class StatusFeed {
  state: FeedState = { snapshot: null, pollError: null, reconnecting: false, everSucceeded: false, protection: null };
  private stateSeq = 0;
  private stateApplied = 0;
  private statusSeq = 0;
  private statusApplied = 0;
  private closed = false;
  private readonly listeners = new Set<(s: FeedState) => void>();

  subscribe(fn: (s: FeedState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  close(): void {
    this.closed = true;
  }

  private set(patch: Partial<FeedState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn(this.state);
  }

  // One poll: `state` and `protection_status` at once; a failed protection status
  // counts as no answer.
  async poll(): Promise<void> {
    const stateN = ++this.stateSeq;
    const statusN = ++this.statusSeq;
    const [snap, status] = await Promise.allSettled([
      commands.state(),
      commands.protectionStatus(),
    ]);
    if (this.closed || stateN <= this.stateApplied) return;
    this.stateApplied = stateN;
    if (snap.status === 'fulfilled') {
      const patch: Partial<FeedState> = { snapshot: snap.value, everSucceeded: true, pollError: null, reconnecting: false };
      if (status.status === 'fulfilled' && statusN > this.statusApplied) {
        this.statusApplied = statusN;
        patch.protection = status.value;
      }
      this.set(patch);
    } else if (this.state.everSucceeded) {
      this.set({ reconnecting: true });
    } else {
      this.set({ pollError: errorText(snap.reason) });
    }
  }

  // The protection status after an action; rejects with the error text.
  async refreshProtection(): Promise<ProtectionStatus> {
    const n = ++this.statusSeq;
    let status: ProtectionStatus;
    try {
      status = await commands.protectionStatus();
    } catch (e) {
      throw errorText(e);
    }
    if (!this.closed && n > this.statusApplied) {
      this.statusApplied = n;
      this.set({ protection: status });
    }
    return status;
  }
}

// Polls at once, then every 3 s while the page counts as visible: the document is not
// hidden and the last `window-visibility` was not false. Showing or focusing the
// window polls at once. Returns the teardown.
export function startPolling(feed: StatusFeed, doc: Document = document, intervalMs = POLL_INTERVAL_MS): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let windowVisible: boolean | null = null;
  let live = true;
  const tick = () => {
    if (live) void feed.poll();
  };
  const visible = () => !doc.hidden && windowVisible !== false;
  const schedule = (refreshNow: boolean) => {
    if (!live) return;
    if (visible()) {
      if (refreshNow) tick();
      if (timer === null) timer = setInterval(tick, intervalMs);
    } else if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
  const onDocVisibility = () => schedule(true);
  tick();
  doc.addEventListener('visibilitychange', onDocVisibility);
  schedule(false);
  const stopWindow = listen('window-visibility', (payload) => {
    windowVisible = payload !== false;
    schedule(true);
  });
  return () => {
    live = false;
    if (timer !== null) clearInterval(timer);
    timer = null;
    doc.removeEventListener('visibilitychange', onDocVisibility);
    stopWindow();
  };
}
