// Parts of a request that were not scanned. An entry is a code, optionally followed by ":" and
// detail. The special codes mean the whole prompt went unscanned; their texts keep the plain
// apostrophe.

export interface SpecialCode {
  code: string;
  label: string;
  note: string;
  sentence: string;
  /** The prompt was not sent at all (the event is a block that no content caused). */
  notSent?: boolean;
}

// What the agent's own checks still did when the scanner gave no verdict.
const DEVICE_CHECKS_RAN =
  'Checks on this device still ran — secrets and personal data would have been masked — but the deeper checks, including prompt injection, did not run.';

const PLAIN_LABELS: Record<string, string> = {
  encrypted: 'Password-protected file',
  too_large: 'File too large to scan',
  undecodable: 'File could not be read',
  no_text_extracted: 'No readable text found',
  unsupported_type: 'Unsupported file type',
  extractor_unavailable: 'No reader for this file type',
  url_only: 'Linked file, not uploaded',
  file_id_unsupported: 'File referenced by ID',
  unsupported_tool_call: 'Unrecognised tool call',
  nothing_recognised: 'Unrecognised content',
  withheld_by_disclosure: 'Kept on this device, not checked',
};

const SPECIAL: SpecialCode[] = [
  {
    code: 'policy_denied',
    label: "Your organization's policy",
    note: "your organization's policy",
    sentence:
      "Your organization's access policy stopped this request being scanned. The prompt was still sent — your administrator can say why.",
  },
  {
    code: 'engine_timeout',
    label: 'Not scanned — no answer in time',
    note: 'the scanner did not answer in time',
    sentence:
      "Quorvel's scanner did not answer in time, so this prompt was not fully scanned. The prompt was still sent. Checks on this device still ran — secrets and personal data would have been masked — but the deeper checks, including prompt injection, did not complete.",
  },
  {
    code: 'rejection_unrecognised',
    label: 'Rejected, reason unrecognised',
    note: 'request rejected',
    sentence:
      'This request was rejected for a reason this version does not recognise, so it was not scanned. The prompt was still sent.',
  },
  {
    code: 'engine_unreachable',
    label: 'Not scanned — scanner unreachable',
    note: 'the scanner could not be reached',
    sentence: `Quorvel's scanner could not be reached or gave no answer, so this prompt was not scanned by it. ${DEVICE_CHECKS_RAN}`,
  },
  {
    code: 'engine_reply_unusable',
    label: 'Not scanned — unreadable answer',
    note: "the scanner's answer could not be read",
    sentence: `Quorvel's scanner sent an answer this version cannot read, so this prompt was not scanned by it. ${DEVICE_CHECKS_RAN}`,
  },
  {
    code: 'engine_decision_unknown',
    label: 'Not scanned — unknown verdict',
    note: "the scanner's verdict was not recognised",
    sentence: `Quorvel's scanner answered with a verdict this version does not recognise, so the verdict was not applied. ${DEVICE_CHECKS_RAN}`,
  },
  {
    code: 'engine_request_refused',
    label: 'Not scanned — request refused',
    note: 'the scanner refused the request',
    sentence: `Quorvel's scanner refused to check this request, so this prompt was not scanned by it. ${DEVICE_CHECKS_RAN}`,
  },
  {
    code: 'signed_out',
    label: 'Not sent — device signed out',
    note: 'this device was signed out',
    sentence:
      "Your organization's Quorvel Engine no longer accepts this device, so it was signed out and protection stopped. This prompt was not sent.",
    notSent: true,
  },
];

export function unscannedCode(entry: string | null | undefined): string {
  if (typeof entry !== 'string') return '';
  const colon = entry.indexOf(':');
  return colon < 0 ? entry : entry.slice(0, colon);
}

function specialOf(code: string): SpecialCode | undefined {
  return SPECIAL.find((s) => s.code === code);
}

export function unscannedLabel(entry: string | null | undefined): string {
  const code = unscannedCode(entry);
  const special = specialOf(code);
  if (special) return special.label;
  if (Object.prototype.hasOwnProperty.call(PLAIN_LABELS, code)) return PLAIN_LABELS[code];
  if (code) return code.split('_').join(' ');
  return 'Could not be read';
}

export function firstSpecial(entries: readonly (string | null | undefined)[]): SpecialCode | undefined {
  for (const entry of entries) {
    const special = specialOf(unscannedCode(entry));
    if (special) return special;
  }
  return undefined;
}

/** The sentence under a non-empty list of unscanned entries. */
export function unscannedSentence(entries: readonly (string | null | undefined)[]): string {
  const special = firstSpecial(entries);
  if (special) return special.sentence;
  if (entries.length > 0 && entries.every((e) => unscannedCode(e) === 'withheld_by_disclosure')) {
    return 'Your organization keeps prompt content on this device, and no check on this device can read this part, so it was not checked against your policy. Secrets and personal data in the text were still masked.';
  }
  const one = entries.length === 1;
  return `${one ? 'This part' : 'These parts'} of the request could not be opened, so ${one ? 'it was' : 'they were'} not checked against your policy.`;
}
