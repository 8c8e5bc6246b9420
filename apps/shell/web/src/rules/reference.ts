/** The short reference a user quotes to support: "QV-" and the first four hex digits of the id. */
export function eventReference(id: number | string | null | undefined): string {
  const digits = (String(id ?? '').match(/[0-9a-fA-F]/g) ?? []).slice(0, 4).join('');
  return `QV-${digits ? digits.toUpperCase() : '—'}`;
}
