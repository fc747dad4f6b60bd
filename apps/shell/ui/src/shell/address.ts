// The open section is part of the page's address (`index.html?section=activity`), not
// only of its state: the window program loads the page at the address of the section
// that was open, and a page loaded again after its web process ended comes back at the
// address it had, so the page starts where it was without waiting for any event. The
// window program also reads the section from the address when the window is hidden.
import { SECTIONS, sectionOf } from './sections';
import type { ShellStore } from './store';

const PARAM = 'section';

// The section an address names; one the section table does not know opens the Overview.
export function sectionInAddress(search: string): string {
  const name = new URLSearchParams(search).get(PARAM);
  return SECTIONS.some((s) => s.name === name) ? name! : 'default';
}

interface AddressWindow {
  location: { search: string };
  history: Pick<History, 'replaceState' | 'state'>;
}

// Keeps the address on the section the store shows, from now on; returns the teardown.
export function followSection(store: ShellStore, win: AddressWindow = window): () => void {
  let shown: string | null = null;
  const write = (section: string) => {
    if (section === shown) return;
    shown = section;
    const search = new URLSearchParams(win.location.search);
    search.set(PARAM, section);
    try {
      win.history.replaceState(win.history.state, '', `?${search.toString()}`);
    } catch {
      // An address the page may not take only costs the section at the next start.
    }
  };
  write(store.section());
  return store.subscribe((s) => write(sectionOf(s.route)));
}
