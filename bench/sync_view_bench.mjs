// Grouping the problems of a server into cards, beside a plain sort of the same rows by
// severity and time: 10,000 problems in 400 folders, as sync_list_problems answers them
// (newest first), of every set: failed tries that share a title and detail per folder,
// failed tries each with a detail of its own, conflicts, refused names, findings, server
// problems without a path, and left-out ones. Run by hand, not by CTest:
//   node bench/sync_view_bench.mjs [rounds]
// Each round times both on the same rows, in turning order; it prints the median and
// best of each in milliseconds over the rounds and the median of the rounds' ratios.
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { problemGroups } = await import(pathToFileURL(path.join(here, '..', 'desktop', 'web', 'sync-view.js')).href);

const rounds = Math.max(5, Number(process.argv[2]) || 60);
const FOLDERS = 400;
const PROBLEMS = 10000;

const folders = Array.from({ length: FOLDERS }, (_, i) => ({ folderId: `fld-${i.toString(16).padStart(12, '0')}`, label: `Folder ${i}` }));
const kinds = [
  ['transfer_failed', 'attention', 'shared'], ['transfer_failed', 'attention', 'shared'], ['transfer_failed', 'attention', 'shared'],
  ['in_use', 'attention', 'own'], ['conflict', 'attention', 'shared'], ['invalid_filename', 'attention', 'shared'],
  ['different', 'attention', 'shared'], ['disk_full', 'stopped', 'shared'], ['symlink_skipped', 'attention', 'shared'],
  ['folder_missing', 'stopped', 'folder'],
];
const built = [];
for (let i = 0; i < PROBLEMS; i += 1) {
  const [kind, severity, how] = kinds[i % kinds.length];
  const folder = folders[(i * 7) % FOLDERS];
  built.push({
    id: PROBLEMS - i,
    serverId: 'srv-1',
    folderId: folder.folderId,
    relPath: how === 'folder' ? null : `Projects/Reel ${i % 13}/shot-${i}.mov`,
    kind,
    severity,
    title: kind === 'transfer_failed' ? 'Could not send this file' : `The ${kind} title`,
    detail: how === 'own' ? `Held by process ${i}` : `The ${kind} detail ${i % 3}`,
    metaJson: '{}',
    createdUnix: 1_780_000_000 - i * 7,
    attempts: 1 + (i % 5),
    dismissedUnix: i % 20 === 0 ? 1_779_000_000 : null,
    retryUnix: i % 50 === 0 ? 1_779_500_000 : null,
  });
}

// As the page gets them: every text its own string, as the command's answer parses.
const rows = JSON.parse(JSON.stringify(built));

const rank = (p) => (p.severity === 'stopped' ? 0 : p.kind === 'conflict' || p.kind === 'symlink_skipped' ? 2 : 1);
const plainSort = (list) => list.slice().sort((a, b) => rank(a) - rank(b) || b.createdUnix - a.createdUnix);

function time(fn) {
  const t0 = process.hrtime.bigint();
  const out = fn();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { ms, size: out.length };
}

for (let i = 0; i < 10; i += 1) {
  problemGroups(rows, folders);
  plainSort(rows);
}
const grouped = [];
const sorted = [];
let cards = 0;
for (let r = 0; r < rounds; r += 1) {
  const a = r % 2 === 0 ? time(() => problemGroups(rows, folders)) : null;
  const s = time(() => plainSort(rows));
  const b = a ?? time(() => problemGroups(rows, folders));
  grouped.push(b.ms);
  sorted.push(s.ms);
  cards = b.size;
}
const median = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];
const ratios = grouped.map((g, i) => g / sorted[i]);
console.log(`problemGroups: ${PROBLEMS} problems in ${FOLDERS} folders -> ${cards} cards, ${rounds} rounds`);
console.log(`  problemGroups  median ${median(grouped).toFixed(3)} ms  best ${Math.min(...grouped).toFixed(3)} ms`);
console.log(`  plain sort     median ${median(sorted).toFixed(3)} ms  best ${Math.min(...sorted).toFixed(3)} ms`);
console.log(`  ratio (median of the rounds' ratios) ${median(ratios).toFixed(2)} x`);
