// Welcome: shown instead of the sections until the device is connected. A managed
// device connects by itself once per creation of this screen; an unmanaged one waits
// for the user to sign in in the browser.
import { useEffect, useState } from 'preact/hooks';
import { MACHINE } from '../display';
import { AppMark, Button, DisclosureRow, Icon, Row, Spinner } from '../ui';

export interface WelcomeProps {
  connecting: boolean;
  awaitingBrowser: boolean;
  managed: boolean;
  onConnect: () => void;
}

export function Welcome({ connecting, awaitingBrowser, managed, onConnect }: WelcomeProps) {
  const [autoStarted, setAutoStarted] = useState(false);
  // The managed form connects when it is first drawn (also when the device becomes
  // managed while this screen shows); a failed connect is retried only by the button.
  useEffect(() => {
    if (managed && !autoStarted) {
      setAutoStarted(true);
      onConnect();
    }
  }, [managed, autoStarted]);

  let footer;
  if (managed) {
    footer =
      !autoStarted || connecting ? (
        <div class="kt-welcome-wait">
          <Spinner size={15} />
          {`Connecting this ${MACHINE} for your organisation…`}
        </div>
      ) : (
        <Button variant="primary" size="lg" block onClick={onConnect}>
          Try connecting again
        </Button>
      );
  } else if (awaitingBrowser) {
    footer = (
      <>
        <div class="kt-welcome-wait">
          <Spinner size={15} />
          Finish signing in in your browser — this updates automatically once you’re done.
        </div>
        <Button variant="ghost" size="sm" block disabled={connecting} onClick={onConnect}>
          {connecting ? 'Opening sign-in…' : 'Reopen sign-in'}
        </Button>
      </>
    );
  } else {
    footer = (
      <Button variant="primary" size="lg" block disabled={connecting} onClick={onConnect}>
        {connecting ? 'Opening sign-in…' : 'Connect this device'}
      </Button>
    );
  }

  return (
    <div class="kt-welcome">
      <div class="kt-welcome-body">
        <div class="kt-welcome-inner">
          <div class="kt-welcome-top">
            <AppMark size="xl" />
            <h1 class="kt-welcome-title" data-screen-title tabIndex={-1}>
              Welcome to Kestrelon
            </h1>
            <p class="kt-welcome-text">
              {managed
                ? `Your organisation manages this ${MACHINE}. It connects automatically — there is nothing to sign in to.`
                : `Your protection layer for AI tools. Sensitive values are caught on this ${MACHINE} and masked before a prompt is ever sent.`}
            </p>
          </div>
          <div class="kt-welcome-rows">
            {!managed && (
              <Row
                icon={<Icon name="shield" size={14} />}
                iconTone="accent"
                title="Scans prompts, pastes, and uploads"
                sub="Detects PII, secrets, source code, and confidential files."
              />
            )}
            <DisclosureRow />
            {!managed && (
              <Row
                icon={<Icon name="eyeOff" size={14} />}
                iconTone="accent"
                title="On-device, redaction-first"
                sub="Sensitive values are masked before a prompt is ever sent."
              />
            )}
          </div>
        </div>
      </div>
      <div class="kt-footer">{footer}</div>
    </div>
  );
}
