// The page: banners, then the Welcome screen or the sidebar and the section's screen,
// then the toast. Everything renders from the shell store's state.
//
// Outside texts (previews, hosts, tool, device and account names, setting values) carry
// dir="auto", so each runs in its own direction in a left-to-right layout.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Button, ScreenBoundary, Toast } from '../ui';
import { Welcome } from '../screens/welcome';
import { Banners } from './banners';
import { type ScreenContext, sectionDef, sectionOf } from './sections';
import { Sidebar } from './sidebar';
import type { ShellState, ShellStore } from './store';

function useStore(store: ShellStore): ShellState {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(setState);
  }, [store]);
  return state;
}

// Running, but the inspection certificate is not trusted (and the agent is current).
export function needsTrustOf(state: ShellState): boolean {
  return !!(state.protection?.running && state.snapshot && !state.snapshot.coverage?.ca_trusted && !state.snapshot.stale);
}

export function App({ store, autostart = true }: { store: ShellStore; autostart?: boolean }) {
  const state = useStore(store);
  useEffect(() => (autostart ? store.start() : undefined), [store, autostart]);

  const section = sectionOf(state.route);
  const snapshot = state.snapshot;
  const needsTrust = needsTrustOf(state);
  const degraded = !!snapshot?.degraded && !needsTrust;
  const welcome = !!snapshot && state.protection !== null && !state.protection.configured;
  const body = !snapshot ? (state.pollError !== null ? 'error' : 'loading') : welcome ? 'welcome' : 'sections';

  // Focus moves to the screen's title whenever the section or the body changes.
  const screenArea = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const title = screenArea.current?.querySelector<HTMLElement>('[data-screen-title]');
    title?.focus({ preventScroll: true });
  }, [body, section]);

  let content;
  if (body === 'error') {
    content = (
      <div class="kt-screen" ref={screenArea}>
        <div class="kt-fallback">
          <h1 data-screen-title tabIndex={-1}>
            Kestrelon Vantle
          </h1>
          <p class="kt-err" role="alert">
            Couldn’t reach the agent: {state.pollError}
          </p>
          <Button variant="secondary" size="sm" onClick={store.refreshNow}>
            Try again
          </Button>
        </div>
      </div>
    );
  } else if (body === 'loading') {
    content = (
      <div class="kt-screen" ref={screenArea}>
        <div class="kt-page">
          <h1>Kestrelon Vantle</h1>
          <p class="kt-loading">Loading…</p>
        </div>
      </div>
    );
  } else if (body === 'welcome') {
    content = (
      <div class="kt-screen" ref={screenArea}>
        <Welcome
          connecting={state.connecting}
          awaitingBrowser={state.awaitingBrowser}
          managed={state.protection?.managed_enrolment === true}
          onConnect={store.connect}
        />
      </div>
    );
  } else {
    const def = sectionDef(section);
    const ctx: ScreenContext = {
      store,
      state,
      snapshot: snapshot!,
      protection: state.protection,
      route: state.route,
      needsTrust,
      degraded,
    };
    const cls = def.layout === 'panes' ? 'kt-screen is-panes' : def.layout === 'narrow' ? 'kt-screen is-narrow' : 'kt-screen';
    const onOverview = section === 'default';
    content = (
      <div class="kt-shell">
        <Sidebar section={section} snapshot={snapshot!} protection={state.protection} onSelect={store.navigate} />
        {/* A new element per section: the entrance plays again and the screen starts over. */}
        <main key={section} class={cls} ref={screenArea}>
          <ScreenBoundary
            actionLabel={onOverview ? 'Try again' : 'Go to Overview'}
            onAction={onOverview ? undefined : () => store.navigate('default')}
          >
            {def.screen(ctx)}
          </ScreenBoundary>
        </main>
      </div>
    );
  }

  return (
    <div class="kt-app">
      <Banners state={state} store={store} section={section} needsTrust={needsTrust} />
      {content}
      <Toast text={state.toast} />
    </div>
  );
}
