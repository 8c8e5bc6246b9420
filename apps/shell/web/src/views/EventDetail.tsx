import { Header } from '../components/Header';
import { Hero } from '../components/Hero';
import { Pill } from '../components/Pill';
import { VendorIcon } from '../components/VendorIcon';
import { decisionWord, HELD_OUTCOME } from '../rules/decision';
import { maskedRuns } from '../rules/masked';
import { machine } from '../rules/platform';
import { eventReference } from '../rules/reference';
import { counted, listOf, textOf } from '../rules/text';
import { clockTime } from '../rules/time';
import { firstSpecial, unscannedLabel, unscannedSentence } from '../rules/unscanned';
import type { QvEvent } from '../types';

function VendorLine({ event, withReference }: { event: QvEvent; withReference: boolean }) {
  const app = textOf(event.app);
  const host = textOf(event.host);
  const id = event.id;
  const reference = id !== null && id !== undefined && id !== '' ? eventReference(id) : null;
  return (
    <div class="qv-vendor-line">
      <VendorIcon name={app || 'unknown'} size={26} />
      <div class="qv-vendor-text">
        <div class="qv-vendor-name">{app || host || 'AI service'}</div>
        <div class="qv-vendor-sub">
          {host} · {event.tier === 'api' ? 'API' : 'Web'}
        </div>
      </div>
      {withReference && reference && (
        <Pill
          mono
          title="Quorvel reference — quote this to support"
          label={`Quorvel reference ${reference} — quote this to support`}
        >
          {reference}
        </Pill>
      )}
    </div>
  );
}

function Label({ children }: { children: string }) {
  return <div class="qv-label">{children}</div>;
}

export function EventDetail({ event }: { event: QvEvent }) {
  const time = clockTime(event.ts);
  if (event.decision === 'hold') {
    return (
      <div class="qv-detail">
        <Header title="Event detail" subline={time} />
        <Hero
          tone="neutral"
          icon="pause"
          title={HELD_OUTCOME}
          subline="This prompt was held and not sent"
          right={
            <Pill tone="plain" dot>
              Held
            </Pill>
          }
        />
        <div class="qv-detail-body">
          <VendorLine event={event} withReference={false} />
          <div class="qv-advice">
            Your organization holds prompts while the Quorvel Engine cannot be reached, so this prompt was not sent. It
            was held because of the outage, not because of anything in it. Try again in a moment; if this keeps
            happening, contact your IT administrator.
          </div>
        </div>
      </div>
    );
  }

  const decision = event.decision;
  const findings = listOf(event.findings).filter((f): f is string => typeof f === 'string');
  const unscanned = listOf(event.unscanned).filter((u): u is string => typeof u === 'string');
  const special = firstSpecial(unscanned);
  const threat = textOf(event.threat);
  const preview = textOf(event.preview);
  const isBlock = decision === 'block';
  const isRedact = decision === 'redact';

  const tone = isBlock ? 'danger' : isRedact ? 'warning' : 'accent';
  const icon = isBlock ? 'ban' : isRedact ? 'eye' : 'check';
  const title = special
    ? special.notSent
      ? 'Not sent'
      : 'Not scanned'
    : decision === 'allow'
      ? threat || 'Matched your data policy'
      : threat || decisionWord(decision);
  // A blocked prompt never left, whatever went unscanned.
  const subline = special
    ? isBlock
      ? `Stopped before it left your ${machine}`
      : 'The prompt was sent without being scanned'
    : unscanned.length > 0
      ? `Decided on what could be read — ${counted(unscanned.length, 'item', 'items')} could not be`
      : isBlock
        ? `Stopped before it left your ${machine}`
        : isRedact
          ? 'Sensitive values masked before sending'
          : 'Sent — matched your data policy';
  const pill = isBlock ? (
    <Pill tone="danger" dot>
      Blocked
    </Pill>
  ) : isRedact ? (
    <Pill tone="warning" dot>
      Redacted
    </Pill>
  ) : (
    <Pill tone="success" dot>
      Allowed
    </Pill>
  );
  const advice = special?.notSent
    ? `Connect this ${machine} again to turn protection back on, then send the prompt again.`
    : isRedact
      ? `Sensitive values were masked on this ${machine} before the prompt was sent.`
      : isBlock
        ? `Remove or rotate ${special ? threat || decisionWord(decision) : title} from your message, then send again.`
        : `Only masked previews are stored on-device — nothing raw ever leaves your ${machine}.`;

  return (
    <div class="qv-detail">
      <Header title="Event detail" subline={time} />
      <Hero tone={tone} icon={icon} title={title} subline={subline} right={pill} />
      <div class="qv-detail-body">
        <VendorLine event={event} withReference />
        {findings.length > 0 && (
          <div class="qv-detail-part">
            <Label>What was caught</Label>
            <div class="qv-pills">
              {findings.map((f, i) => (
                <Pill key={i} tone={isBlock ? 'danger' : 'warning'}>
                  {f}
                </Pill>
              ))}
            </div>
          </div>
        )}
        {unscanned.length > 0 && (
          <div class="qv-detail-part">
            <Label>Not scanned</Label>
            <div class="qv-pills">
              {unscanned.map((u, i) => (
                <Pill key={i} tone="warning" title={u}>
                  {unscannedLabel(u)}
                </Pill>
              ))}
            </div>
            <p class="qv-detail-note">{unscannedSentence(unscanned)}</p>
          </div>
        )}
        <div class="qv-advice">{advice}</div>
        {preview !== '' && (
          <div class="qv-detail-part">
            <Label>
              {findings.length > 0 ? `Masked on your ${machine}` : `What was caught (masked on your ${machine})`}
            </Label>
            <div class={`qv-code ${isRedact ? 'is-warning' : 'is-danger'}`}>
              {maskedRuns(preview).map((segment, i) =>
                segment.masked ? <mark key={i}>{segment.text}</mark> : segment.text,
              )}
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
