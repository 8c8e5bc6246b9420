import type { DisclosureNotice } from '../types';

export interface DisclosureText {
  title: string;
  subline: string;
}

export function disclosurePlaceholder(machine: string): DisclosureText {
  return { title: `What leaves this ${machine}`, subline: `Checking this ${machine}’s settings…` };
}

/** The title and subline of the row that says what leaves this machine. */
export function disclosureText(notice: DisclosureNotice, machine: string): DisclosureText {
  const cloud = notice.deployment === 'cloud';
  const destination = cloud ? 'Quorvel’s servers' : 'your organisation’s own Quorvel server';
  const reason =
    notice.organisation_set === true
      ? 'Your organisation chose this.'
      : cloud
        ? 'This is the default for Quorvel’s cloud.'
        : 'This is the default when your organisation runs its own Quorvel server.';
  if (notice.disclosure === 'metadata_only') {
    return {
      title: `No prompt content leaves this ${machine} to be checked`,
      subline: `No text, images, audio or files are sent to ${destination}. When something sensitive is caught, it is told only what kind and how many — never the value. ${reason}`,
    };
  }
  return {
    title: 'Prompts are checked with sensitive values masked',
    subline: `Keys, card numbers and other sensitive values Quorvel recognises are replaced on this ${machine} before a prompt is sent to ${destination} to be checked. Images and audio are sent as they are. ${reason}`,
  };
}
