// Headless Chromium for the page's tests: Debian's browser driven by puppeteer-core (which
// never downloads one), a fresh profile per run, the page files on loopback, and every
// page started with the stub bridge and the driven clock.
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { startServer } from './server.mjs';
import { preload } from './preload.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../../..');

export const CHROMIUM = process.env.TARLUME_CHROMIUM || '/usr/bin/chromium';
// The name under which the shell puts its script bridge on the page's window.
export const BRIDGE_NAME = '__TARLUME__';
// Noon UTC on a fixed day, so that every page test sees the same time.
export const CLOCK_START = Date.UTC(2026, 2, 11, 12, 0, 0);

export function artifactsDir() {
  const dir = process.env.TARLUME_ARTIFACTS || path.join(repo, 'build', 'artifacts');
  fs.mkdirSync(path.join(dir, 'page'), { recursive: true });
  return path.join(dir, 'page');
}

export function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(here, '..', 'fixtures', `${name}.json`), 'utf8'));
}

// Starts the server and the browser; `close` ends both and removes the profile.
export async function openBrowser(serverOptions = {}) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`no browser at ${CHROMIUM}: scripts/setup installs chromium`);
  const server = await startServer(serverOptions);
  const profile = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarlume-page-'));
  const args = [
    '--headless=new',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--no-default-browser-check',
    `--user-data-dir=${profile}`,
  ];
  // The browser's sandbox cannot start as root, which is how CI runs.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      ignoreDefaultArgs: true,
      args,
      pipe: true,
      protocolTimeout: 120000,
    });
  } catch (e) {
    await server.close();
    await fsp.rm(profile, { recursive: true, force: true });
    throw e;
  }
  return {
    browser,
    origin: server.origin,
    async close() {
      await browser.close().catch(() => {});
      await server.close();
      await fsp.rm(profile, { recursive: true, force: true });
    },
  };
}

// A new page at `urlPath` with the stubs in place; keeps every request, console error
// and uncaught error it sees.
export async function openPage(env, urlPath, { answers = {}, colorScheme = 'light', reducedMotion = 'no-preference', width = 900, height = 700, userAgent = null } = {}) {
  const page = await env.browser.newPage();
  page.setDefaultTimeout(60000);
  const log = { requests: [], errors: [], console: [] };
  page.on('request', (r) => log.requests.push(r.url()));
  page.on('pageerror', (e) => log.errors.push(String(e)));
  page.on('console', (m) => log.console.push(`${m.type()}: ${m.text()}`));
  await page.setViewport({ width, height });
  if (userAgent) await page.setUserAgent(userAgent);
  await page.emulateMediaFeatures([
    { name: 'prefers-color-scheme', value: colorScheme },
    { name: 'prefers-reduced-motion', value: reducedMotion },
  ]);
  await page.evaluateOnNewDocument(preload, { bridgeName: BRIDGE_NAME, answers, clockStart: CLOCK_START });
  await page.goto(`${env.origin}${urlPath}`, { waitUntil: 'load' });
  return { page, log };
}

export async function screenshot(page, name) {
  const file = path.join(artifactsDir(), `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
