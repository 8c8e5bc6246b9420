// @vitest-environment node
import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

// Code planted in src/ that turns a text into markup or code must fail the lint.
const planted: [string, string][] = [
  ['innerHTML', 'export function f(el: HTMLElement, t: string) { el.innerHTML = t; }'],
  ['outerHTML', 'export function f(el: HTMLElement, t: string) { el.outerHTML = t; }'],
  ['insertAdjacentHTML', "export function f(el: HTMLElement, t: string) { el.insertAdjacentHTML('beforeend', t); }"],
  ['document.write', 'export function f(t: string) { document.write(t); }'],
  ['dangerouslySetInnerHTML', 'export const f = (t: string) => <div dangerouslySetInnerHTML={{ __html: t }} />;'],
  ['eval', 'export function f(t: string) { return eval(t); }'],
  ['new Function', "export function f(t: string) { return new Function('x', t); }"],
  ['string setTimeout', "export function f() { setTimeout('alert(1)', 10); }"],
];

describe('the lint refuses every HTML and code sink', () => {
  const eslint = new ESLint({ cwd: process.cwd() });
  it.each(planted)('%s fails the lint', async (_name, code) => {
    const [result] = await eslint.lintText(code, { filePath: 'src/planted.tsx' });
    expect(result.errorCount).toBeGreaterThan(0);
  });

  it('plain text through text nodes passes', async () => {
    const [result] = await eslint.lintText('export const f = (t: string) => <p>{t}</p>;', {
      filePath: 'src/planted.tsx',
    });
    expect(result.messages).toEqual([]);
  });
});
