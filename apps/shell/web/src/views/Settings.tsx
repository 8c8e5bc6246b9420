import { useEffect, useRef, useState } from 'preact/hooks';
import { Button } from '../components/Button';
import { Confirm } from '../components/Confirm';
import { onEnterOrSpace } from '../components/activate';
import { ErrorBanner } from '../components/ErrorBanner';
import { Footer, FooterMeta } from '../components/Footer';
import { Header } from '../components/Header';
import { Section, SectionBody } from '../components/Section';
import { Switch } from '../components/Switch';
import { useAlive } from '../components/useAlive';
import { Icon } from '../icons';
import { Command, ShellEvent, invoke, listen } from '../ipc';
import { errorText, listOf, textOf } from '../rules/text';
import { relativeAge } from '../rules/time';
import type { ManagedSettingsView, RemovalOffer, UpdateMode, UpdateSettingsView } from '../types';

const MODES: { mode: UpdateMode; title: string; description: string }[] = [
  { mode: 'automatic', title: 'Automatic', description: 'Install updates in the background. Recommended.' },
  { mode: 'notify', title: 'Notify me', description: 'Tell me when one’s ready; I choose when to apply.' },
  { mode: 'off', title: 'Off', description: 'Don’t check. Required security updates may still apply.' },
];

function checkLine(note: string | null, lastCheck: number | null | undefined): string {
  if (note !== null) return note;
  const age = relativeAge(lastCheck, Date.now());
  if (age === '') return 'Never checked';
  return age === 'Just now' ? `Last checked ${age}` : `Last checked ${age} ago`;
}

function ManagedSection({ view }: { view: ManagedSettingsView }) {
  const settings = listOf(view.settings);
  const problems = listOf(view.problems);
  if (settings.length === 0 && problems.length === 0) return null;
  return (
    <Section title="Set by your organization">
      {settings.length > 0 && (
        <>
          <SectionBody>
            Your organization manages these settings on this device. They can’t be changed here.
          </SectionBody>
          {settings.map((s, i) => {
            const label = textOf(s?.label);
            const value = textOf(s?.value);
            return (
              <div
                class="qv-row is-wrap qv-managed-row"
                key={i}
                data-managed-key={textOf(s?.key)}
                aria-label={`${label}: ${value} (locked)`}
              >
                <div class="qv-row-body">
                  <div class="qv-row-title qv-strong">{label}</div>
                  <div class="qv-row-sub qv-wrap-any">{value}</div>
                </div>
                <span class="qv-managed-lock" title="Managed by your organization">
                  <Icon name="lock" size={13} />
                </span>
              </div>
            );
          })}
        </>
      )}
      {problems.length > 0 && (
        <>
          <SectionBody role="status">
            Some of your organization’s settings couldn’t be applied. Give your IT team this:
          </SectionBody>
          <ul class="qv-problems">
            {problems.map((p, i) => (
              <li key={i}>{textOf(p)}</li>
            ))}
          </ul>
        </>
      )}
    </Section>
  );
}

function RemovalSection({ offer, setError }: { offer: RemovalOffer; setError: (text: string | null) => void }) {
  const alive = useAlive();
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemovingState] = useState(false);
  const [log, setLog] = useState<string | null>(null);
  const removingRef = useRef(false);
  const rootStep = textOf(offer.root_step);

  async function remove() {
    if (removingRef.current) return;
    removingRef.current = true;
    setRemovingState(true);
    setError(null);
    try {
      const path = await invoke<string>(Command.remove_quorvel);
      if (alive.current) setLog(textOf(path));
    } catch (e) {
      removingRef.current = false;
      if (!alive.current) return;
      setError(errorText(e));
      setRemovingState(false);
      setConfirming(false);
    }
  }

  const describedBy = rootStep ? 'removal-what removal-root-step' : 'removal-what';
  return (
    <Section title="Remove Quorvel">
      <SectionBody id="removal-what">
        {log === null ? (
          'Turns protection off, removes Quorvel’s certificate from your browser and system certificate stores, clears the proxy setting from your desktop, and deletes this device’s credential and activity log. The app quits while it finishes. If the proxy or the app can’t be stopped, nothing is deleted and you’re told what remains.'
        ) : (
          <>
            {
              'Removing Quorvel. The app quits while it finishes — it has to, because it holds the files being deleted. What it did is written to '
            }
            <span class="qv-mono">{log}</span>
            {'. Afterwards, delete the Quorvel AppImage file.'}
          </>
        )}
      </SectionBody>
      {rootStep && (
        <SectionBody id="removal-root-step">
          {
            'One part of this needs root, which the app doesn’t have: the copy of the certificate in your system store. '
          }
          {log === null ? 'When' : 'Once'}
          {' the removal has finished, run '}
          <span class="qv-mono">{rootStep}</span>
          {'. Until then the certificate is still trusted on this machine.'}
        </SectionBody>
      )}
      {log === null && (
        <Confirm
          label="Remove Quorvel"
          confirmLabel="Yes, remove Quorvel"
          busyLabel="Removing…"
          confirming={confirming}
          busy={removing}
          describedBy={describedBy}
          onAsk={() => setConfirming(true)}
          onConfirm={() => void remove()}
          onCancel={() => setConfirming(false)}
        />
      )}
    </Section>
  );
}

/** Managed settings, software updates and removal. */
export function Settings() {
  const alive = useAlive();
  const [settings, setSettings] = useState<UpdateSettingsView | null>(null);
  const [managed, setManaged] = useState<ManagedSettingsView | null>(null);
  const [offer, setOffer] = useState<RemovalOffer | null>(null);
  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNoteState] = useState<string | null>(null);
  const busyRef = useRef(false);
  const noteRef = useRef<string | null>(null);

  function setNote(text: string | null) {
    noteRef.current = text;
    if (alive.current) setNoteState(text);
  }

  function setBusy(on: boolean) {
    busyRef.current = on;
    if (alive.current) setBusyState(on);
  }

  /** Reads the update settings again; `reportFailure` false keeps the error already shown. */
  async function reload(reportFailure = true) {
    try {
      const view = await invoke<UpdateSettingsView>(Command.get_update_settings);
      if (alive.current) setSettings(view && typeof view === 'object' ? view : {});
    } catch (e) {
      if (alive.current && reportFailure) setError(errorText(e));
    }
  }

  useEffect(() => {
    void reload();
    invoke<ManagedSettingsView>(Command.managed_settings).then(
      (view) => {
        if (alive.current && view && typeof view === 'object') setManaged(view);
      },
      () => {},
    );
    invoke<RemovalOffer | null>(Command.removal_offer).then(
      (result) => {
        if (alive.current && result && typeof result === 'object') setOffer(result);
      },
      () => {},
    );
    return listen(ShellEvent.update_none, () => setNote('You’re up to date'));
  }, []);

  // Nothing is changed before the stored settings have been read: a change sends the mode and
  // the channel together, and the organisation's locks are not known until then either.
  async function change(mode: UpdateMode, channel: string) {
    if (busyRef.current || settings === null) return;
    const before = settings;
    setBusy(true);
    setError(null);
    setSettings((s) => ({ ...(s ?? {}), mode, channel }));
    try {
      await invoke(Command.set_update_settings, { mode, channel });
      await reload();
    } catch (e) {
      // Back to the settings from before the change, should the reload fail as well; the
      // change's own failure is the error shown.
      if (alive.current) {
        setSettings(before);
        setError(errorText(e));
      }
      await reload(false);
    } finally {
      setBusy(false);
    }
  }

  async function checkNow() {
    if (busyRef.current) return;
    setBusy(true);
    setNote(null);
    setError(null);
    try {
      await invoke(Command.check_now);
      if (noteRef.current === null) setNote('Checked just now');
      await reload();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  const mode = settings?.mode;
  const channel = textOf(settings?.channel) || 'stable';
  const modeLocked = settings?.mode_locked === true;
  const modeInert = modeLocked || settings === null;

  return (
    <div class="qv-view">
      <Header title="Settings" subline={settings ? `v${textOf(settings.current_version)}` : 'Loading…'} />
      {error !== null && <ErrorBanner text={error} onClear={() => setError(null)} />}
      {settings?.managed === true && (
        <div class="qv-managed-line">
          <Icon name="lock" size={11} />
          <span>Update settings are managed by your organization.</span>
        </div>
      )}
      <div class="qv-settings-body">
        {managed && <ManagedSection view={managed} />}
        <Section title="Software updates">
          <div class="qv-radios" role="radiogroup" aria-label="Software update mode">
            {MODES.map((m) => {
              const checked = m.mode === mode;
              const act = () => {
                if (!modeInert && !checked) void change(m.mode, channel);
              };
              return (
                <div
                  key={m.mode}
                  class={`qv-radio${checked ? ' is-checked' : ''}${modeInert ? ' is-locked' : ''}`}
                  role="radio"
                  aria-checked={checked}
                  aria-label={m.title}
                  aria-disabled={modeInert ? 'true' : undefined}
                  tabIndex={modeInert ? -1 : 0}
                  onClick={modeInert ? undefined : act}
                  onKeyDown={modeInert ? undefined : onEnterOrSpace(act)}
                >
                  {checked ? (
                    <span class="qv-radio-mark is-checked">
                      <Icon name="check-circle" size={16} />
                    </span>
                  ) : (
                    <span class="qv-radio-mark">
                      <span class="qv-radio-ring" />
                    </span>
                  )}
                  <div class="qv-row-body">
                    <div class="qv-radio-title">{m.title}</div>
                    <div class="qv-row-sub">{m.description}</div>
                  </div>
                </div>
              );
            })}
          </div>
          <hr class="qv-rule" />
          <div class="qv-row">
            <div class="qv-row-body">
              <div class="qv-row-title">Beta updates</div>
              <div class="qv-row-sub">Get new versions earlier, before the stable release.</div>
            </div>
            <Switch
              checked={channel === 'beta'}
              locked={settings?.channel_locked === true}
              name="Beta updates"
              onChange={(on) => {
                if (mode) void change(mode, on ? 'beta' : 'stable');
              }}
            />
          </div>
          <hr class="qv-rule" />
          <div class="qv-check">
            <Button variant="secondary" size="small" disabled={busy} onClick={() => void checkNow()}>
              {busy ? 'Checking…' : 'Check now'}
            </Button>
            <span class="qv-check-note">{checkLine(note, settings?.last_check)}</span>
          </div>
        </Section>
        {offer && <RemovalSection offer={offer} setError={(text) => alive.current && setError(text)} />}
      </div>
      <Footer>
        <FooterMeta icon="shield">Updates are signed and verified on this device</FooterMeta>
      </Footer>
    </div>
  );
}
