import { useEffect, useRef, useState } from 'preact/hooks';
import type { FrameProps } from '../app/frame';
import { Button } from '../components/Button';
import { DisclosureRow } from '../components/DisclosureRow';
import { Footer } from '../components/Footer';
import { Header } from '../components/Header';
import { Section } from '../components/Section';
import { useAlive } from '../components/useAlive';
import { Icon } from '../icons';
import { Command, invoke } from '../ipc';
import { machine } from '../rules/platform';
import { errorText } from '../rules/text';

const COPY_LABEL = 'Copy diagnostics';
const COPY_RESET_MS = 4000;

function explanation(): string {
  if (machine === 'PC')
    return 'Most AI traffic is encrypted (HTTPS). To scan it, Windows asks you once to accept a security warning that trusts a local certificate. If you dismissed it, encrypted traffic can’t be inspected yet.';
  if (machine === 'Mac')
    return 'Most AI traffic is encrypted (HTTPS). To scan it, macOS asks for your password once to trust a local certificate. If you dismissed that prompt, encrypted traffic can’t be inspected yet.';
  return 'Most AI traffic is encrypted (HTTPS). To scan it, Quorvel adds a local certificate to your browser’s certificate store — nothing asks you for a password. Until that has happened, encrypted traffic can’t be inspected.';
}

function StepTwo() {
  if (machine === 'PC')
    return (
      <>
        When Windows asks, accept the security warning to <b>trust the certificate</b>.
      </>
    );
  if (machine === 'Mac')
    return (
      <>
        When macOS asks, enter your password to <b>trust the certificate</b>.
      </>
    );
  return (
    <>
      Nothing will ask you for anything — Quorvel puts the certificate in your <b>browser’s certificate store</b>{' '}
      itself.
    </>
  );
}

export function StatusRow({ ok, children }: { ok: boolean; children: string }) {
  return (
    <div class="qv-status-row">
      <span class={`qv-status-mark ${ok ? 'is-ok' : 'is-alert'}`}>
        <Icon name={ok ? 'check' : 'alert'} size={11} />
      </span>
      <span>{children}</span>
    </div>
  );
}

/** The HTTPS-inspection screen: whether encrypted traffic can be inspected and how to fix it. */
export function Help({ frame }: { frame: FrameProps }) {
  const alive = useAlive();
  const [copyLabel, setCopyLabel] = useState(COPY_LABEL);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(
    () => () => {
      for (const t of timers.current) clearTimeout(t);
    },
    [],
  );

  const running = frame.derived.running;
  const trusted = frame.snapshot.coverage?.ca_trusted === true;
  const inspecting = running && trusted;

  async function copy() {
    let label: string;
    try {
      const text = invoke<string>(Command.copy_diagnostics).then((value) => (typeof value === 'string' ? value : ''));
      // Written within the click that asked for it: the page may write the clipboard only
      // while the user's click is fresh, and the text arrives later.
      const written = navigator.clipboard.write([
        new ClipboardItem({ 'text/plain': text.then((value) => new Blob([value], { type: 'text/plain' })) }),
      ]);
      written.catch(() => undefined);
      await text; // the shell's own error text, when it failed
      await written;
      label = 'Copied — paste it to us';
    } catch (e) {
      label = `Could not read logs: ${errorText(e)}`;
    }
    if (!alive.current) return;
    setCopyLabel(label);
    // Each click's result has its own reset; clicks are never blocked.
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      if (alive.current) setCopyLabel(COPY_LABEL);
    }, COPY_RESET_MS);
    timers.current.add(timer);
  }

  return (
    <div class="qv-view">
      <Header title="HTTPS inspection" subline="Approve once to protect encrypted traffic" />
      <div class={`qv-block ${inspecting ? 'is-success' : 'is-warning'}`}>
        <div class="qv-block-title">
          <Icon name={inspecting ? 'shield-filled' : 'alert'} size={13} />
          <span>{inspecting ? 'HTTPS inspection is active' : 'HTTPS inspection needs your approval'}</span>
        </div>
        <p class="qv-block-text">
          {inspecting
            ? `Quorvel can inspect encrypted AI traffic on this ${machine} and mask sensitive data before it leaves.`
            : explanation()}
        </p>
      </div>
      <Section title="Status">
        <StatusRow ok={running}>{running ? 'Protection is running' : 'Protection is off'}</StatusRow>
        <StatusRow ok={trusted}>{trusted ? 'Local certificate is trusted' : 'Local certificate not trusted'}</StatusRow>
      </Section>
      <Section title={`What leaves this ${machine}`}>
        <DisclosureRow />
      </Section>
      {!inspecting && (
        <Section title="How to fix">
          <ol class="qv-steps">
            <li>
              1. Tap <b>Re-run setup</b> below.
            </li>
            <li>
              2. <StepTwo />
            </li>
            <li>3. This screen will show a green check within a few seconds.</li>
          </ol>
        </Section>
      )}
      <div class="qv-help-copy">
        <Button variant="secondary" block onClick={() => void copy()}>
          {copyLabel}
        </Button>
      </div>
      <Footer>
        {!inspecting && (
          <Button variant="primary" size="large" block disabled={frame.changing} onClick={frame.retry}>
            {frame.changing ? 'Re-running setup…' : 'Re-run setup'}
          </Button>
        )}
        <p class="qv-footer-note">
          The certificate is generated on your {machine} and never leaves it. It only lets Quorvel read traffic locally
          before it’s sent.
        </p>
      </Footer>
    </div>
  );
}
