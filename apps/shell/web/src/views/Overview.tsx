import { useState } from 'preact/hooks';
import type { FrameProps } from '../app/frame';
import { ActRow } from '../components/ActRow';
import { Button } from '../components/Button';
import { Card } from '../components/Card';
import { Empty } from '../components/Empty';
import { Footer, FooterMeta } from '../components/Footer';
import { Link } from '../components/Link';
import { Pill } from '../components/Pill';
import { Spinner } from '../components/Spinner';
import { VendorIcon } from '../components/VendorIcon';
import { Icon } from '../icons';
import { decisionTone } from '../rules/decision';
import { isWindows, machine } from '../rules/platform';
import { eventSummary } from '../rules/summary';
import { capitalise, countOf, counted, listOf, textOf } from '../rules/text';
import { relativeAge, weekdayBefore } from '../rules/time';
import { trendBars } from '../rules/trend';
import type { DayCount, StatusSnapshot } from '../types';

const HINT_KEY = 'qv.hint.tray';

type Band = 'finish' | 'broken' | 'unchecked' | 'on' | 'off';

/** The not-working subline while the switch is on and the proxy is down, as the shell says it. */
const STOPPED = 'The inspection proxy stopped; Quorvel is restarting it';

function runningSummary(snapshot: StatusSnapshot): string {
  const trusted = snapshot.coverage?.ca_trusted === true;
  const covered = listOf(snapshot.coverage?.services).filter((s) => s?.covered === true).length;
  const services = covered === 1 ? '1 network service covered' : `${covered} network services covered`;
  return `${trusted ? 'HTTPS inspection trusted' : 'HTTPS inspection NOT trusted'} · ${services}`;
}

function hintWanted(): boolean {
  if (!isWindows(navigator.userAgent)) return false;
  try {
    return localStorage.getItem(HINT_KEY) !== '1';
  } catch {
    return true;
  }
}

function TrayHint({ onDismiss }: { onDismiss: () => void }) {
  return (
    <div class="qv-hint qv-overview-hint">
      <Icon name="info" size={14} />
      <p class="qv-hint-text">
        <b>Quorvel keeps running when you close this window.</b> Reopen it from the Start menu, or keep it one click
        away: select the <b>^</b> arrow in your taskbar and drag the Quorvel icon out.
      </p>
      <button type="button" class="qv-icon-btn" aria-label="Dismiss" onClick={onDismiss}>
        <Icon name="cross" size={12} />
      </button>
    </div>
  );
}

function TrendBars({ days }: { days: DayCount[] }) {
  const bars = trendBars(days);
  const now = Date.now();
  return (
    <div class="qv-trend">
      {bars.map((bar, i) => {
        const day = weekdayBefore(bars.length - 1 - i, now);
        const tooltip = `${day}: ${counted(bar.total, 'event', 'events')}, ${bar.blockedCount} blocked`;
        const name = bar.total === 0 ? `${day}: nothing sent` : tooltip;
        return (
          <div class="qv-trend-day" key={i}>
            <div class="qv-trend-col">
              <div
                class={`qv-trend-bar${bar.empty ? ' is-empty' : ''}`}
                role="img"
                aria-label={name}
                title={tooltip}
                style={{ height: `${bar.height}px` }}
              >
                {bar.blocked > 0 && <div class="qv-trend-blocked" style={{ height: `${bar.blocked}px` }} />}
              </div>
            </div>
            <div class="qv-trend-name" aria-hidden="true">
              {day}
            </div>
          </div>
        );
      })}
    </div>
  );
}

export function Overview({ frame }: { frame: FrameProps }) {
  const { snapshot, protection, derived, changing, pending } = frame;
  const [hint, setHint] = useState(hintWanted);
  const enforced = snapshot.enforced === true;
  const running = derived.running;
  // Off is offered while the switch is on, even with the proxy down, and while a proxy runs.
  const offersOff = derived.switchOn || running;
  // A turn-off under way stops the proxy before the switch reads off: that is no failure.
  const turningOff = changing && pending === 'off';
  // Protected only as the snapshot says it; while the switch is on, anything less is "not
  // working", never "off". Protected while every AI tool is switched off inspects nothing.
  const band: Band = derived.needsTrust
    ? 'finish'
    : derived.degradedShown && !(turningOff && derived.stopped)
      ? 'broken'
      : derived.protectedNow
        ? derived.noToolChecked
          ? 'unchecked'
          : 'on'
        : 'off';

  const week = snapshot.week ?? {};
  const blocked = countOf(week.blocked);
  const redacted = countOf(week.redacted);
  const total = countOf(week.total);
  const caught = blocked + redacted;
  const trend = listOf(snapshot.trend);
  const recent = listOf(snapshot.recent).slice(0, 8);
  const destinations = listOf(snapshot.destinations).slice(0, 6);
  const now = Date.now();

  const bandText = {
    finish: { icon: 'alert', tone: 'warning', title: 'Finish setup', sub: 'Encrypted traffic isn’t being checked yet' },
    broken: {
      icon: 'alert',
      tone: 'warning',
      title: 'Protection isn’t working',
      sub:
        capitalise(textOf(snapshot.degradation_reason)) ||
        (derived.stopped ? STOPPED : `Interception is not active on this ${machine}`),
    },
    unchecked: {
      icon: 'alert',
      tone: 'warning',
      title: 'No AI tool is being checked',
      sub: 'Protection is on, but every AI tool is switched off — choose the tools you use',
    },
    on: { icon: 'shield-filled', tone: 'success', title: 'You’re protected', sub: runningSummary(snapshot) },
    off: {
      icon: 'shield',
      tone: 'warning',
      title: 'Protection is off',
      sub: 'Your AI apps are unprotected — nothing is being scanned',
    },
  }[band];

  const compact = band === 'finish' || band === 'broken';
  const protectionButton = protection !== null && !enforced && (
    <Button
      variant={compact ? 'ghost' : offersOff ? 'secondary' : 'primary'}
      size={compact ? 'small' : 'large'}
      disabled={changing || (snapshot.stale === true && running)}
      onClick={frame.toggle}
    >
      {changing ? (
        <>
          <Spinner size={12} />
          {pending === 'on' ? 'Connecting…' : 'Disconnecting…'}
        </>
      ) : offersOff ? (
        'Turn off protection'
      ) : (
        'Turn on protection'
      )}
    </Button>
  );

  function dismissHint() {
    try {
      localStorage.setItem(HINT_KEY, '1');
    } catch {
      // Hidden until the Overview is drawn again.
    }
    setHint(false);
  }

  return (
    <div class="qv-overview">
      <div class="qv-band">
        <span class={`qv-band-icon is-${bandText.tone}`}>
          <Icon name={bandText.icon} size={20} />
        </span>
        <div class="qv-band-text">
          <h1 class="qv-band-title" data-screen-title tabIndex={-1}>
            {bandText.title}
          </h1>
          <div class="qv-band-sub">{bandText.sub}</div>
        </div>
        <div class="qv-band-actions">
          {band === 'finish' && (
            <Button variant="primary" size="large" onClick={() => frame.go('help')}>
              Approve HTTPS inspection
            </Button>
          )}
          {band === 'broken' && (
            <Button variant="primary" size="large" disabled={changing} onClick={frame.retry}>
              {changing ? 'Retrying…' : 'Retry'}
            </Button>
          )}
          {band === 'unchecked' && (
            <Button variant="primary" size="large" onClick={() => frame.go('tools')}>
              Choose AI tools
            </Button>
          )}
          {enforced ? (
            <Pill tone="accent" dot>
              Enforced
            </Pill>
          ) : (
            protectionButton
          )}
        </div>
      </div>

      {hint && <TrayHint onDismiss={dismissHint} />}

      <div class="qv-overview-body">
        <Card
          title="Last 7 days"
          note={caught === 0 ? 'Nothing caught' : caught === 1 ? '1 leak caught' : `${caught} leaks caught`}
        >
          <div class="qv-week">
            {trend.length > 0 && <TrendBars days={trend} />}
            <div class="qv-legend">
              <span class="qv-legend-item">
                <span class="qv-legend-dot is-danger" aria-hidden="true" />
                Blocked <span class="qv-num">{blocked}</span>
              </span>
              <span class="qv-legend-item">
                <span class="qv-legend-dot is-accent" aria-hidden="true" />
                Sent <span class="qv-num">{Math.max(0, total - blocked)}</span>
              </span>
            </div>
            {redacted > 0 && (
              <p class="qv-week-note">
                {redacted === 1 ? '1 was redacted before sending.' : `${redacted} were redacted before sending.`}
              </p>
            )}
            {!running && !enforced && total > 0 && protection?.enabled !== true && (
              <p class="qv-week-note">These figures are from before protection was turned off.</p>
            )}
          </div>
        </Card>

        <div class="qv-overview-cols">
          <Card title="Recent activity" note={<Link onActivate={() => frame.go('activity')}>All activity</Link>}>
            {recent.length === 0 ? (
              <Empty>
                {running
                  ? 'Nothing recorded yet. Use any AI app as usual — events show up here.'
                  : 'Turn on protection to start scanning AI traffic.'}
              </Empty>
            ) : (
              <div class="qv-card-list">
                {recent.map((event, i) => {
                  const summary = eventSummary(event);
                  const id = event.id;
                  return (
                    <ActRow
                      key={id ?? `i${i}`}
                      tone={decisionTone(event.decision)}
                      tool={textOf(event.app) || 'unknown'}
                      title={summary.title}
                      subline={summary.subline}
                      time={relativeAge(event.ts, now)}
                      onActivate={() => {
                        if (id !== null && id !== undefined) frame.openEvent(id);
                      }}
                    />
                  );
                })}
              </div>
            )}
          </Card>

          <Card title="Top destinations" note="Last 7 days">
            {destinations.length === 0 ? (
              <Empty>No AI traffic seen from this device yet.</Empty>
            ) : (
              <div class="qv-card-list">
                {destinations.map((d, i) => {
                  const app = textOf(d.app);
                  const host = textOf(d.host);
                  const dBlocked = countOf(d.blocked);
                  const dRedacted = countOf(d.redacted);
                  return (
                    <div class="qv-dest" key={i}>
                      <VendorIcon name={app} size={16} />
                      <div class="qv-dest-text">
                        <div class="qv-dest-name">{app || host}</div>
                        <div class="qv-dest-host">{host}</div>
                      </div>
                      {dBlocked > 0 ? (
                        <Pill tone="danger">{dBlocked} blocked</Pill>
                      ) : (
                        dRedacted > 0 && <Pill tone="warning">{dRedacted} redacted</Pill>
                      )}
                      <span class="qv-num qv-dest-count">{countOf(d.events)}</span>
                    </div>
                  );
                })}
              </div>
            )}
          </Card>
        </div>
      </div>

      <Footer>
        <FooterMeta icon="lock">{enforced ? 'Managed by your organization' : 'Inspected on this device'}</FooterMeta>
      </Footer>
    </div>
  );
}
