import type { FrameProps } from '../app/frame';
import { AppMark } from '../components/AppMark';
import { Footer, FooterMeta } from '../components/Footer';
import { Header } from '../components/Header';
import { Link } from '../components/Link';
import { Pill } from '../components/Pill';
import { Section } from '../components/Section';
import { Icon } from '../icons';
import { machine } from '../rules/platform';
import { listOf, textOf } from '../rules/text';

function Coverage({ yes, children }: { yes: boolean; children: string }) {
  return (
    <div class="qv-coverage-row">
      <span class={`qv-coverage-mark ${yes ? 'is-yes' : 'is-no'}`}>
        <Icon name={yes ? 'check' : 'cross'} size={11} />
      </span>
      <span>{children}</span>
    </div>
  );
}

/** The product, its version, the certificate's trust and what is and is not covered. */
export function About({ frame, go }: { frame: FrameProps; go: (section: string) => void }) {
  const trusted = frame.snapshot.coverage?.ca_trusted === true;
  const services = listOf(frame.snapshot.coverage?.services).filter((s) => s && typeof s === 'object');
  const uncovered = services.filter((s) => s.covered !== true).map((s) => textOf(s.service));
  return (
    <div class="qv-view">
      <Header title="About" screenTitle={false} />
      <div class="qv-about-id">
        <AppMark size="large" />
        <h2 class="qv-about-name" data-screen-title tabIndex={-1}>
          Quorvel
        </h2>
        <div class="qv-about-version">Nimbrel AI agent · v{textOf(frame.snapshot.version)}</div>
        {trusted ? (
          <Pill tone="success" dot>
            Certificate trusted
          </Pill>
        ) : (
          <Pill tone="warning" dot>
            Certificate not trusted
          </Pill>
        )}
      </div>
      <Section
        title="What’s covered"
        right={
          !trusted && (
            <Link label="Troubleshoot" onActivate={() => go('help')}>
              Troubleshoot →
            </Link>
          )
        }
      >
        <Coverage yes={trusted}>AI traffic from your browser — Chrome, Safari, Edge, …</Coverage>
        <Coverage yes={trusted}>Supported tools: ChatGPT, Claude, Gemini, Perplexity, DeepSeek, …</Coverage>
        <Coverage yes={false}>Cert-pinned desktop apps (e.g. some IDE assistants like Cursor)</Coverage>
        <Coverage yes={false}>Your phone, tablet, or other computers</Coverage>
      </Section>
      {services.length > 0 && (
        <Section title="Network services">
          {services.map((s, i) => (
            <Coverage key={i} yes={s.covered === true}>
              {textOf(s.service)}
            </Coverage>
          ))}
        </Section>
      )}
      <Section title="How a prompt is handled">
        <Coverage yes>{`Intercepted on this ${machine} before it leaves`}</Coverage>
        <Coverage yes>Blocked content never reaches the AI provider</Coverage>
        <Coverage yes>{`On a redact, values are masked on this ${machine} first`}</Coverage>
        <Coverage yes={false}>Your raw prompt text is stored on-device</Coverage>
      </Section>
      <Section title="What this agent reports about itself">
        <Coverage yes>Its version, so an update can be rolled out safely</Coverage>
        <Coverage yes>How often it had to restart, and whether it gave up</Coverage>
        <Coverage yes={false}>The error text behind a failure — that stays on this device</Coverage>
      </Section>
      <Footer>
        <FooterMeta icon="lock">
          {uncovered.length > 0 ? `${uncovered.join(', ')} not protected` : 'Inspected on this device'}
        </FooterMeta>
      </Footer>
    </div>
  );
}
