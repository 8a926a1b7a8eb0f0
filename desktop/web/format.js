// Puts sizes, rates, times and the speed limit into the window's words. Pure: no DOM,
// no state, no clock; every input may be missing or of the wrong type and then gives
// the empty or default answer.

// The highest speed limit, in Mbit/s (1000 Gbit/s).
export const LIMIT_MAX_MBPS = 1000000;
// The most lanes one transfer can use.
export const MAX_LANES = 16;

const UNITS = ['B', 'kB', 'MB', 'GB', 'TB', 'PB'];

const finite = (n) => typeof n === 'number' && Number.isFinite(n);

// Counts written into sentences take the user's digit grouping ("1,204").
const grouping = new Intl.NumberFormat(undefined, { maximumFractionDigits: 20 });
export function num(n) {
  return finite(n) ? grouping.format(n) : '';
}

// The value as `bytes` would show it in unit i: whole bytes; one decimal above, or whole
// from 100 on.
function shownSize(v, i) {
  if (i === 0) return Math.round(v);
  const one = Math.round(v * 10) / 10;
  return one >= 100 ? Math.round(v) : one;
}

// No file or stream holds more than 2^63 - 1 bytes; 2^63 is how that reads here.
const LARGEST_REAL_SIZE = 2 ** 63;

export function bytes(n) {
  if (!finite(n) || n < 0 || n > LARGEST_REAL_SIZE) return '';
  let v = n;
  let i = 0;
  while (shownSize(v, i) >= 1000 && i < UNITS.length - 1) {
    v /= 1000;
    i += 1;
  }
  const shown = shownSize(v, i);
  const text = i === 0 || shown >= 100 ? String(shown) : shown.toFixed(1);
  return `${text} ${UNITS[i]}`;
}

export function rate(bps) {
  if (!finite(bps) || bps <= 0) return '';
  if (Math.round(bps / 1e6) >= 1000) {
    const g = bps / 1e9;
    const one = Math.round(g * 10) / 10;
    return `${one < 10 ? one.toFixed(1) : String(Math.round(g))} Gbit/s`;
  }
  if (Math.round(bps / 1000) >= 1000) return `${Math.round(bps / 1e6)} Mbit/s`;
  return `${Math.max(1, Math.round(bps / 1000))} kbit/s`;
}

export function timeLeft(size, done, bps) {
  if (!finite(size) || size <= 0 || !finite(bps) || bps <= 0) return '';
  const got = finite(done) ? done : 0;
  if (got >= size) return '';
  const s = ((size - got) * 8) / bps;
  if (s < 60) return 'less than a minute left';
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min left`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `${h} h left` : `${h} h ${r} min left`;
}

// A whole-second duration as "42 s", "3 min 5 s", "2 h 10 min".
function duration(s) {
  if (s < 60) return `${s} s`;
  if (s < 3600) {
    const m = Math.floor(s / 60);
    const r = s % 60;
    return r === 0 ? `${m} min` : `${m} min ${r} s`;
  }
  const h = Math.floor(s / 3600);
  const r = Math.floor((s % 3600) / 60);
  return r === 0 ? `${h} h` : `${h} h ${r} min`;
}

export function took(secs, movedBytes) {
  if (!finite(secs) || secs < 1 || !finite(movedBytes) || movedBytes <= 0) return '';
  return `Took ${duration(Math.round(secs))} \u00b7 ${rate((movedBytes * 8) / secs)} average`;
}

export function percent(size, done, finished) {
  if (finished === true) return 100;
  if (!finite(size) || size <= 0) return 0;
  const got = finite(done) && done > 0 ? done : 0;
  return Math.min(99, Math.floor((got * 100) / size));
}

export function amount(size, done) {
  const got = bytes(finite(done) ? done : 0);
  if (!finite(size) || size <= 0) return got;
  return `${got} of ${bytes(size)}`;
}

export function baseName(p) {
  if (typeof p !== 'string' || p === '') return '';
  const parts = p.split(/[\\/]/).filter((s) => s !== '');
  return parts.length === 0 ? p : parts[parts.length - 1];
}

export function limitParts(mbps) {
  if (!finite(mbps) || mbps <= 0 || !Number.isInteger(mbps)) {
    return { on: false, amount: '', unit: 'mbit' };
  }
  if (mbps % 1000 === 0) return { on: true, amount: String(mbps / 1000), unit: 'gbit' };
  return { on: true, amount: String(mbps), unit: 'mbit' };
}

// Read back exactly from the digits: "2.5" Gbit/s is 2500 Mbit/s without a float ever
// holding 2.5, and digits past 2^53 are never rounded into a limit.
export function limitFromParts(on, amount, unit) {
  if (on !== true) return { mbps: 0 };
  const text = typeof amount === 'string' ? amount.trim() : typeof amount === 'number' ? String(amount) : '';
  if (text === '') return { error: 'Enter a speed.' };
  const m = /^([0-9]+)(?:\.([0-9]+))?$/.exec(text);
  if (!m) return { error: 'Enter a number, like 500.' };
  const whole = m[1];
  const frac = m[2] || '';
  if (/^0+$/.test(whole + frac)) return { error: 'Enter a speed above 0.' };
  const allowed = unit === 'gbit' ? 3 : 0;
  if (frac.length > allowed) {
    // Below 1 Mbit/s: no whole Mbit/s before the point once scaled by the unit.
    const scaledWhole = whole + frac.slice(0, allowed);
    const below1 = /^0+$/.test(scaledWhole);
    return { error: below1 ? 'Enter at least 1 Mbit/s.' : 'Enter a whole number of Mbit/s.' };
  }
  const digits = (whole + frac + '0'.repeat(allowed - frac.length)).replace(/^0+/, '');
  const value = BigInt(digits);
  if (value > BigInt(LIMIT_MAX_MBPS)) return { error: 'Enter at most 1000 Gbit/s.' };
  return { mbps: Number(value) };
}
