import { About } from '../views/About';
import { Activity } from '../views/Activity';
import { Devices } from '../views/Devices';
import { Help } from '../views/Help';
import { Overview } from '../views/Overview';
import { Settings } from '../views/Settings';
import { Tools } from '../views/Tools';
import { ErrorBoundary } from './ErrorBoundary';
import { screenClass, type FrameProps, type Route } from './frame';

function Screen({ section, route, frame }: { section: string; route: Route; frame: FrameProps }) {
  switch (section) {
    case 'activity':
      return <Activity frame={frame} selectedId={route.name === 'detail' ? route.id : undefined} />;
    case 'tools':
      return <Tools locked={frame.snapshot.stale === true} />;
    case 'devices':
      return <Devices />;
    case 'settings':
      return <Settings />;
    case 'help':
      return <Help frame={frame} />;
    case 'about':
      return <About frame={frame} go={frame.go} />;
    default:
      return <Overview frame={frame} />;
  }
}

/** The screen of one section; the frame re-creates it (by key) on every change of section. */
export function ScreenArea({ section, route, frame }: { section: string; route: Route; frame: FrameProps }) {
  return (
    <div class={screenClass(section)}>
      <ErrorBoundary overview={section === 'default'} onGoOverview={() => frame.go('default')}>
        <Screen section={section} route={route} frame={frame} />
      </ErrorBoundary>
    </div>
  );
}
