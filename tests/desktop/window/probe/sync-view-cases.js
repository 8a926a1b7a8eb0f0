// The sync view rules whose answers come from the engine's own Intl (times, days, digit
// grouping) and two that do not, as one record: node, Chromium and the real window each
// compute it from the module they are handed and must give the same.
export function syncViewAnswers(sv) {
  const at = (y, m, d, h = 12, min = 0) => new Date(y, m, d, h, min).getTime() / 1000;
  // Wednesday 2026-03-11 15:00 local time.
  const now = new Date(2026, 2, 11, 15, 0).getTime();
  return {
    whenToday: sv.whenText(at(2026, 2, 11, 14, 14), now),
    whenWeek: sv.whenText(at(2026, 2, 8, 1, 0), now),
    whenEarlier: sv.whenText(at(2026, 2, 4), now),
    whenLastYear: sv.whenText(at(2025, 9, 3), now),
    dayWeek: sv.activityDay(at(2026, 2, 8, 1, 0), now),
    dayEarlier: sv.activityDay(at(2026, 1, 20), now),
    dayLastYear: sv.activityDay(at(2025, 11, 31, 23, 0), now),
    grouping: sv.countText(1204),
    checkLine: sv.checkLines({ matching: 12000 })[0].text,
    progress: sv.progressLine({ bytesTotal: 48200000000, bytesDone: 12300000000, filesTotal: 1204, filesDone: 3, activeFile: 'a.mov', speedBps: 1750000 }),
    localNames: sv.localNames(['Photos', 'photos', 'a/b', '..', 'a\u0001b']),
    errorText: sv.errorText(new Error('Error: no such file (os error 2)')),
  };
}
