import vendorRows from 'virtual:vendors';
import vendorsFile from '../../../../../libs/detect/data/vendors.json';
import { describe, expect, it } from 'vitest';
import { decisionTone, decisionWord } from './decision';
import { lastSeen, platformName } from './device';
import { disclosureText } from './disclosure';
import { maskedRuns } from './masked';
import { platformWord } from './platform';
import { eventReference } from './reference';
import { eventSummary } from './summary';
import { capitalise } from './text';
import { clockTime, dayLabel, relativeAge, weekdayBefore } from './time';
import { trendBars } from './trend';
import { unscannedLabel, unscannedSentence } from './unscanned';
import { iconMetrics, letterColour, vendorIcon } from './vendor';

// Monday 14 December 2026, 15:00 UTC; tests run in UTC.
const NOW = Date.parse('2026-12-14T15:00:00Z');
const now = NOW / 1000;

describe('platform word', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15', 'PC'],
    ['something WINDOWS something', 'PC'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'Mac'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS like Mac OS X)', 'Mac'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'computer'],
    ['', 'computer'],
  ])('%s → %s', (ua, word) => expect(platformWord(ua)).toBe(word));
});

describe('short relative age', () => {
  it.each([
    [null, ''],
    [0, ''],
    [now + 500, 'Just now'],
    [now - 59.9, 'Just now'],
    [now - 60, '1m'],
    [now - 3599, '59m'],
    [now - 3600, '1h'],
    [now - 86399, '23h'],
    [now - 86400, '1d'],
    [now - 86400 * 9 - 5, '9d'],
  ])('%s → %s', (ts, text) => expect(relativeAge(ts, NOW)).toBe(text));
});

describe('clock time and day label', () => {
  it('formats the local time with a plain hour and two-digit minutes', () => {
    expect(clockTime(Date.parse('2026-12-14T09:05:00Z') / 1000)).toBe('9:05 AM');
    expect(clockTime(0)).toBe('');
    expect(clockTime(null)).toBe('');
  });

  it.each([
    [null, 'Earlier'],
    [0, 'Earlier'],
    [Date.parse('2026-12-14T00:00:00Z') / 1000, 'Today'],
    [now + 3600, 'Today'],
    [Date.parse('2026-12-13T23:59:59Z') / 1000, 'Yesterday'],
    [Date.parse('2026-12-13T00:00:00Z') / 1000, 'Yesterday'],
    [Date.parse('2026-12-12T23:59:59Z') / 1000, 'Sat, Dec 12'],
  ])('%s → %s', (ts, label) => expect(dayLabel(ts, NOW)).toBe(label));

  it('names the trend days by short weekday, counting back from today', () => {
    expect([6, 5, 4, 3, 2, 1, 0].map((d) => weekdayBefore(d, NOW))).toEqual([
      'Tue',
      'Wed',
      'Thu',
      'Fri',
      'Sat',
      'Sun',
      'Mon',
    ]);
  });
});

describe('decision words and tones', () => {
  it.each([
    ['block', 'Blocked', 'blocked'],
    ['redact', 'Redacted', 'warned'],
    ['allow', 'Allowed', 'allowed'],
    ['hold', 'Held', 'held'],
    ['quarantine', '', 'allowed'],
    [null, '', 'allowed'],
  ])('%s', (decision, word, tone) => {
    expect(decisionWord(decision)).toBe(word);
    expect(decisionTone(decision)).toBe(tone);
  });
});

describe('unscanned labels and sentences', () => {
  it.each([
    ['encrypted', 'Password-protected file'],
    ['too_large:12MB', 'File too large to scan'],
    ['withheld_by_disclosure', 'Kept on this device, not checked'],
    ['engine_timeout: after 8 s', 'Not scanned — no answer in time'],
    ['policy_denied', "Your organization's policy"],
    ['rejection_unrecognised:418', 'Rejected, reason unrecognised'],
    ['engine_unreachable', 'Not scanned — scanner unreachable'],
    ['engine_reply_unusable', 'Not scanned — unreadable answer'],
    ['engine_decision_unknown', 'Not scanned — unknown verdict'],
    ['engine_request_refused', 'Not scanned — request refused'],
    ['signed_out', 'Not sent — device signed out'],
    ['brand_new_code:x', 'brand new code'],
    ['', 'Could not be read'],
    [':detail only', 'Could not be read'],
  ])('%s → %s', (entry, label) => expect(unscannedLabel(entry)).toBe(label));

  it.each([
    [['too_large', 'engine_timeout:x', 'policy_denied'], /^Quorvel's scanner did not answer in time/],
    [['policy_denied'], /^Your organization's access policy/],
    [['engine_unreachable', 'attachment_unreadable'], /^Quorvel's scanner could not be reached or gave no answer/],
    [['engine_reply_unusable'], /^Quorvel's scanner sent an answer this version cannot read/],
    [['engine_decision_unknown'], /^Quorvel's scanner answered with a verdict this version does not recognise/],
    [['engine_request_refused'], /^Quorvel's scanner refused to check this request/],
    [['signed_out'], /so it was signed out and protection stopped\. This prompt was not sent\.$/],
    [
      ['withheld_by_disclosure', 'withheld_by_disclosure:img'],
      /^Your organization keeps prompt content on this device/,
    ],
    [
      ['withheld_by_disclosure', 'too_large'],
      /^These parts of the request could not be opened, so they were not checked/,
    ],
    [['encrypted'], /^This part of the request could not be opened, so it was not checked against your policy\.$/],
  ])('%j', (entries, sentence) => expect(unscannedSentence(entries)).toMatch(sentence));
});

describe('event summary', () => {
  const base = { app: 'ChatGPT', host: 'chatgpt.com', preview: '', findings: [], unscanned: [] };
  it.each([
    [{ ...base, decision: 'hold' }, 'Not sent to ChatGPT', 'Held · Quorvel Engine could not be reached'],
    [{ ...base, decision: 'allow', preview: 'hi there' }, 'Sent to ChatGPT', 'hi there'],
    [{ ...base, app: '', decision: 'allow' }, 'Sent to chatgpt.com', 'chatgpt.com'],
    [{ ...base, app: '', host: '', decision: 'allow' }, 'Sent to AI', ''],
    [
      { ...base, decision: 'allow', unscanned: ['too_large', 'encrypted'] },
      'Sent to ChatGPT',
      '2 not scanned · chatgpt.com',
    ],
    [
      { ...base, decision: 'allow', unscanned: ['encrypted', 'engine_timeout'] },
      'Sent to ChatGPT',
      'Not scanned · the scanner did not answer in time · chatgpt.com',
    ],
    [{ ...base, decision: 'block', findings: ['aws key', 'email'] }, 'Aws key + email blocked', 'To ChatGPT'],
    [
      { ...base, decision: 'redact', threat: 'card number', preview: '•••• 4242' },
      'Card number redacted',
      'To ChatGPT · •••• 4242',
    ],
    [{ ...base, decision: 'block' }, 'Blocked blocked', 'To ChatGPT'],
    [{ ...base, decision: 'mystery' }, 'Flagged blocked', 'To ChatGPT'],
    [{ ...base, decision: 'block', unscanned: ['url_only'] }, 'Blocked blocked', '1 not scanned · To ChatGPT'],
    [
      { ...base, decision: 'allow', preview: 'hi', unscanned: ['engine_unreachable'] },
      'Sent to ChatGPT',
      'Not scanned · the scanner could not be reached · hi',
    ],
    [
      { ...base, decision: 'block', preview: 'hi', unscanned: ['signed_out'] },
      'Not sent to ChatGPT',
      'Not sent · this device was signed out · hi',
    ],
    [
      { ...base, decision: 'block', unscanned: ['signed_out'] },
      'Not sent to ChatGPT',
      'Not sent · this device was signed out',
    ],
  ])('%j', (event, title, subline) => expect(eventSummary(event)).toEqual({ title, subline }));

  it('reads absent lists and fields as empty', () => {
    expect(eventSummary({ decision: 'redact' })).toEqual({ title: 'Redacted redacted', subline: 'To AI' });
  });
});

describe('event reference', () => {
  it.each([
    [123456, 'QV-1234'],
    [42, 'QV-42'],
    ['zz-zz', 'QV-—'],
    ['x1a-Bc9f', 'QV-1ABC'],
  ])('%s → %s', (id, reference) => expect(eventReference(id)).toBe(reference));
});

describe('masked runs', () => {
  it.each([
    [
      '•••• 4242',
      [
        { text: '•••• ', masked: true },
        { text: '4242', masked: false },
      ],
    ],
    [
      'key [REDACTED key] end',
      [
        { text: 'key ', masked: false },
        { text: '[REDACTED key]', masked: true },
        { text: ' end', masked: false },
      ],
    ],
    ['a • b', [{ text: 'a • b', masked: false }]],
    ['••', [{ text: '••', masked: true }]],
    [
      '[note] ••-•. x',
      [
        { text: '[note] ', masked: false },
        { text: '••-•. ', masked: true },
        { text: 'x', masked: false },
      ],
    ],
    ['', []],
  ])('%j', (text, segments) => expect(maskedRuns(text)).toEqual(segments));

  it('keeps markup as plain text', () => {
    expect(maskedRuns('<img src=x onerror=alert(1)>')).toEqual([
      { text: '<img src=x onerror=alert(1)>', masked: false },
    ]);
  });
});

describe('vendor icon', () => {
  it('carries the agent’s vendor table: same labels, same order, icons only', () => {
    const file = vendorsFile as { vendors: { label: string; icon: unknown }[] };
    expect(vendorRows.map((r) => r.label)).toEqual(file.vendors.map((v: { label: string }) => v.label));
    expect(vendorRows).toHaveLength(17);
    for (const [i, row] of vendorRows.entries()) {
      expect(Object.keys(row).sort()).toEqual(['icon', 'label']);
      expect(row.icon).toEqual(file.vendors[i].icon);
    }
  });

  it('gives names outside the table the unknown icon', () => {
    expect(vendorIcon('Not a vendor')).toEqual({ color: '#4A5060', letter: '?' });
    expect(vendorIcon('')).toEqual({ color: '#4A5060', letter: '?' });
    expect(vendorIcon('ChatGPT')).toEqual({ color: '#10A37F', letter: 'G' });
  });

  it.each([
    ['#0D0D0D', '#fff'],
    [' #0d0d0d ', '#fff'],
    ['#FFB000', '#000'],
    ['#4A5060', '#fff'],
    ['#10A37F', '#000'],
    ['linear-gradient(135deg,#4796E5,#9B72CB,#D96570)', '#000'],
    ['#fff', '#000'],
    ['red', '#000'],
  ])('letter on %s is %s', (color, letter) => expect(letterColour(color)).toBe(letter));

  it.each([
    [14, 4, 9],
    [16, 4, 9],
    [22, 6, 11],
    [26, 7, 13],
    [28, 8, 14],
  ])('size %i: radius %i, letter %i px', (size, radius, fontSize) =>
    expect(iconMetrics(size)).toEqual({ size, radius, fontSize }),
  );
});

describe('trend bars', () => {
  it('draws empty days as 3 px', () => {
    expect(trendBars(Array(7).fill({ total: 0, blocked: 0 })).map((b) => [b.height, b.empty])).toEqual(
      Array(7).fill([3, true]),
    );
  });

  it('scales to the busiest day, never below 4 px, with the blocked part at least 2 px', () => {
    expect(trendBars([{ total: 1, blocked: 1 }])[0]).toMatchObject({ height: 54, blocked: 54 });
    expect(
      trendBars([
        { total: 1, blocked: 0 },
        { total: 100, blocked: 1 },
      ]).map((b) => [b.height, b.blocked]),
    ).toEqual([
      [4, 0],
      [54, 2],
    ]);
    expect(
      trendBars([
        { total: 4, blocked: 1 },
        { total: 8, blocked: 0 },
      ])[0],
    ).toMatchObject({ height: 27, blocked: 7 });
  });
});

describe('this device texts', () => {
  it.each([
    [null, 'never'],
    ['', 'never'],
    ['garbage', 'unknown'],
    [new Date(NOW - 90_000).toISOString(), 'just now'],
    [new Date(NOW - 30 * 60_000).toISOString(), '30 min ago'],
    [new Date(NOW - 25 * 3600_000).toISOString(), '1d ago'],
    [new Date(NOW - 5 * 3600_000).toISOString(), '5h ago'],
  ])('last seen %s → %s', (at, text) => expect(lastSeen(at, NOW)).toBe(text));

  it.each([
    ['macos', 'macOS'],
    ['windows', 'Windows'],
    ['linux', 'Linux'],
    ['browser', 'Browser'],
    ['plan9', 'plan9'],
    [null, null],
  ])('platform %s → %s', (p, name) => expect(platformName(p)).toBe(name));
});

describe('disclosure row', () => {
  it.each([
    [
      { disclosure: 'metadata_only', deployment: 'cloud', organisation_set: true },
      'No prompt content leaves this computer to be checked',
      'No text, images, audio or files are sent to Quorvel’s servers. When something sensitive is caught, it is told only what kind and how many — never the value. Your organisation chose this.',
    ],
    [
      { disclosure: 'masked', deployment: 'self_hosted', organisation_set: false },
      'Prompts are checked with sensitive values masked',
      'Keys, card numbers and other sensitive values Quorvel recognises are replaced on this computer before a prompt is sent to your organisation’s own Quorvel server to be checked. Images and audio are sent as they are. This is the default when your organisation runs its own Quorvel server.',
    ],
  ])('%j', (notice, title, subline) => expect(disclosureText(notice, 'computer')).toEqual({ title, subline }));

  it('names the cloud default', () => {
    expect(
      disclosureText({ disclosure: 'masked', deployment: 'cloud', organisation_set: false }, 'computer').subline,
    ).toMatch(/ This is the default for Quorvel’s cloud\.$/);
  });
});

it('capitalises the first character only', () => {
  expect(capitalise('the proxy gave up')).toBe('The proxy gave up');
  expect(capitalise('')).toBe('');
});
