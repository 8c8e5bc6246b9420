import { useEffect, useRef, useState } from 'preact/hooks';
import { ErrorBanner } from '../components/ErrorBanner';
import { Footer, FooterMeta } from '../components/Footer';
import { Header } from '../components/Header';
import { Switch } from '../components/Switch';
import { useAlive } from '../components/useAlive';
import { VendorIcon } from '../components/VendorIcon';
import { Command, invoke } from '../ipc';
import { machine } from '../rules/platform';
import { countOf, errorText } from '../rules/text';
import type { ToolRow } from '../types';

function activityText(tool: ToolRow): string {
  const events = countOf(tool.events);
  const base = events === 0 ? 'No activity' : events === 1 ? '1 event' : `${events} events`;
  if (tool.org_locked === true) return `${base} · Managed by your organization`;
  if (tool.monitored !== true) return `${base} · Not monitored`;
  return base;
}

/** The AI tools the product knows, each with a switch for its monitoring. */
export function Tools({ locked }: { locked: boolean }) {
  const alive = useAlive();
  const [tools, setTools] = useState<ToolRow[] | null>(null);
  const [busy, setBusyState] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const busyRef = useRef<string | null>(null);

  /** Reads the list again; `reportFailure` false keeps the error already shown. */
  async function reload(reportFailure = true) {
    try {
      const list = await invoke<ToolRow[]>(Command.list_tools);
      if (alive.current) setTools(Array.isArray(list) ? list.filter((t) => t && typeof t.name === 'string') : []);
    } catch (e) {
      if (alive.current && reportFailure) setError(errorText(e));
    }
  }

  useEffect(() => {
    void reload();
  }, []);

  async function change(tool: ToolRow) {
    if (tool.org_locked === true || locked || busyRef.current !== null) return;
    const before = tool.monitored;
    const monitored = before !== true;
    const show = (value: ToolRow['monitored']) =>
      setTools((list) => (list ? list.map((t) => (t.name === tool.name ? { ...t, monitored: value } : t)) : list));
    busyRef.current = tool.name;
    setBusyState(tool.name);
    setError(null);
    show(monitored);
    try {
      await invoke(Command.set_tool_monitored, { name: tool.name, monitored });
      await reload();
    } catch (e) {
      // Back to the state from before the change, should the reload fail as well; the change's
      // own failure is the error shown.
      if (alive.current) {
        show(before);
        setError(errorText(e));
      }
      await reload(false);
    } finally {
      busyRef.current = null;
      if (alive.current) setBusyState(null);
    }
  }

  const monitoredCount = tools ? tools.filter((t) => t.monitored === true).length : 0;
  return (
    <div class="qv-view">
      <Header
        title="Connected AI tools"
        subline={tools ? `${monitoredCount} of ${tools.length} monitored` : 'Loading…'}
      />
      <p class="qv-explain">
        Monitored tools are scanned before data leaves this {machine}. Turned-off tools are left alone.
      </p>
      {error !== null && <ErrorBanner text={error} onClear={() => setError(null)} />}
      {tools === null ? (
        <div class="qv-loading-tools">Loading tools…</div>
      ) : (
        <div class="qv-tool-list" aria-busy={busy !== null}>
          {tools.map((tool) => (
            <div class="qv-row" key={tool.name}>
              <VendorIcon name={tool.name} size={28} />
              <div class="qv-row-body">
                <div class="qv-row-title qv-tool-name">{tool.name}</div>
                <div class="qv-row-sub">{activityText(tool)}</div>
              </div>
              <Switch
                checked={tool.monitored === true}
                locked={tool.org_locked === true || locked}
                name={`Monitor ${tool.name}`}
                onChange={() => void change(tool)}
              />
            </div>
          ))}
        </div>
      )}
      <Footer>
        <FooterMeta icon="lock">Off tools are passed through untouched</FooterMeta>
      </Footer>
    </div>
  );
}
