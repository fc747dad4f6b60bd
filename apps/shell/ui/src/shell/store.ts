// The shell's state for the life of the page and the actions several screens share:
// protection toggle, re-run setup, connect, install update, relaunch, and the toast.
// Screens read it through the app and call its actions; nothing here is persisted.
import { errorText, listen } from '../bridge';
import * as commands from '../commands';
import type { ConnectResult, UpdateInfo } from '../types';
import { type FeedState, StatusFeed, startPolling } from './feed';

export interface Route {
  name: string;
  id?: number;
}

export interface ShellState extends FeedState {
  route: Route;
  toggling: boolean;
  requested: boolean | null; // the state a running change turns protection to
  connecting: boolean;
  awaitingBrowser: boolean;
  actionError: string | null;
  toast: string | null;
  updating: boolean;
  updateOffer: UpdateInfo | null;
  stagedVersion: string | null;
  // `update-none` events since the section became `settings` (0 on every other section):
  // Settings says "You’re up to date" for them, and a check that ended elsewhere says
  // nothing there later.
  upToDate: number;
}

export const TOAST_MS = 1900;

// The section a route shows: an event's detail is shown in Activity.
function sectionName(route: Route): string {
  return route.name === 'detail' ? 'activity' : route.name;
}

export class ShellStore {
  readonly feed = new StatusFeed();
  state: ShellState;
  private readonly listeners = new Set<(s: ShellState) => void>();
  private toastTimer: ReturnType<typeof setTimeout> | null = null;

  // `section`: the section the page opens on (see address.ts).
  constructor(section = 'default') {
    this.state = {
      ...this.feed.state,
      route: { name: section },
      toggling: false,
      requested: null,
      connecting: false,
      awaitingBrowser: false,
      actionError: null,
      toast: null,
      updating: false,
      updateOffer: null,
      stagedVersion: null,
      upToDate: 0,
    };
    this.feed.subscribe((f) => {
      const patch: Partial<ShellState> = { ...f };
      if (f.protection?.configured) patch.awaitingBrowser = false;
      this.set(patch);
    });
  }

  subscribe(fn: (s: ShellState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  set(patch: Partial<ShellState>): void {
    if (patch.route && sectionName(patch.route) !== sectionName(this.state.route)) patch = { ...patch, upToDate: 0 };
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn(this.state);
  }

  // The poll and the four event subscriptions; returns the teardown.
  start(doc: Document = document): () => void {
    const stops = [
      startPolling(this.feed, doc),
      listen('navigate', (p) => {
        const section = (p as { section?: unknown } | null)?.section;
        if (typeof section === 'string' && section) this.navigate(section);
      }),
      // After `navigate`: the tray sends it before its check, and when both wait for a
      // page still loading, each subscription replays its own queue in this order.
      listen('update-none', () => {
        if (sectionName(this.state.route) === 'settings') this.set({ upToDate: this.state.upToDate + 1 });
      }),
      listen('update-available', (p) => {
        if (p && typeof p === 'object') this.set({ updateOffer: p as UpdateInfo });
      }),
      listen('update-staged', (p) => {
        const version = (p as { version?: unknown } | null)?.version;
        if (typeof version === 'string') this.set({ stagedVersion: version });
      }),
    ];
    return () => {
      for (const stop of stops) stop();
      this.feed.close();
      if (this.toastTimer !== null) clearTimeout(this.toastTimer);
    };
  }

  refreshNow = (): void => {
    void this.feed.poll();
  };

  // The section on show, as `navigate` names it.
  section(): string {
    return sectionName(this.state.route);
  }

  navigate = (section: string): void => {
    this.set({ route: { name: section } });
  };

  openEvent = (id: number): void => {
    this.set({ route: { name: 'detail', id } });
  };

  showToast = (text: string): void => {
    if (this.toastTimer !== null) clearTimeout(this.toastTimer);
    this.set({ toast: text });
    this.toastTimer = setTimeout(() => {
      this.toastTimer = null;
      this.set({ toast: null });
    }, TOAST_MS);
  };

  clearActionError = (): void => {
    this.set({ actionError: null });
  };

  toggle = async (): Promise<void> => {
    const status = this.state.protection;
    if (!status || this.state.toggling) return;
    const enabled = !status.running;
    this.set({ toggling: true, requested: enabled, actionError: null });
    try {
      await commands.setProtection({ enabled });
      await this.feed.refreshProtection();
      this.showToast(enabled ? 'Protection on' : 'Protection off');
    } catch (e) {
      this.set({ actionError: errorText(e) });
    } finally {
      this.set({ toggling: false, requested: null });
    }
  };

  // Turns protection on and stores the status that follows; rejects with the text.
  private async turnOn(): Promise<void> {
    this.set({ toggling: true, requested: true });
    try {
      try {
        await commands.setProtection({ enabled: true });
      } catch (e) {
        await this.feed.refreshProtection().catch(() => {});
        throw errorText(e);
      }
      await this.feed.refreshProtection();
    } finally {
      this.set({ toggling: false, requested: null });
    }
  }

  rerunSetup = async (): Promise<void> => {
    if (this.state.toggling) return;
    this.set({ actionError: null });
    try {
      await this.turnOn();
      this.showToast('Setup re-run');
    } catch (e) {
      this.set({ actionError: errorText(e) });
    }
  };

  connect = async (): Promise<void> => {
    if (this.state.connecting) return;
    const managed = this.state.protection?.managed_enrolment === true;
    this.set({ connecting: true, actionError: null, awaitingBrowser: !managed });
    let result: ConnectResult | null;
    try {
      result = await commands.connect();
    } catch (e) {
      this.set({ connecting: false, actionError: errorText(e), awaitingBrowser: false });
      return;
    }
    this.set({ connecting: false });
    try {
      await this.turnOn();
      this.showToast(result?.linked && result.account_email ? `Signed in as ${result.account_email}` : 'Device connected');
    } catch (e) {
      this.set({
        actionError: `Device connected, but protection could not be turned on: ${errorText(e)} — your AI apps are not protected yet. Use Turn on protection to try again.`,
      });
    }
  };

  // Both end the agent on success; a failure re-enables the button and says why.
  private async updateCommand(run: () => Promise<null>): Promise<void> {
    if (this.state.updating) return;
    this.set({ updating: true });
    try {
      await run();
    } catch (e) {
      this.set({ updating: false, actionError: errorText(e) });
    }
  }

  installUpdate = (): Promise<void> => this.updateCommand(commands.installUpdate);
  relaunch = (): Promise<void> => this.updateCommand(commands.relaunch);
}
