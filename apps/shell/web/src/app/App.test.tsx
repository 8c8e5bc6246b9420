import { fireEvent, render, screen } from '@testing-library/preact';
import { render as renderNow } from 'preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { NOW, OFF, ON, snapshot } from '../test/fixtures';
import { argsOf, count, deferred, emit, failWith, reply } from '../test/shell';
import { tick } from '../test/tick';
import { App } from './App';

function setDocumentHidden(hidden: boolean) {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
  reply('state', snapshot());
  reply('protection_status', ON);
  reply('set_protection', null);
});

describe('poll schedule', () => {
  it('polls at once, then every 3 s while visible', async () => {
    render(<App />);
    await tick();
    expect(count('state')).toBe(1);
    await tick(2999);
    expect(count('state')).toBe(1);
    await tick(1);
    expect(count('state')).toBe(2);
    await tick(6000);
    expect(count('state')).toBe(4);
  });

  it('stops while the window is hidden, even across a document visibility change, and polls at once when shown', async () => {
    render(<App />);
    await tick();
    emit('window-visibility', false);
    await tick(5000);
    setDocumentHidden(false);
    await tick(5000);
    expect(count('state')).toBe(1);
    emit('window-visibility', true);
    await tick();
    expect(count('state')).toBe(2);
    await tick(3000);
    expect(count('state')).toBe(3);
  });

  it('ignores visibility events aimed at another window', async () => {
    render(<App />);
    await tick();
    emit('window-visibility', false, null);
    await tick(3000);
    expect(count('state')).toBe(2);
  });

  it('runs the first cycle when the page starts hidden, then waits until it is shown', async () => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    render(<App />);
    await tick(9000);
    expect(count('state')).toBe(1);
    setDocumentHidden(false);
    await tick();
    expect(count('state')).toBe(2);
  });

  it('stops every timer when the frame goes away', async () => {
    const { unmount } = render(<App />);
    await tick();
    unmount();
    await tick(10000);
    expect(count('state')).toBe(1);
  });
});

describe('loading, error and reconnecting', () => {
  it('shows the error screen, and Try again runs one cycle', async () => {
    reply('state', failWith('connection refused'));
    render(<App />);
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('Couldn’t reach the agent: connection refused');
    reply('state', snapshot());
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await tick();
    expect(screen.getByRole('navigation', { name: 'Sections' })).toBeTruthy();
  });

  it('keeps the last snapshot and shows the reconnecting line after a later failure', async () => {
    render(<App />);
    await tick();
    reply('state', failWith('gone'));
    await tick(3000);
    expect(screen.getByRole('status').textContent).toBe('Reconnecting to the agent…');
    expect(screen.getByText('You’re protected')).toBeTruthy();
    reply('state', snapshot());
    await tick(3000);
    expect(screen.queryByText('Reconnecting to the agent…')).toBeNull();
  });

  it('is protected again at the next poll once a tool is monitored', async () => {
    reply('state', snapshot({ monitored_tools: 0 }));
    render(<App />);
    await tick();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('No AI tool is being checked');
    expect(screen.getByText('No AI tool checked')).toBeTruthy();
    expect(screen.queryByText('Protected')).toBeNull();
    reply('state', snapshot({ monitored_tools: 1 }));
    await tick(3000);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('You’re protected');
    expect(screen.getByText('Protected')).toBeTruthy();
    expect(screen.queryByText('No AI tool checked')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Choose AI tools' })).toBeNull();
  });

  it('shows reconnecting when state goes unanswered for a poll interval, and never stacks a second call', async () => {
    render(<App />);
    await tick();
    const held = deferred();
    reply('state', () => held.promise);
    await tick(3000);
    expect(count('state')).toBe(2);
    await tick(2999);
    expect(screen.queryByRole('status')).toBeNull();
    await tick(1);
    expect(screen.getByRole('status').textContent).toBe('Reconnecting to the agent…');
    await tick(30000);
    expect(count('state')).toBe(2);
    held.resolve(snapshot());
    await tick();
    expect(screen.queryByText('Reconnecting to the agent…')).toBeNull();
    await tick(3000);
    expect(count('state')).toBe(3);
  });

  it('shows the error screen when the first state call goes unanswered, and the window once it answers', async () => {
    const held = deferred();
    reply('state', () => held.promise);
    render(<App />);
    await tick(3000);
    expect(screen.getByRole('alert').textContent).toBe('Couldn’t reach the agent: the shell did not answer');
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await tick(6000);
    expect(count('state')).toBe(1);
    held.resolve(snapshot());
    await tick();
    expect(screen.getByRole('navigation', { name: 'Sections' })).toBeTruthy();
  });

  it('without a protection status: no Welcome, "Not protected", no toggle', async () => {
    reply('protection_status', failWith('no'));
    render(<App />);
    await tick();
    expect(screen.queryByText('Welcome to Quorvel')).toBeNull();
    expect(screen.getByText('Not protected')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /protection/ })).toBeNull();
    expect(screen.queryByText('Enforced')).toBeNull();
  });
});

describe('routing', () => {
  it('keeps the Welcome screen when navigate names a section', async () => {
    reply('protection_status', { ...OFF, configured: false });
    render(<App />);
    await tick();
    emit('navigate', { section: 'settings' });
    await tick();
    expect(screen.getByText('Welcome to Quorvel')).toBeTruthy();
    expect(screen.queryByRole('navigation')).toBeNull();
  });

  it('draws the Overview narrow for an unknown section, marks no item and keeps the action banner', async () => {
    reply('state', snapshot({ coverage: { ca_trusted: false, services: [] } }));
    const { container } = render(<App />);
    await tick();
    expect(screen.queryByText('Action needed — approve HTTPS inspection.')).toBeNull();
    emit('navigate', { section: 'nowhere' });
    await tick();
    expect(container.querySelector('.qv-screen')?.className).toBe('qv-screen is-narrow');
    expect(screen.getByText('Finish setup')).toBeTruthy();
    expect(container.querySelector('[aria-current]')).toBeNull();
    expect(screen.getByText('Action needed — approve HTTPS inspection.')).toBeTruthy();
    emit('navigate', { section: '' });
    await tick();
    expect(container.querySelector('.qv-screen')?.className).toBe('qv-screen is-narrow');
  });

  it('moves focus to the new screen’s title on a change of section', async () => {
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Activity' }));
    await tick();
    expect(document.activeElement?.textContent).toBe('Activity');
    expect(screen.getByRole('button', { name: 'Activity' }).getAttribute('aria-current')).toBe('page');
  });

  it('shows the note when the detail’s event has left recent', async () => {
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: /^API key blocked/ }));
    await tick();
    expect(screen.getByText('Event detail')).toBeTruthy();
    reply('state', snapshot({ recent: [] }));
    await tick(3000);
    expect(screen.getByText('Select an event to see what was caught and where it was going.')).toBeTruthy();
  });
});

describe('update banners', () => {
  it('keeps the events the shell sends as soon as the page has loaded, before any frame is drawn', async () => {
    // The shell holds events sent while the page loads and delivers them when it has finished
    // loading, which can be before the browser draws a frame (never, while the window is hidden).
    const root = document.body.appendChild(document.createElement('div'));
    renderNow(<App />, root);
    emit('update-available', { version: '0.9.0', current_version: '0.8.2', notes: null, pub_date: null }, null);
    emit('navigate', { section: 'activity' });
    await tick(200);
    expect(screen.getByRole('navigation', { name: 'Sections' })).toBeTruthy();
    expect(screen.getByText('Update available (v0.9.0).')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Activity' }).getAttribute('aria-current')).toBe('page');
    renderNow(null, root);
    root.remove();
  });

  it('shows the staged update instead of the offer, and a failed install re-enables its button', async () => {
    reply('install_update', failWith('signature did not verify'));
    render(<App />);
    await tick();
    emit('update-available', { version: '0.9.0', current_version: '0.8.2', notes: null, pub_date: null }, null);
    await tick();
    const install = screen.getByRole('button', { name: 'Restart to update' });
    fireEvent.click(install);
    fireEvent.click(install);
    await tick();
    expect(count('install_update')).toBe(1);
    expect(screen.getByRole('alert').textContent).toBe('signature did not verify');
    expect((screen.getByRole('button', { name: 'Restart to update' }) as HTMLButtonElement).disabled).toBe(false);
    emit('update-staged', { version: '0.9.1' }, null);
    await tick();
    expect(screen.getByText('Update ready (v0.9.1).')).toBeTruthy();
    expect(screen.queryByText('Update available (v0.9.0).')).toBeNull();
  });
});

describe('flows and toasts', () => {
  it('ignores a second toggle and Retry while a change is in flight', async () => {
    const held = deferred();
    reply('set_protection', () => held.promise);
    reply('state', snapshot({ degraded: true, degradation_reason: 'the proxy gave up' }));
    render(<App />);
    await tick();
    const toggle = screen.getByRole('button', { name: 'Turn off protection' });
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    const retry = screen.getByRole('button', { name: 'Retrying…' }) as HTMLButtonElement;
    expect(retry.disabled).toBe(true);
    fireEvent.click(retry);
    await tick();
    expect(count('set_protection')).toBe(1);
    expect(screen.getByRole('button', { name: 'Disconnecting…' })).toBeTruthy();
    held.resolve(null);
    await tick();
    expect(screen.getByRole('status').textContent).toBe('Protection off');
  });

  it('turns protection off while the switch is on and the proxy is down, and the sidebar never says protected', async () => {
    const retrying =
      'the inspection proxy could not be restarted, so Quorvel keeps trying — check whether another program is ' +
      'using port 23003 (error: port in use)';
    reply('state', snapshot({ degraded: true, degradation_reason: retrying }));
    reply('protection_status', { ...ON, running: false });
    render(<App />);
    await tick();
    expect(screen.queryByText('Protected')).toBeNull();
    expect(screen.getByText('Action needed')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Turn on protection' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Turn off protection' }));
    await tick();
    expect(argsOf('set_protection')).toEqual([{ enabled: false }]);
  });

  it.each([
    ['a click', (el: HTMLElement) => fireEvent.click(el)],
    ['Enter', (el: HTMLElement) => fireEvent.keyDown(el, { key: 'Enter' })],
    ['Escape', (el: HTMLElement) => fireEvent.keyDown(el, { key: 'Escape' })],
  ])('shows a failed change in the error banner, which takes focus and is cleared by %s', async (_, clear) => {
    reply('set_protection', failWith('the proxy did not stop within 30 s'));
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Turn off protection' }));
    await tick();
    const banner = screen.getByRole('alert');
    expect(banner.textContent).toBe('the proxy did not stop within 30 s');
    expect(banner.tabIndex).toBe(0);
    clear(banner);
    await tick();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('keeps a toast 1900 ms; the same text does not extend it', async () => {
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Turn off protection' }));
    await tick();
    await tick(1000);
    fireEvent.click(screen.getByRole('button', { name: 'Turn off protection' }));
    await tick();
    expect(screen.getByText('Protection off')).toBeTruthy();
    await tick(900);
    expect(screen.queryByText('Protection off')).toBeNull();
  });

  it('restarts the 1900 ms for a different text', async () => {
    reply('state', snapshot({ degraded: true, degradation_reason: 'the proxy gave up' }));
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Turn off protection' }));
    await tick();
    await tick(1000);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await tick();
    expect(screen.getByText('Setup re-run')).toBeTruthy();
    await tick(1000);
    expect(screen.getByText('Setup re-run')).toBeTruthy();
    await tick(900);
    expect(screen.queryByText('Setup re-run')).toBeNull();
  });

  it('clears a failed change’s banner once its state has moved on, never on a poll that began before it', async () => {
    // Turning off ended the proxy but left the setting: the switch stays on, nothing runs.
    let status = ON;
    reply('protection_status', () => status);
    const stop = deferred();
    reply('set_protection', () => stop.promise);
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Turn off protection' }));
    await tick();
    // A poll asked while the change ran answers after the failure, with the state before it.
    const late = deferred();
    reply('protection_status', () => late.promise);
    await tick(3000);
    status = { ...ON, running: false };
    reply('protection_status', () => status);
    stop.reject('could not clear the desktop proxy setting: gsettings set mode failed');
    await tick();
    late.resolve(ON);
    await tick();
    expect(screen.getByRole('alert').textContent).toBe(
      'could not clear the desktop proxy setting: gsettings set mode failed',
    );
    await tick(3000);
    expect(screen.getByRole('alert')).toBeTruthy();
    // The supervisor brings the proxy back: protected again, and the banner goes.
    status = ON;
    await tick(3000);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('You’re protected')).toBeTruthy();
  });

  it('clears a failed Retry’s banner once protection is turned off elsewhere', async () => {
    let status: typeof ON = { ...ON, running: false };
    reply('protection_status', () => status);
    reply('state', snapshot({ degraded: true, degradation_reason: 'the inspection proxy could not be restarted' }));
    reply('set_protection', failWith('another user (uid 1002) holds 127.0.0.1:23003'));
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('another user (uid 1002) holds 127.0.0.1:23003');
    await tick(3000);
    expect(screen.getByRole('alert')).toBeTruthy();
    status = OFF;
    await tick(3000);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('turn on again reads the status after a failed change and reports the change’s error', async () => {
    reply('state', snapshot({ degraded: true }));
    reply('set_protection', failWith('port busy'));
    render(<App />);
    await tick();
    const before = count('protection_status');
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await tick();
    expect(count('protection_status')).toBe(before + 1);
    expect(screen.getByRole('alert').textContent).toBe('port busy');
  });
});

describe('welcome and connecting', () => {
  it('connects a managed machine once by itself, then turns protection on', async () => {
    let configured = false;
    reply('protection_status', () => ({ ...OFF, configured, managed_enrolment: true }));
    const connected = deferred();
    reply('connect', () => connected.promise);
    render(<App />);
    await tick();
    expect(screen.getByText('Connecting this computer for your organisation…')).toBeTruthy();
    expect(count('connect')).toBe(1);
    configured = true;
    connected.resolve({ account_email: null, organization_name: 'Acme', linked: false, attribution_label: '' });
    await tick();
    expect(count('connect')).toBe(1);
    expect(count('set_protection')).toBe(1);
    expect(screen.getByRole('status').textContent).toBe('Device connected');
  });

  it('connects by itself once when a later poll makes the machine managed', async () => {
    let managed = false;
    reply('protection_status', () => ({ ...OFF, configured: false, managed_enrolment: managed }));
    const connected = deferred();
    reply('connect', () => connected.promise);
    render(<App />);
    await tick();
    expect(screen.getByRole('button', { name: 'Connect this device' })).toBeTruthy();
    managed = true;
    await tick(3000);
    expect(screen.getByText('Connecting this computer for your organisation…')).toBeTruthy();
    await tick(3000);
    expect(count('connect')).toBe(1);
    connected.reject('enrolment token refused');
    await tick();
    expect(screen.getByRole('button', { name: 'Try connecting again' })).toBeTruthy();
  });

  it('offers Try connecting again only after a failed managed connect', async () => {
    reply('protection_status', { ...OFF, configured: false, managed_enrolment: true });
    reply('connect', failWith('enrolment token refused'));
    render(<App />);
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('enrolment token refused');
    fireEvent.click(screen.getByRole('button', { name: 'Try connecting again' }));
    await tick();
    expect(count('connect')).toBe(2);
  });

  it('waits for the browser with Reopen sign-in, which opens the same sign-in again until the approval is in', async () => {
    reply('protection_status', { ...OFF, configured: false });
    const connected = deferred();
    reply('connect', () => connected.promise);
    const turnedOn = deferred();
    reply('set_protection', () => turnedOn.promise);
    let waiting = true;
    reply('reopen_sign_in', () => waiting);
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Connect this device' }));
    await tick();
    expect(
      screen.getByText('Finish signing in in your browser — this updates automatically once you’re done.'),
    ).toBeTruthy();
    const reopen = () => screen.getByRole('button', { name: 'Reopen sign-in' }) as HTMLButtonElement;
    fireEvent.click(reopen());
    fireEvent.click(screen.getByRole('button', { name: 'Opening sign-in…' }));
    await tick();
    expect(count('reopen_sign_in')).toBe(1);
    expect(reopen().disabled).toBe(false);
    // The approval is in, the enrolment not yet answered: the shell says nothing waits.
    waiting = false;
    fireEvent.click(reopen());
    await tick();
    expect(count('reopen_sign_in')).toBe(2);
    expect(reopen().disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    // And after the connect, while protection turns on, it stays off: no second connect.
    connected.resolve({
      account_email: 'sam@acme.example',
      organization_name: null,
      linked: true,
      attribution_label: '',
    });
    await tick();
    fireEvent.click(reopen());
    await tick();
    expect(count('connect')).toBe(1);
    expect(count('reopen_sign_in')).toBe(2);
    turnedOn.resolve(null);
    await tick();
    expect(screen.getByRole('status').textContent).toBe('Signed in as sam@acme.example');
  });

  it('cancels the sign-in wait: no error, and Connect this device again', async () => {
    reply('protection_status', { ...OFF, configured: false });
    const connected = deferred();
    reply('connect', () => connected.promise);
    reply('cancel_sign_in', () => {
      connected.reject('the sign-in was cancelled');
      return true;
    });
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Connect this device' }));
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await tick();
    expect(count('cancel_sign_in')).toBe(1);
    expect(screen.queryByRole('alert')).toBeNull();
    expect((screen.getByRole('button', { name: 'Connect this device' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('clears a banner whose cause has gone: a connect error once the device is configured', async () => {
    let configured = false;
    reply('protection_status', () => ({ ...OFF, configured }));
    reply('connect', failWith('the sign-in was not approved in time'));
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Connect this device' }));
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('the sign-in was not approved in time');
    await tick(3000);
    expect(screen.getByRole('alert').textContent).toBe('the sign-in was not approved in time');
    configured = true;
    await tick(3000);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('navigation', { name: 'Sections' })).toBeTruthy();
  });

  it('wraps a failed turn-on after connecting', async () => {
    reply('protection_status', { ...OFF, configured: false });
    reply('connect', { account_email: '', linked: true });
    reply('set_protection', failWith('port busy'));
    render(<App />);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Connect this device' }));
    await tick();
    expect(screen.getByRole('alert').textContent).toBe(
      'Device connected, but protection could not be turned on: port busy — your AI apps are not protected yet. Use Turn on protection to try again.',
    );
  });
});
