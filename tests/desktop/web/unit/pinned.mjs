// The tables below are written for English in New York; the runner pins both, and a test
// that needs another zone sets TZ for itself (Node reads it again on change).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

export const ZONE = 'America/New_York';

export function assertPinned() {
  assert.equal(new Intl.NumberFormat().resolvedOptions().locale, 'en-US',
    'run with LANG=en_US.UTF-8 and no LC_ALL');
  assert.equal(Intl.DateTimeFormat().resolvedOptions().timeZone, ZONE, `run with TZ=${ZONE}`);
}

// Runs a module snippet in a fresh node with its own locale and zone, for the cases that
// show the user's locale at work; gives back what it printed.
export function inLocale(lang, tz, code) {
  const env = { ...process.env, LANG: lang, TZ: tz };
  delete env.LC_ALL;
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', code], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}
