import type { ProtectionStatus, StatusSnapshot } from '../types';

export type Direction = 'on' | 'off';

export interface Route {
  name: string;
  /** The event of a "detail" route. */
  id?: number | string;
}

/** The section a route belongs to: an event's detail lives in Activity. */
export function sectionOf(route: Route): string {
  return route.name === 'detail' ? 'activity' : route.name;
}

export interface SectionInfo {
  name: string;
  label: string;
  icon: string;
}

export const SECTIONS: SectionInfo[] = [
  { name: 'default', label: 'Overview', icon: 'shield' },
  { name: 'activity', label: 'Activity', icon: 'list' },
  { name: 'tools', label: 'AI Tools', icon: 'spark' },
  { name: 'devices', label: 'This device', icon: 'monitor' },
  { name: 'settings', label: 'Settings', icon: 'cog' },
  { name: 'help', label: 'Help', icon: 'question' },
  { name: 'about', label: 'About', icon: 'info' },
];

export function screenClass(section: string): string {
  if (section === 'activity') return 'qv-screen is-panes';
  if (section === 'default') return 'qv-screen';
  return 'qv-screen is-narrow';
}

/** Conditions every drawing derives from the snapshot and the protection status. */
export interface Derived {
  /** The proxy answers now. */
  running: boolean;
  /** The switch is on: the user asked for protection, whether or not it works now. */
  switchOn: boolean;
  /** Protected as `qvnimbrel status` says it: the snapshot's `protected`, with the proxy answering now. */
  protectedNow: boolean;
  needsTrust: boolean;
  /** Protection is not working: the snapshot is degraded, or the switch is on and it is not protected. */
  degradedShown: boolean;
  /** The switch is on but the proxy does not answer: the shell is bringing it back. */
  stopped: boolean;
  actionNeeded: boolean;
  /** Every AI tool is switched off, so running protection inspects nothing. Only a count the
   * snapshot states counts: a shell that sends none keeps the drawings of running. */
  noToolChecked: boolean;
}

export function derive(snapshot: StatusSnapshot | null, protection: ProtectionStatus | null): Derived {
  const running = protection?.running === true;
  const switchOn = protection?.enabled === true;
  const protectedNow = running && snapshot?.protected === true;
  const needsTrust = running && snapshot?.coverage?.ca_trusted !== true && snapshot?.stale !== true;
  // While the switch is on, anything short of protected is protection not working, never off:
  // the proxy stopped before the snapshot knew it, or nothing is routed to it.
  const notWorking = snapshot?.degraded === true || (switchOn && !protectedNow);
  return {
    running,
    switchOn,
    protectedNow,
    needsTrust,
    degradedShown: notWorking && !needsTrust,
    stopped: switchOn && !running,
    actionNeeded: needsTrust || notWorking,
    noToolChecked: snapshot?.monitored_tools === 0,
  };
}

/** What the frame hands to the screens. */
export interface FrameProps {
  snapshot: StatusSnapshot;
  protection: ProtectionStatus | null;
  derived: Derived;
  changing: boolean;
  pending: Direction | null;
  retry: () => void;
  toggle: () => void;
  go: (section: string) => void;
  openEvent: (id: number | string) => void;
}
