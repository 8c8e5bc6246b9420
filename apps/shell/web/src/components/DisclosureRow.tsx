import { useEffect, useState } from 'preact/hooks';
import { Command, invoke } from '../ipc';
import { Icon } from '../icons';
import { machine } from '../rules/platform';
import { disclosurePlaceholder, disclosureText } from '../rules/disclosure';
import type { DisclosureNotice } from '../types';
import { useAlive } from './useAlive';

/** What leaves this machine: one `disclosure_notice` call when shown. */
export function DisclosureRow() {
  const alive = useAlive();
  const [notice, setNotice] = useState<DisclosureNotice | null>(null);
  useEffect(() => {
    invoke<DisclosureNotice>(Command.disclosure_notice).then(
      (result) => {
        if (alive.current && result && typeof result === 'object') setNotice(result);
      },
      () => {
        // The placeholder stays for good.
      },
    );
  }, []);
  const text = notice ? disclosureText(notice, machine) : disclosurePlaceholder(machine);
  const row = (
    <div class="qv-row is-wrap">
      <span class="qv-icon-box is-accent">
        <Icon name="globe" size={14} />
      </span>
      <div class="qv-row-body">
        <div class="qv-row-title">{text.title}</div>
        <div class="qv-row-sub">{text.subline}</div>
      </div>
    </div>
  );
  return notice ? (
    <div class="qv-disclosure" data-disclosure={String(notice.disclosure ?? '')}>
      {row}
    </div>
  ) : (
    <div class="qv-disclosure">{row}</div>
  );
}
