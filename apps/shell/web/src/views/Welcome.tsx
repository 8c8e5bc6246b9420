import { useEffect, useState, type MutableRef } from 'preact/hooks';
import { AppMark } from '../components/AppMark';
import { Button } from '../components/Button';
import { DisclosureRow } from '../components/DisclosureRow';
import { Spinner } from '../components/Spinner';
import { Icon } from '../icons';
import { machine } from '../rules/platform';

/** Where the browser sign-in stands while a connect waits for it. */
export type SignIn = 'waiting' | 'reopening' | 'cancelling' | 'approved';

interface WelcomeProps {
  managed: boolean;
  connecting: boolean;
  awaitingBrowser: boolean;
  signIn: SignIn;
  onConnect: () => void;
  onReopen: () => void;
  onCancel: () => void;
  /** Set once the managed screen has started its connect; held by the frame, so a screen
      drawn again after a failure to draw does not start another. */
  connectStarted: MutableRef<boolean>;
}

function Feature({ icon, title, subline }: { icon: string; title: string; subline: string }) {
  return (
    <div class="qv-row is-wrap">
      <span class="qv-icon-box is-accent">
        <Icon name={icon} size={14} />
      </span>
      <div class="qv-row-body">
        <div class="qv-row-title">{title}</div>
        <div class="qv-row-sub">{subline}</div>
      </div>
    </div>
  );
}

/** Shown until the device holds its credential: connects it, by itself on a managed machine. */
export function Welcome({
  managed,
  connecting,
  awaitingBrowser,
  signIn,
  onConnect,
  onReopen,
  onCancel,
  connectStarted,
}: WelcomeProps) {
  // A managed machine starts one connect by itself, once while this screen is up.
  const [started, setStarted] = useState(connectStarted.current);
  useEffect(() => {
    if (managed && !connectStarted.current) {
      connectStarted.current = true;
      setStarted(true);
      onConnect();
    }
  }, []);

  const title = (
    <div class="qv-welcome-title">
      <AppMark size="largest" />
      <h1 class="qv-welcome-heading" data-screen-title tabIndex={-1}>
        Welcome to Quorvel
      </h1>
      <p class="qv-welcome-text">
        {managed
          ? `Your organisation manages this ${machine}. It connects automatically — there is nothing to sign in to.`
          : `Your protection layer for AI tools. Sensitive values are caught on this ${machine} and masked before a prompt is ever sent.`}
      </p>
    </div>
  );

  if (managed) {
    return (
      <div class="qv-welcome">
        <div class="qv-welcome-body">
          {title}
          <DisclosureRow />
        </div>
        <div class="qv-welcome-foot">
          {connecting || !started ? (
            <div class="qv-waiting">
              <Spinner size={15} />
              <span>Connecting this {machine} for your organisation…</span>
            </div>
          ) : (
            <Button variant="primary" size="large" block onClick={onConnect}>
              Try connecting again
            </Button>
          )}
        </div>
      </div>
    );
  }

  return (
    <div class="qv-welcome">
      <div class="qv-welcome-body">
        {title}
        <Feature
          icon="shield"
          title="Scans prompts, pastes, and uploads"
          subline="Detects PII, secrets, source code, and confidential files."
        />
        <DisclosureRow />
        <Feature
          icon="eye-off"
          title="On-device, redaction-first"
          subline="Sensitive values are masked before a prompt is ever sent."
        />
      </div>
      <div class="qv-welcome-foot">
        {awaitingBrowser ? (
          <>
            <div class="qv-waiting">
              <Spinner size={15} />
              <span>Finish signing in in your browser — this updates automatically once you’re done.</span>
            </div>
            {/* Only while the listener still waits: once the approval is in, there is nothing to
                open again or to cancel. */}
            <div class="qv-welcome-actions">
              <Button
                variant="ghost"
                size="small"
                block
                disabled={!connecting || signIn !== 'waiting'}
                onClick={onReopen}
              >
                {signIn === 'reopening' ? 'Opening sign-in…' : 'Reopen sign-in'}
              </Button>
              <Button
                variant="ghost"
                size="small"
                block
                disabled={!connecting || signIn !== 'waiting'}
                onClick={onCancel}
              >
                Cancel
              </Button>
            </div>
          </>
        ) : (
          <Button variant="primary" size="large" block disabled={connecting} onClick={onConnect}>
            {connecting ? 'Opening sign-in…' : 'Connect this device'}
          </Button>
        )}
      </div>
    </div>
  );
}
