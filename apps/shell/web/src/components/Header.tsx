import type { ComponentChildren } from 'preact';
import { AppMark } from './AppMark';

interface HeaderProps {
  title: string;
  subline?: ComponentChildren;
  right?: ComponentChildren;
  /** False where another element of the screen is its title. */
  screenTitle?: boolean;
}

/** A screen's header; its title is the screen title that takes focus on a change of section. */
export function Header({ title, subline, right, screenTitle = true }: HeaderProps) {
  return (
    <header class="qv-header">
      <AppMark />
      <div class="qv-header-text">
        <h1
          class="qv-header-title"
          data-screen-title={screenTitle ? '' : undefined}
          tabIndex={screenTitle ? -1 : undefined}
        >
          {title}
        </h1>
        {subline !== undefined && subline !== null && subline !== '' && <div class="qv-header-sub">{subline}</div>}
      </div>
      {right}
    </header>
  );
}
