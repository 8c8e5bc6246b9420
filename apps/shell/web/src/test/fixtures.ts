import type { ProtectionStatus, QvEvent, StatusSnapshot } from '../types';

export const NOW = Date.parse('2026-12-14T15:00:00Z');
const now = NOW / 1000;

export function event(fields: QvEvent = {}): QvEvent {
  return {
    id: 1,
    ts: now - 120,
    host: 'chatgpt.com',
    app: 'ChatGPT',
    decision: 'allow',
    threat: '',
    tier: 'web',
    preview: '',
    findings: [],
    unscanned: [],
    ...fields,
  };
}

export function snapshot(fields: StatusSnapshot = {}): StatusSnapshot {
  return {
    protected: true,
    degraded: false,
    degradation_reason: null,
    coverage: {
      ca_trusted: true,
      services: [{ service: 'gnome', covered: true }],
      proxy_listening: true,
      pac_serving: true,
    },
    enforced: null,
    stale: false,
    version: '0.8.2',
    week: { blocked: 2, redacted: 1, allowed: 5, total: 8 },
    trend: [],
    recent: [event({ id: 11, decision: 'block', findings: ['API key'] }), event({ id: 12 })],
    destinations: [],
    monitored_tools: 3,
    ...fields,
  };
}

export const ON: ProtectionStatus = {
  enabled: true,
  running: true,
  configured: true,
  managed_enrolment: false,
  starts_at_login: true,
};
export const OFF: ProtectionStatus = { ...ON, enabled: false, running: false };
