// The records the shell sends, as the page reads them. Every field may be missing in practice:
// readers fall back to empty values instead of throwing.

export interface ServiceCoverage {
  service?: string | null;
  covered?: boolean | null;
}

export interface Coverage {
  ca_trusted?: boolean | null;
  services?: ServiceCoverage[] | null;
  proxy_listening?: boolean | null;
  pac_serving?: boolean | null;
}

export interface DecisionCounts {
  blocked?: number | null;
  redacted?: number | null;
  allowed?: number | null;
  total?: number | null;
}

export interface DayCount {
  total?: number | null;
  blocked?: number | null;
}

export interface QvEvent {
  id?: number | string | null;
  ts?: number | null;
  host?: string | null;
  app?: string | null;
  surface?: string | null;
  decision?: string | null;
  threat?: string | null;
  tier?: string | null;
  preview?: string | null;
  event_id?: string | null;
  findings?: string[] | null;
  unscanned?: string[] | null;
  resolution?: string | null;
  local_score?: number | null;
}

export interface Destination {
  app?: string | null;
  host?: string | null;
  tier?: string | null;
  events?: number | null;
  last_seen?: number | null;
  blocked?: number | null;
  redacted?: number | null;
}

export interface StatusSnapshot {
  protected?: boolean | null;
  degraded?: boolean | null;
  degradation_reason?: string | null;
  coverage?: Coverage | null;
  enforced?: boolean | null;
  stale?: boolean | null;
  version?: string | null;
  counts?: DecisionCounts | null;
  week?: DecisionCounts | null;
  trend?: DayCount[] | null;
  recent?: QvEvent[] | null;
  destinations?: Destination[] | null;
  monitored_tools?: number | null;
}

export interface ProtectionStatus {
  enabled?: boolean;
  running?: boolean;
  configured?: boolean;
  managed_enrolment?: boolean;
  starts_at_login?: boolean;
}

export interface ConnectResult {
  account_email?: string | null;
  organization_name?: string | null;
  linked?: boolean;
  attribution_label?: string | null;
}

export interface DisclosureNotice {
  disclosure?: string | null;
  deployment?: string | null;
  organisation_set?: boolean | null;
}

export interface ToolRow {
  name: string;
  monitored?: boolean;
  events?: number;
  org_locked?: boolean;
}

export interface DeviceView {
  name?: string | null;
  platform?: string | null;
  last_seen_at?: string | null;
  attribution_label?: string | null;
}

export interface IdentityView {
  device_id?: string;
  device_name?: string | null;
  organization_id?: string;
  organization_name?: string | null;
  linked?: boolean;
  account_email?: string | null;
  account_name?: string | null;
  attribution_label?: string | null;
}

export type UpdateMode = 'automatic' | 'notify' | 'off';

export interface UpdateSettingsView {
  mode?: UpdateMode;
  channel?: string;
  current_version?: string;
  last_check?: number | null;
  managed?: boolean;
  mode_locked?: boolean;
  channel_locked?: boolean;
}

export interface ManagedSettingRow {
  key?: string;
  label?: string;
  value?: string;
}

export interface ManagedSettingsView {
  settings?: ManagedSettingRow[] | null;
  problems?: string[] | null;
}

export interface RemovalOffer {
  platform?: string;
  root_step?: string | null;
}

export interface UpdateInfo {
  version?: string;
  current_version?: string;
  notes?: string | null;
  pub_date?: string | null;
}
