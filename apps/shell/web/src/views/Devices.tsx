import { useEffect, useRef, useState } from 'preact/hooks';
import { Button } from '../components/Button';
import { Confirm } from '../components/Confirm';
import { ErrorBanner } from '../components/ErrorBanner';
import { Footer, FooterMeta } from '../components/Footer';
import { Header } from '../components/Header';
import { Pill } from '../components/Pill';
import { Row } from '../components/Row';
import { Section, SectionBody } from '../components/Section';
import { useAlive } from '../components/useAlive';
import { Command, invoke } from '../ipc';
import { lastSeen, platformName } from '../rules/device';
import { capitalise, errorText, textOf } from '../rules/text';
import type { DeviceView, IdentityView } from '../types';

type Kind = 'loading' | 'device' | 'unnamed' | 'signed-out';

/** Which device record this machine is, what it is signed in as, and signing it out. */
export function Devices() {
  const alive = useAlive();
  const [kind, setKind] = useState<Kind>('loading');
  const [device, setDevice] = useState<DeviceView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [identity, setIdentity] = useState<IdentityView | null>(null);
  const [identityError, setIdentityError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [signingOut, setSigningOutState] = useState(false);
  const signingOutRef = useRef(false);

  useEffect(() => {
    invoke<DeviceView | null>(Command.this_device).then(
      (view) => {
        if (!alive.current) return;
        setError(null);
        if (view && typeof view === 'object') {
          setDevice(view);
          setKind('device');
        } else {
          setKind('unnamed');
        }
      },
      (e) => {
        if (alive.current) setError(errorText(e));
      },
    );
    invoke<IdentityView>(Command.device_identity).then(
      (view) => {
        if (!alive.current) return;
        setIdentity(view && typeof view === 'object' ? view : {});
        setIdentityError(null);
      },
      (e) => {
        if (!alive.current) return;
        setIdentity(null);
        setIdentityError(errorText(e));
      },
    );
  }, []);

  async function signOut() {
    if (signingOutRef.current) return;
    signingOutRef.current = true;
    setSigningOutState(true);
    setError(null);
    try {
      await invoke(Command.sign_out);
      if (!alive.current) return;
      setConfirming(false);
      setIdentity(null);
      setIdentityError(null);
      setKind('signed-out');
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      signingOutRef.current = false;
      if (alive.current) setSigningOutState(false);
    }
  }

  const organisation = textOf(identity?.organization_name) || 'your organization';
  const notLinked = identity !== null && identity.linked !== true;
  const pending = identity === null && identityError === null;
  const platform = platformName(device?.platform);
  const subline =
    kind === 'signed-out'
      ? 'Not connected'
      : kind === 'loading' && error === null
        ? 'Loading…'
        : kind === 'device'
          ? `${platform ?? 'Unknown platform'} · last seen ${lastSeen(device?.last_seen_at, Date.now())}`
          : undefined;

  let identitySection = null;
  if (kind !== 'signed-out') {
    if (identityError !== null) {
      identitySection = (
        <Section title="Signed in as">
          <SectionBody>Couldn’t check what this device is signed in as: {identityError}</SectionBody>
        </Section>
      );
    } else if (identity && identity.linked === true) {
      identitySection = (
        <Section title="Signed in as">
          <Row
            wrap
            title={<span class="qv-strong">{textOf(identity.account_email) || textOf(identity.account_name)}</span>}
            subline={`Linked to your account in ${organisation}. This machine’s AI traffic is inspected under it.`}
          />
        </Section>
      );
    } else if (identity) {
      const label = textOf(identity.attribution_label);
      identitySection = (
        <Section title="Managed device">
          <SectionBody>
            Enrolled into {organisation} by an administrator, so nobody signed in on this machine and Quorvel has no
            account for it.
            {label !== '' && (
              <>
                {' Its activity is attributed to '}
                <Pill tone="accent">{label}</Pill>
                {' — a label set at rollout, not a verified sign-in.'}
              </>
            )}
          </SectionBody>
        </Section>
      );
    } else {
      identitySection = (
        <Section title="Signed in as">
          <SectionBody>Checking…</SectionBody>
        </Section>
      );
    }
  }

  const why = notLinked
    ? `${capitalise(organisation)} manages this device, so it stays signed in from here. An administrator can remove it from the dashboard.`
    : pending
      ? 'Checking what this machine is signed in as…'
      : 'Ends this machine’s access: the credential is revoked and removed, and scanning stops. If Quorvel can’t be reached, nothing is removed and you stay signed in.';

  return (
    <div class="qv-view">
      <Header title="This device" subline={subline} />
      {error !== null && <ErrorBanner text={error} onClear={() => setError(null)} />}
      {identitySection}
      {kind === 'signed-out' && (
        <Section>
          <SectionBody>
            Signed out. This machine’s credential has been revoked and removed, and scanning has stopped. To protect it
            again, connect it from the dashboard.
          </SectionBody>
        </Section>
      )}
      {kind === 'unnamed' && (
        <Section>
          <SectionBody>
            Quorvel didn’t say which device this is, so there is nothing to show and no way to sign out from here. This
            machine is still signed in — try again in a moment.
          </SectionBody>
        </Section>
      )}
      {kind === 'device' && (
        <>
          <Section title="Machine">
            <Row
              wrap
              title={<span class="qv-strong">{textOf(device?.name) || 'Unnamed device'}</span>}
              subline="The hostname this machine is enrolled under."
            />
          </Section>
          <Section title="Sign out">
            <SectionBody id="signout-why">{why}</SectionBody>
            {notLinked || pending ? (
              <div class="qv-actions">
                <Button variant="secondary" disabled aria-describedby="signout-why">
                  Sign out
                </Button>
              </div>
            ) : (
              <Confirm
                label="Sign out"
                confirmLabel="Yes, sign out"
                busyLabel="Signing out…"
                confirming={confirming}
                busy={signingOut}
                onAsk={() => setConfirming(true)}
                onConfirm={() => void signOut()}
                onCancel={() => setConfirming(false)}
              />
            )}
          </Section>
        </>
      )}
      <Footer>
        <FooterMeta icon="lock">Other machines in your organization are managed from the dashboard</FooterMeta>
      </Footer>
    </div>
  );
}
