// What leaves this machine: asks the agent once when created; until an answer comes
// (or when the call fails) it says it is checking.
import { useEffect, useState } from 'preact/hooks';
import { disclosureNotice } from '../commands';
import { MACHINE } from '../display';
import type { DisclosureNotice } from '../types';
import { Icon } from './icon';
import { Row } from './row';

export function disclosureTexts(n: DisclosureNotice, machine = MACHINE): { title: string; detail: string } {
  const cloud = n.deployment === 'cloud';
  const destination = cloud ? 'Kestrelon’s servers' : 'your organisation’s own Kestrelon server';
  const whose = n.organisation_set
    ? 'Your organisation chose this.'
    : cloud
      ? 'This is the default for Kestrelon’s cloud.'
      : 'This is the default when your organisation runs its own Kestrelon server.';
  if (n.disclosure === 'metadata_only') {
    return {
      title: `No prompt content leaves this ${machine} to be checked`,
      detail: `No text, images, audio or files are sent to ${destination}. When something sensitive is caught, it is told only what kind and how many — never the value. ${whose}`,
    };
  }
  return {
    title: 'Prompts are checked with sensitive values masked',
    detail: `Keys, card numbers and other sensitive values Kestrelon recognises are replaced on this ${machine} before a prompt is sent to ${destination} to be checked. Images and audio are sent as they are. ${whose}`,
  };
}

export function DisclosureRow() {
  const [notice, setNotice] = useState<DisclosureNotice | null>(null);
  useEffect(() => {
    let live = true;
    disclosureNotice().then(
      (n) => live && n && setNotice(n),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const icon = <Icon name="globe" size={14} />;
  if (!notice) {
    return <Row icon={icon} iconTone="accent" title={`What leaves this ${MACHINE}`} sub={`Checking this ${MACHINE}’s settings…`} />;
  }
  const t = disclosureTexts(notice);
  return (
    <div data-disclosure={notice.disclosure}>
      <Row icon={icon} iconTone="accent" title={t.title} sub={t.detail} />
    </div>
  );
}
