import { AppMark } from '../components/AppMark';
import { Pill } from '../components/Pill';
import { Icon } from '../icons';
import { SECTIONS } from './frame';

interface SidebarProps {
  section: string;
  actionNeeded: boolean;
  running: boolean;
  noToolChecked: boolean;
  version: string;
  onGo: (section: string) => void;
}

export function Sidebar({ section, actionNeeded, running, noToolChecked, version, onGo }: SidebarProps) {
  return (
    <nav class="qv-sidebar" aria-label="Sections">
      <div class="qv-brand">
        <AppMark />
        <span class="qv-brand-name">Quorvel</span>
      </div>
      <div class="qv-nav">
        {SECTIONS.map((s) => {
          const active = s.name === section;
          return (
            <button
              type="button"
              key={s.name}
              class={`qv-nav-item${active ? ' is-active' : ''}`}
              aria-current={active ? 'page' : undefined}
              onClick={() => onGo(s.name)}
            >
              <Icon name={s.icon} size={14} />
              <span>{s.label}</span>
            </button>
          );
        })}
      </div>
      <div class="qv-sidebar-foot">
        {actionNeeded ? (
          <Pill tone="warning" dot>
            Action needed
          </Pill>
        ) : running && noToolChecked ? (
          <Pill tone="warning" dot>
            No AI tool checked
          </Pill>
        ) : running ? (
          <Pill tone="success" dot>
            Protected
          </Pill>
        ) : (
          <Pill tone="warning" dot>
            Not protected
          </Pill>
        )}
        <span class="qv-sidebar-version">v{version}</span>
      </div>
    </nav>
  );
}
