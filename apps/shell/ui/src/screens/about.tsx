// About: the product and its version, what the agent covers and what it does not, what
// it reports about itself, and the network services of the interception status. It
// draws the last snapshot and invokes nothing.
import type { ComponentChildren } from 'preact';
import { MACHINE } from '../display';
import type { StatusSnapshot } from '../types';
import { AppMark, Footer, Icon, Pill, ScreenHeader, clickable } from '../ui';

function AboutRow({ good, children }: { good: boolean; children: string }) {
  return (
    <div class="kt-status-row" data-good={good ? 'true' : 'false'}>
      <span class={good ? 'kt-about-badge is-success' : 'kt-about-badge is-danger'} aria-hidden="true">
        {good ? <Icon name="check" size={11} stroke={3} /> : <Icon name="x" size={11} stroke={3} />}
      </span>
      <span class="kt-status-text-12">{children}</span>
    </div>
  );
}

function AboutSection({ title, link, children }: { title: string; link?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section class="kt-section">
      <div class="kt-section-head">
        <h2 class="kt-section-title">{title}</h2>
        {link}
      </div>
      <div class="kt-section-body">{children}</div>
    </section>
  );
}

export function uncoveredFooter(snapshot: StatusSnapshot): string {
  const uncovered = (snapshot.coverage?.services ?? []).filter((s) => !s.covered).map((s) => s.service);
  return uncovered.length > 0 ? `${uncovered.join(', ')} not protected` : 'Inspected on this device';
}

export function About({ snapshot, onNavigate }: { snapshot: StatusSnapshot; onNavigate: (section: string) => void }) {
  const trusted = snapshot.coverage?.ca_trusted === true;
  const services = snapshot.coverage?.services ?? [];
  return (
    <>
      <ScreenHeader title="About" />
      <div class="kt-about-top">
        <AppMark size="lg" />
        <div class="kt-about-title">Kestrelon</div>
        <div class="kt-about-version">{`Vantle AI agent · v${snapshot.version ?? ''}`}</div>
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
      <AboutSection
        title="What’s covered"
        link={
          trusted ? undefined : (
            <span class="kt-link" {...clickable(() => onNavigate('help'), 'Troubleshoot')}>
              Troubleshoot →
            </span>
          )
        }
      >
        <AboutRow good={trusted}>AI traffic from your browser — Chrome, Safari, Edge, …</AboutRow>
        <AboutRow good={trusted}>Supported tools: ChatGPT, Claude, Gemini, Perplexity, DeepSeek, …</AboutRow>
        <AboutRow good={false}>Cert-pinned desktop apps (e.g. some IDE assistants like Cursor)</AboutRow>
        <AboutRow good={false}>Your phone, tablet, or other computers</AboutRow>
      </AboutSection>
      {services.length > 0 && (
        <AboutSection title="Network services">
          {services.map((s, i) => (
            <AboutRow key={i} good={s.covered}>
              {s.service}
            </AboutRow>
          ))}
        </AboutSection>
      )}
      <AboutSection title="How a prompt is handled">
        <AboutRow good>{`Intercepted on this ${MACHINE} before it leaves`}</AboutRow>
        <AboutRow good>Blocked content never reaches the AI provider</AboutRow>
        <AboutRow good>{`On a redact, values are masked on this ${MACHINE} first`}</AboutRow>
        <AboutRow good={false}>Your raw prompt text is stored on-device</AboutRow>
      </AboutSection>
      <AboutSection title="What this agent reports about itself">
        <AboutRow good>Its version, so an update can be rolled out safely</AboutRow>
        <AboutRow good>How often it had to restart, and whether it gave up</AboutRow>
        <AboutRow good={false}>The error text behind a failure — that stays on this device</AboutRow>
      </AboutSection>
      <Footer split>
        <span class="kt-footer-meta">
          <Icon name="lock" size={11} />
          {uncoveredFooter(snapshot)}
        </span>
      </Footer>
    </>
  );
}
