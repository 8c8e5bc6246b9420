import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Command, ShellEvent, invoke, invokePolled, listen } from '../ipc';
import { errorText } from '../rules/text';
import type { ConnectResult, ProtectionStatus, StatusSnapshot, UpdateInfo } from '../types';
import { Banners } from './Banners';
import { ErrorBoundary } from './ErrorBoundary';
import { derive, sectionOf, type Direction, type FrameProps, type Route } from './frame';
import { LoadScreens } from './LoadScreens';
import { ScreenArea } from './ScreenArea';
import { Sidebar } from './Sidebar';
import { Toast } from './Toast';
import { Welcome, type SignIn } from '../views/Welcome';

const POLL_MS = 3000;
const TOAST_MS = 1900;
/** The load error when the very first `state` call has had no answer for a poll interval. */
export const NO_ANSWER = 'the shell did not answer';

/** The application root: the poll, the routing, the banners and the flows. */
export function App() {
  const [snapshot, setSnapshot] = useState<StatusSnapshot | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [reconnecting, setReconnecting] = useState(false);
  const [protection, setProtectionState] = useState<ProtectionStatus | null>(null);
  const [offer, setOffer] = useState<UpdateInfo | null>(null);
  const [staged, setStaged] = useState<string | null>(null);
  const [route, setRoute] = useState<Route>({ name: 'default' });
  const [changing, setChangingState] = useState(false);
  const [pending, setPending] = useState<Direction | null>(null);
  const [connecting, setConnectingState] = useState(false);
  const [awaitingBrowser, setAwaitingBrowser] = useState(false);
  const [signIn, setSignInState] = useState<SignIn>('waiting');
  const [actionError, setActionError] = useState<string | null>(null);
  const [toast, setToastState] = useState<string | null>(null);
  const [applying, setApplyingState] = useState(false);

  // Flags read by the flows before any await, so a second click is ignored at once.
  const hasSucceeded = useRef(false);
  const protectionRef = useRef<ProtectionStatus | null>(null);
  const changingRef = useRef(false);
  const connectingRef = useRef(false);
  const signInRef = useRef<SignIn>('waiting');
  // The user ended the sign-in wait, so the connect's refusal that follows is no failure.
  const signInCancelled = useRef(false);
  const applyingRef = useRef(false);
  const toastRef = useRef<string | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const alive = useRef(true);
  // A `state` call still waiting for its answer: no cycle starts another beside it.
  const statePending = useRef(false);
  // Whether the managed Welcome screen now up has started its connect by itself. Kept here,
  // outside the screen's error boundary, so the screen drawn again after a failure starts none.
  const welcomeConnectStarted = useRef(false);
  // When the error banner's text stops being true, read from each protection status: a banner
  // whose cause has gone is cleared rather than left on every screen.
  const errorGone = useRef<((status: ProtectionStatus) => boolean) | null>(null);
  // Poll cycles by the order they started; a cycle that started before the banner was set
  // answers about the state before the failure, so it never clears the banner.
  const cycles = useRef(0);
  const errorSinceCycle = useRef(0);

  function storeProtection(status: ProtectionStatus, cycle: number | null = null) {
    if (!alive.current || !status || typeof status !== 'object') return;
    protectionRef.current = status;
    setProtectionState(status);
    if (status.configured === true) setAwaitingBrowser(false);
    if (cycle !== null && cycle <= errorSinceCycle.current) return;
    if (errorGone.current?.(status)) clearError();
  }

  function setChanging(on: boolean, direction: Direction | null) {
    changingRef.current = on;
    if (!alive.current) return;
    setChangingState(on);
    setPending(direction);
  }

  function setConnecting(on: boolean) {
    connectingRef.current = on;
    if (alive.current) setConnectingState(on);
  }

  function setSignIn(next: SignIn) {
    signInRef.current = next;
    if (alive.current) setSignInState(next);
  }

  function setApplying(on: boolean) {
    applyingRef.current = on;
    if (alive.current) setApplyingState(on);
  }

  function fail(error: unknown, gone: ((status: ProtectionStatus) => boolean) | null = null) {
    if (!alive.current) return;
    errorGone.current = gone;
    errorSinceCycle.current = cycles.current;
    setActionError(errorText(error));
  }

  /** A failed change's banner tells of the state the change left; it goes once that state has
   * moved on: protection switched on or off from elsewhere (the tray, another session), or the
   * proxy running again. */
  function movedOnFrom(left: ProtectionStatus | null): ((status: ProtectionStatus) => boolean) | null {
    if (!left) return null;
    return (status) => status.enabled !== left.enabled || (left.running !== true && status.running === true);
  }

  /** The live state after a failed change, for its banner; the state held when it cannot be read. */
  async function stateAfterFailure(): Promise<ProtectionStatus | null> {
    try {
      storeProtection(await invoke<ProtectionStatus>(Command.protection_status));
    } catch {
      // The change's failure is the one reported.
    }
    return protectionRef.current;
  }

  function clearError() {
    errorGone.current = null;
    if (alive.current) setActionError(null);
  }

  function showToast(text: string) {
    if (!alive.current || toastRef.current === text) return;
    toastRef.current = text;
    setToastState(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => {
      toastRef.current = null;
      if (alive.current) setToastState(null);
    }, TOAST_MS);
  }

  async function cycle() {
    if (statePending.current) return;
    statePending.current = true;
    const thisCycle = ++cycles.current;
    // A shell that stops answering must not leave the last data looking current.
    const stalled = setTimeout(() => {
      if (!alive.current) return;
      if (hasSucceeded.current) setReconnecting(true);
      else setLoadError(NO_ANSWER);
    }, POLL_MS);
    const stateCall = invokePolled<StatusSnapshot>(Command.state).finally(() => {
      clearTimeout(stalled);
      statePending.current = false;
    });
    const [state, status] = await Promise.allSettled([
      stateCall,
      invokePolled<ProtectionStatus>(Command.protection_status),
    ]);
    if (!alive.current) return;
    if (state.status === 'fulfilled') {
      setSnapshot(state.value && typeof state.value === 'object' ? state.value : {});
      hasSucceeded.current = true;
      if (status.status === 'fulfilled') storeProtection(status.value, thisCycle);
      setLoadError(null);
      setReconnecting(false);
    } else if (hasSucceeded.current) {
      setReconnecting(true);
    } else {
      setLoadError(errorText(state.reason));
    }
  }

  // The poll: one cycle at once, then every 3 s while the window is visible.
  // A layout effect, so the listeners are in place when the first drawing returns: the shell
  // delivers the events it held during the page's load as soon as loading ends, which can come
  // before the browser's next frame (and frames wait while the window is hidden), when a plain
  // effect would still be waiting and the events would reach no one.
  useLayoutEffect(() => {
    alive.current = true;
    let timer: ReturnType<typeof setInterval> | undefined;
    let windowShown = true;
    const visible = () => !document.hidden && windowShown;
    const evaluate = (withCycle: boolean) => {
      if (!alive.current) return;
      if (visible()) {
        if (withCycle) void cycle();
        if (timer === undefined) timer = setInterval(() => void cycle(), POLL_MS);
      } else if (timer !== undefined) {
        clearInterval(timer);
        timer = undefined;
      }
    };
    void cycle();
    const onVisibility = () => evaluate(true);
    document.addEventListener('visibilitychange', onVisibility);
    const unlisteners = [
      listen(ShellEvent.window_visibility, (payload, target) => {
        if (target !== 'main') return;
        windowShown = payload !== false;
        evaluate(true);
      }),
      listen(ShellEvent.navigate, (payload, target) => {
        if (target !== 'main' || !payload || typeof payload !== 'object') return;
        const section = (payload as { section?: unknown }).section;
        if (typeof section === 'string' && section !== '') setRoute({ name: section });
      }),
      listen(ShellEvent.update_available, (payload) => {
        if (payload && typeof payload === 'object') setOffer(payload as UpdateInfo);
      }),
      listen(ShellEvent.update_staged, (payload) => {
        const version = payload && typeof payload === 'object' ? (payload as { version?: unknown }).version : undefined;
        if (typeof version === 'string') setStaged(version);
      }),
    ];
    evaluate(false);
    return () => {
      alive.current = false;
      if (timer !== undefined) clearInterval(timer);
      clearTimeout(toastTimer.current);
      document.removeEventListener('visibilitychange', onVisibility);
      for (const unlisten of unlisteners) unlisten();
    };
  }, []);

  // Keyboard focus follows every change of section to the new screen's title.
  const section = sectionOf(route);
  const firstSection = useRef(true);
  useLayoutEffect(() => {
    if (firstSection.current) {
      firstSection.current = false;
      return;
    }
    document.querySelector<HTMLElement>('.qv-screen [data-screen-title]')?.focus();
  }, [section]);

  async function toggle() {
    const status = protectionRef.current;
    if (!status || changingRef.current) return;
    // Whatever runs now, a switch that is on is turned off: the user can always stop protection,
    // also while the shell retries a proxy that will not come back.
    const target = status.enabled !== true && status.running !== true;
    setChanging(true, target ? 'on' : 'off');
    clearError();
    let changed = false;
    try {
      await invoke(Command.set_protection, { enabled: target });
      changed = true;
      storeProtection(await invoke<ProtectionStatus>(Command.protection_status));
      showToast(target ? 'Protection on' : 'Protection off');
    } catch (error) {
      fail(error, changed ? null : movedOnFrom(await stateAfterFailure()));
    } finally {
      setChanging(false, null);
    }
  }

  async function turnOnAgain() {
    setChanging(true, 'on');
    try {
      try {
        await invoke(Command.set_protection, { enabled: true });
      } catch (error) {
        await stateAfterFailure();
        throw errorText(error);
      }
      storeProtection(await invoke<ProtectionStatus>(Command.protection_status));
    } finally {
      setChanging(false, null);
    }
  }

  async function retry() {
    if (changingRef.current) return;
    clearError();
    try {
      await turnOnAgain();
      showToast('Setup re-run');
    } catch (error) {
      fail(error, movedOnFrom(protectionRef.current));
    }
  }

  async function connect() {
    if (connectingRef.current) return;
    const managed = protectionRef.current?.managed_enrolment === true;
    setConnecting(true);
    clearError();
    setAwaitingBrowser(!managed);
    signInCancelled.current = false;
    setSignIn('waiting');
    let result: ConnectResult | null;
    try {
      result = await invoke<ConnectResult | null>(Command.connect);
    } catch (error) {
      setConnecting(false);
      if (!signInCancelled.current) fail(error, (status) => status.configured === true);
      if (alive.current) setAwaitingBrowser(false);
      return;
    }
    setSignIn('approved');
    setConnecting(false);
    try {
      await turnOnAgain();
      const email = result?.account_email;
      showToast(
        result?.linked === true && typeof email === 'string' && email !== ''
          ? `Signed in as ${email}`
          : 'Device connected',
      );
    } catch (error) {
      fail(
        `Device connected, but protection could not be turned on: ${errorText(error)} — your AI apps are not protected yet. Use Turn on protection to try again.`,
        (status) => status.running === true,
      );
    }
  }

  // Both ask the shell about the sign-in its connect waits for; a false answer means the
  // approval is in already, and the connect goes on to its end.
  async function reopenSignIn() {
    if (signInRef.current !== 'waiting') return;
    setSignIn('reopening');
    let next: SignIn = 'waiting';
    try {
      next = (await invoke<boolean>(Command.reopen_sign_in)) === true ? 'waiting' : 'approved';
    } catch (error) {
      fail(error);
    }
    // Unless the connect ended meanwhile and said where the sign-in stands.
    if ((signInRef.current as SignIn) === 'reopening') setSignIn(next);
  }

  async function cancelSignIn() {
    if (signInRef.current !== 'waiting') return;
    setSignIn('cancelling');
    signInCancelled.current = true;
    let next: SignIn = 'approved';
    try {
      if ((await invoke<boolean>(Command.cancel_sign_in)) === true) return;
    } catch (error) {
      fail(error);
      next = 'waiting';
    }
    signInCancelled.current = false;
    if ((signInRef.current as SignIn) === 'cancelling') setSignIn(next);
  }

  async function applyUpdate(command: string) {
    if (applyingRef.current) return;
    setApplying(true);
    try {
      await invoke(command);
    } catch (error) {
      fail(error);
      setApplying(false);
    }
  }

  if (!snapshot) {
    return <LoadScreens error={loadError} onRetry={() => void cycle()} />;
  }

  const derived = derive(snapshot, protection);
  const welcome = protection !== null && protection.configured === false;
  const managedWelcome = welcome && protection.managed_enrolment === true;
  // The next managed Welcome screen shown is a new one and connects by itself again.
  if (!managedWelcome) welcomeConnectStarted.current = false;
  const frame: FrameProps = {
    snapshot,
    protection,
    derived,
    changing,
    pending,
    retry: () => void retry(),
    toggle: () => void toggle(),
    go: (name) => setRoute({ name }),
    openEvent: (id) => setRoute({ name: 'detail', id }),
  };

  return (
    <div class="qv-app">
      <Banners
        stale={snapshot.stale === true}
        showAction={derived.needsTrust && route.name !== 'help' && section !== 'default'}
        onFix={() => setRoute({ name: 'help' })}
        staged={staged}
        offer={offer}
        applying={applying}
        onInstall={() => void applyUpdate(Command.install_update)}
        onRelaunch={() => void applyUpdate(Command.relaunch)}
        reconnecting={reconnecting}
        actionError={actionError}
        onClearError={clearError}
      />
      {welcome ? (
        <main class="qv-main">
          <div class="qv-screen is-welcome">
            {/* No other screen to go to here, so its fallback offers to draw it again. */}
            <ErrorBoundary overview onGoOverview={() => setRoute({ name: 'default' })}>
              {/* Keyed on the variant: a machine that becomes managed while the browser variant is
                  shown gets a new managed screen, which is what starts its connect. */}
              <Welcome
                key={managedWelcome ? 'managed' : 'browser'}
                managed={managedWelcome}
                connectStarted={welcomeConnectStarted}
                connecting={connecting}
                awaitingBrowser={awaitingBrowser}
                signIn={signIn}
                onConnect={() => void connect()}
                onReopen={() => void reopenSignIn()}
                onCancel={() => void cancelSignIn()}
              />
            </ErrorBoundary>
          </div>
        </main>
      ) : (
        <div class="qv-shell">
          <Sidebar
            section={section}
            actionNeeded={derived.actionNeeded}
            running={derived.protectedNow}
            noToolChecked={derived.noToolChecked}
            version={typeof snapshot.version === 'string' ? snapshot.version : ''}
            onGo={(name) => setRoute({ name })}
          />
          <main class="qv-main">
            <ScreenArea key={section} section={section} route={route} frame={frame} />
          </main>
        </div>
      )}
      {toast && <Toast text={toast} />}
    </div>
  );
}
