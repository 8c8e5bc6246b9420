import { Button } from '../components/Button';
import { ErrorBanner } from '../components/ErrorBanner';
import { Spinner } from '../components/Spinner';
import { Icon } from '../icons';
import type { UpdateInfo } from '../types';

interface BannersProps {
  stale: boolean;
  showAction: boolean;
  onFix: () => void;
  staged: string | null;
  offer: UpdateInfo | null;
  applying: boolean;
  onInstall: () => void;
  onRelaunch: () => void;
  reconnecting: boolean;
  actionError: string | null;
  onClearError: () => void;
}

/** The stack above the body: out of date, action needed, update, reconnecting, error. */
export function Banners(props: BannersProps) {
  const offerVersion = typeof props.offer?.version === 'string' ? props.offer.version : '';
  return (
    <>
      {props.stale && (
        <div class="qv-update-banner is-critical" role="alert">
          <Icon name="alert" size={13} />
          <span class="qv-update-banner-text">Your protection is out of date — updating now to stay secure.</span>
        </div>
      )}
      {props.showAction && (
        <div class="qv-update-banner is-action">
          <Icon name="alert" size={13} />
          <span class="qv-update-banner-text">Action needed — approve HTTPS inspection.</span>
          <Button variant="primary" size="small" onClick={props.onFix}>
            Fix
          </Button>
        </div>
      )}
      {props.staged !== null ? (
        <div class="qv-update-banner">
          <span class="qv-update-banner-text">Update ready (v{props.staged}).</span>
          <Button variant="primary" size="small" disabled={props.applying} onClick={props.onRelaunch}>
            {props.applying ? 'Relaunching…' : 'Relaunch to apply'}
          </Button>
        </div>
      ) : (
        props.offer !== null && (
          <div class="qv-update-banner">
            <span class="qv-update-banner-text">Update available (v{offerVersion}).</span>
            <Button variant="primary" size="small" disabled={props.applying} onClick={props.onInstall}>
              {props.applying ? 'Updating…' : 'Restart to update'}
            </Button>
          </div>
        )
      )}
      {props.reconnecting && (
        <div class="qv-reconnect" role="status">
          <Spinner size={11} />
          <span>Reconnecting to the agent…</span>
        </div>
      )}
      {props.actionError !== null && <ErrorBanner text={props.actionError} onClear={props.onClearError} />}
    </>
  );
}
