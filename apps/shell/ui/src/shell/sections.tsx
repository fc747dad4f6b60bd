// The sections of the main window, in sidebar order. Adding a screen is one entry
// here: its name (the route), label, icon, layout and how to draw it.
import type { JSX } from 'preact';
import type { IconName } from '../ui';
import type { ProtectionStatus, StatusSnapshot } from '../types';
import type { Route, ShellState, ShellStore } from './store';
import { Overview } from '../screens/overview';
import { About } from '../screens/about';
import { Activity } from '../screens/activity';
import { Device } from '../screens/device';
import { Help } from '../screens/help';
import { Settings } from '../screens/settings';
import { Tools } from '../screens/tools';

// What every screen may read and call.
export interface ScreenContext {
  store: ShellStore;
  state: ShellState;
  snapshot: StatusSnapshot;
  protection: ProtectionStatus | null;
  route: Route;
  needsTrust: boolean;
  degraded: boolean;
}

export interface SectionDef {
  name: string;
  label: string;
  icon: IconName;
  // full: the whole screen area; narrow: content at most 640 px wide; panes: two panes.
  layout: 'full' | 'narrow' | 'panes';
  screen: (ctx: ScreenContext) => JSX.Element;
}

export const OVERVIEW: SectionDef = {
  name: 'default',
  label: 'Overview',
  icon: 'shield',
  layout: 'full',
  screen: (ctx) => <Overview ctx={ctx} />,
};

export const SECTIONS: SectionDef[] = [
  OVERVIEW,
  { name: 'activity', label: 'Activity', icon: 'list', layout: 'panes', screen: (ctx) => <Activity ctx={ctx} /> },
  {
    name: 'tools',
    label: 'AI Tools',
    icon: 'spark',
    layout: 'narrow',
    screen: (ctx) => <Tools locked={ctx.snapshot.stale === true} />,
  },
  { name: 'devices', label: 'This device', icon: 'monitor', layout: 'narrow', screen: () => <Device /> },
  {
    name: 'settings',
    label: 'Settings',
    icon: 'cog',
    layout: 'narrow',
    screen: (ctx) => <Settings upToDate={ctx.state.upToDate} />,
  },
  {
    name: 'help',
    label: 'Help',
    icon: 'question',
    layout: 'narrow',
    screen: (ctx) => (
      <Help snapshot={ctx.snapshot} protection={ctx.protection} retrying={ctx.state.toggling} onRetry={ctx.store.rerunSetup} />
    ),
  },
  {
    name: 'about',
    label: 'About',
    icon: 'info',
    layout: 'narrow',
    screen: (ctx) => <About snapshot={ctx.snapshot} onNavigate={ctx.store.navigate} />,
  },
];

// The section a route shows: an event's detail is shown in Activity.
export function sectionOf(route: Route): string {
  return route.name === 'detail' ? 'activity' : route.name;
}

// A name that is no section draws the Overview in the narrow layout.
export function sectionDef(name: string): SectionDef {
  const found = SECTIONS.find((s) => s.name === name);
  return found ?? { ...OVERVIEW, name, layout: 'narrow' };
}
