// npm run e2e [-- name-filter]: the browser tests against the built page.
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DIST, runAll } from './harness.mjs';

const dir = fileURLToPath(new URL('./tests/', import.meta.url));
if (!existsSync(join(DIST, 'index.html'))) {
  console.error(`no built page in ${DIST}: run npm run build first`);
  process.exit(1);
}
for (const file of readdirSync(dir).filter((f) => f.endsWith('.test.mjs')).sort()) {
  await import(join(dir, file));
}
const ok = await runAll(process.argv[2]);
process.exit(ok ? 0 : 1);
