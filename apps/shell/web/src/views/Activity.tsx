import { useEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import type { FrameProps } from '../app/frame';
import { ActRow } from '../components/ActRow';
import { Empty } from '../components/Empty';
import { Footer, FooterMeta } from '../components/Footer';
import { Header } from '../components/Header';
import { Icon } from '../icons';
import { decisionTone, type Tone } from '../rules/decision';
import { eventSummary } from '../rules/summary';
import { counted, listOf, textOf } from '../rules/text';
import { dayLabel, relativeAge } from '../rules/time';
import type { QvEvent } from '../types';
import { EventDetail } from './EventDetail';

type Filter = 'all' | Tone;

interface ListRow {
  key: string;
  id: number | string | null;
  event: QvEvent;
  tone: Tone;
  title: string;
  subline: string;
  time: string;
  tool: string;
  day: string;
}

const FILTERS: { filter: Filter; label: string; look: string }[] = [
  { filter: 'all', label: 'All', look: 'accent' },
  { filter: 'allowed', label: 'Allowed', look: 'success' },
  { filter: 'warned', label: 'Redacted', look: 'warning' },
  { filter: 'blocked', label: 'Blocked', look: 'danger' },
  { filter: 'held', label: 'Held', look: 'plain' },
];

function hasId(id: unknown): id is number | string {
  return typeof id === 'number' || (typeof id === 'string' && id !== '');
}

export function optionId(id: number | string): string {
  return `event-${String(id)}`;
}

/** The rows of `recent` that pass the filter and the search, in order. */
export function visibleRows(rows: ListRow[], filter: Filter, search: string): ListRow[] {
  const needle = search.trim().toLowerCase();
  return rows.filter(
    (r) =>
      (filter === 'all' || r.tone === filter) &&
      (needle === '' || `${r.title} ${r.subline} ${r.tool}`.toLowerCase().includes(needle)),
  );
}

export function Activity({ frame, selectedId }: { frame: FrameProps; selectedId?: number | string }) {
  const [filter, setFilter] = useState<Filter>('all');
  const [search, setSearch] = useState('');
  const listRef = useRef<HTMLDivElement>(null);
  const recent = listOf(frame.snapshot.recent);
  const now = Date.now();

  const rows: ListRow[] = recent.map((event, i) => {
    const summary = eventSummary(event ?? {});
    return {
      key: hasId(event?.id) ? `id-${String(event.id)}` : `i-${i}`,
      id: hasId(event?.id) ? event.id : null,
      event: event ?? {},
      tone: decisionTone(event?.decision),
      title: summary.title,
      subline: summary.subline,
      time: relativeAge(event?.ts, now),
      tool: textOf(event?.app) || 'unknown',
      day: dayLabel(event?.ts, now),
    };
  });
  const counts: Record<Filter, number> = { all: rows.length, allowed: 0, warned: 0, blocked: 0, held: 0 };
  for (const r of rows) counts[r.tone]++;
  const visible = visibleRows(rows, filter, search);
  const selected = selectedId === undefined ? undefined : recent.find((e) => e?.id === selectedId);

  useEffect(() => {
    if (selectedId === undefined) return;
    const el = document.getElementById(optionId(selectedId));
    el?.scrollIntoView?.({ block: 'nearest' });
  }, [selectedId]);

  function open(row: ListRow) {
    if (row.id !== null) frame.openEvent(row.id);
  }

  function onKeyDown(event: JSX.TargetedKeyboardEvent<HTMLDivElement>) {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    if (visible.length === 0) return;
    event.preventDefault();
    const at = selectedId === undefined ? -1 : visible.findIndex((r) => r.id === selectedId);
    if (at < 0) {
      open(visible[0]);
      return;
    }
    const next = event.key === 'ArrowDown' ? Math.min(visible.length - 1, at + 1) : Math.max(0, at - 1);
    open(visible[next]);
  }

  // Rows grouped under a header wherever the day label changes from the row before.
  const groups: { day: string; rows: ListRow[] }[] = [];
  for (const row of visible) {
    const last = groups[groups.length - 1];
    if (last && last.day === row.day) last.rows.push(row);
    else groups.push({ day: row.day, rows: [row] });
  }
  const activeOption =
    selectedId !== undefined && visible.some((r) => r.id === selectedId) ? optionId(selectedId) : undefined;

  return (
    <>
      <div class="qv-pane-list">
        <Header title="Activity" subline={`This device · ${counted(recent.length, 'event', 'events')}`} />
        <div class="qv-list-tools">
          <label class="qv-search">
            <Icon name="search" size={13} />
            <input
              type="text"
              placeholder="Search activity"
              aria-label="Search activity"
              autocomplete="off"
              spellcheck={false}
              value={search}
              onInput={(e) => setSearch(e.currentTarget.value)}
            />
          </label>
          <div class="qv-filters">
            {FILTERS.filter((f) => f.filter !== 'held' || counts.held > 0).map((f) => (
              <button
                type="button"
                key={f.filter}
                class={`qv-filter is-${f.look}${filter === f.filter ? ' is-active' : ''}`}
                aria-pressed={filter === f.filter}
                onClick={() => setFilter(f.filter)}
              >
                {f.label} · {counts[f.filter]}
              </button>
            ))}
          </div>
        </div>
        <div
          ref={listRef}
          class="qv-list qv-scroll"
          role="listbox"
          aria-label="Activity"
          tabIndex={0}
          aria-activedescendant={activeOption}
          onKeyDown={onKeyDown}
        >
          {visible.length === 0 ? (
            <Empty>
              {recent.length > 0
                ? 'No events match this filter.'
                : 'Nothing recorded yet. Use any AI app as usual — events show up here.'}
            </Empty>
          ) : (
            groups.map((group, g) => (
              <div role="group" aria-label={group.day} key={`${g}-${group.day}`}>
                <div class="qv-daygroup" aria-hidden="true">
                  {group.day}
                </div>
                {group.rows.map((row) => (
                  <ActRow
                    key={row.key}
                    id={row.id !== null ? optionId(row.id) : undefined}
                    asOption
                    tone={row.tone}
                    tool={row.tool}
                    title={row.title}
                    subline={row.subline}
                    time={row.time}
                    selected={row.id !== null && row.id === selectedId}
                    onActivate={() => open(row)}
                  />
                ))}
              </div>
            ))
          )}
        </div>
        <Footer>
          <FooterMeta>On this device</FooterMeta>
        </Footer>
      </div>
      <div class="qv-pane-detail qv-scroll">
        {selected ? (
          <EventDetail key={String(selectedId)} event={selected} />
        ) : (
          <div class="qv-detail-none">Select an event to see what was caught and where it was going.</div>
        )}
      </div>
    </>
  );
}
