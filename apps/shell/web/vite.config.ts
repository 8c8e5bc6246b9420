import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The vendor table the agent uses, read at build time. Only each row's label and icon reach
// the bundle: the host names stay out of the page.
const vendorsFile = fileURLToPath(new URL('../../../libs/detect/data/vendors.json', import.meta.url));
const vendorsModule = 'virtual:vendors';

function vendorTable(): Plugin {
  const resolved = '\0' + vendorsModule;
  return {
    name: 'qv-vendor-table',
    resolveId(id) {
      return id === vendorsModule ? resolved : undefined;
    },
    load(id) {
      if (id !== resolved) return undefined;
      this.addWatchFile(vendorsFile);
      const parsed = JSON.parse(readFileSync(vendorsFile, 'utf8')) as {
        vendors: { label: string; icon?: { color: string; letter: string } }[];
      };
      const rows = parsed.vendors.map((v) => ({
        label: v.label,
        icon: v.icon ? { color: v.icon.color, letter: v.icon.letter } : null,
      }));
      return `export default ${JSON.stringify(rows)};`;
    },
  };
}

// Tests run in UTC with the en-US locale, whatever the machine says; workers inherit these.
process.env.TZ = 'UTC';
process.env.LANG = 'en_US.UTF-8';
process.env.LC_ALL = 'en_US.UTF-8';

export default defineConfig({
  base: './',
  plugins: [preact(), vendorTable()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Nothing becomes a data: URL: the page's policy allows scripts and fonts only from files.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // Two workers: the suite runs beside the rest of CTest on small CI machines.
    maxWorkers: 2,
    minWorkers: 1,
    // Bounds a busy 2-core machine keeps (the defaults are 5 s and 10 s); a test that passes
    // ends as soon as it is done.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
