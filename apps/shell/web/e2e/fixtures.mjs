// Records the mocked shell answers with, around one fixed moment.

export const NOW = Date.parse('2026-12-14T15:00:00Z');
const now = NOW / 1000;

export function event(fields) {
  return {
    id: 1,
    ts: now - 120,
    host: 'chatgpt.com',
    app: 'ChatGPT',
    surface: 'web',
    decision: 'allow',
    threat: '',
    tier: 'web',
    preview: '',
    event_id: 'evt',
    findings: [],
    unscanned: [],
    resolution: '',
    local_score: null,
    ...fields,
  };
}

export const RECENT = [
  event({
    id: 123456,
    ts: now - 300,
    decision: 'block',
    threat: 'AWS secret key',
    findings: ['AWS secret key'],
    preview: 'deploy with key ••••••••  and region eu-west-1',
  }),
  event({
    id: 123455,
    ts: now - 3 * 3600,
    app: 'Claude',
    host: 'claude.ai',
    decision: 'redact',
    findings: ['email address', 'phone number'],
    preview: 'mail [REDACTED email] or call •••• 4242',
  }),
  event({ id: 123450, ts: now - 26 * 3600, app: 'Gemini', host: 'gemini.google.com', decision: 'allow', preview: 'summarise this article' }),
];

export function snapshot(fields = {}) {
  return {
    protected: true,
    degraded: false,
    degradation_reason: null,
    coverage: {
      ca_trusted: true,
      services: [
        { service: 'gnome', covered: true },
        { service: 'firefox', covered: true },
      ],
      proxy_listening: true,
      pac_serving: true,
    },
    enforced: null,
    stale: false,
    version: '0.8.2',
    counts: { blocked: 1, redacted: 1, allowed: 1, total: 3 },
    week: { blocked: 4, redacted: 3, allowed: 21, total: 28 },
    trend: [
      { total: 2, blocked: 0 },
      { total: 5, blocked: 1 },
      { total: 0, blocked: 0 },
      { total: 8, blocked: 2 },
      { total: 3, blocked: 0 },
      { total: 6, blocked: 1 },
      { total: 4, blocked: 0 },
    ],
    recent: RECENT,
    destinations: [
      { app: 'ChatGPT', host: 'chatgpt.com', tier: 'web', events: 17, last_seen: now - 300, blocked: 3, redacted: 1 },
      { app: 'Claude', host: 'claude.ai', tier: 'web', events: 11, last_seen: now - 3600, blocked: 0, redacted: 2 },
    ],
    monitored_tools: 3,
    ...fields,
  };
}

export const PROTECTION_ON = { enabled: true, running: true, configured: true, managed_enrolment: false, starts_at_login: true };
export const PROTECTION_OFF = { ...PROTECTION_ON, enabled: false, running: false };

/** 200 events over the last few days, every decision, newest first. */
export function manyEvents(count = 200, ageSeconds = 60) {
  const decisions = ['allow', 'allow', 'redact', 'block', 'allow', 'hold'];
  const apps = ['ChatGPT', 'Claude', 'Gemini', 'Perplexity', 'DeepSeek'];
  return Array.from({ length: count }, (_, i) =>
    event({
      id: 100000 + count - i,
      ts: now - ageSeconds - i * 1800,
      decision: decisions[i % decisions.length],
      app: apps[i % apps.length],
      host: `${apps[i % apps.length].toLowerCase()}.example`,
      findings: decisions[i % decisions.length] === 'block' ? ['API key'] : [],
      preview: `prompt number ${i}`,
    }),
  );
}

/** The replies of a connected, protected machine; override per test. */
export function replies(overrides = {}) {
  return {
    state: { value: snapshot() },
    protection_status: { value: PROTECTION_ON },
    set_protection: { value: null },
    disclosure_notice: { value: { disclosure: 'masked', deployment: 'cloud', organisation_set: false } },
    list_tools: {
      value: [
        { name: 'ChatGPT', monitored: true, events: 17, org_locked: false },
        { name: 'Claude', monitored: true, events: 1, org_locked: false },
        { name: 'Gemini', monitored: false, events: 0, org_locked: false },
        { name: 'Copilot', monitored: true, events: 4, org_locked: true },
      ],
    },
    set_tool_monitored: { value: null },
    this_device: { value: { name: 'build-box-7', platform: 'linux', last_seen_at: new Date(NOW - 30 * 60000).toISOString(), attribution_label: null } },
    device_identity: {
      value: {
        device_id: 'dev-1',
        device_name: 'build-box-7',
        organization_id: 'org-1',
        organization_name: 'Acme Ltd',
        linked: true,
        account_email: 'sam@acme.example',
        account_name: 'Sam',
        attribution_label: null,
      },
    },
    sign_out: { value: null },
    get_update_settings: {
      value: { mode: 'automatic', channel: 'stable', current_version: '0.8.2', last_check: now - 7200, managed: false, mode_locked: false, channel_locked: false },
    },
    set_update_settings: { value: null },
    managed_settings: { value: { settings: [], problems: [] } },
    removal_offer: { value: null },
    remove_quorvel: { value: '/tmp/quorvel-uninstall.log' },
    check_now: { value: null },
    copy_diagnostics: { value: 'diagnostics text' },
    install_update: { hang: true },
    relaunch: { hang: true },
    connect: { value: { account_email: 'sam@acme.example', organization_name: 'Acme Ltd', linked: true, attribution_label: '' } },
    ...overrides,
  };
}
