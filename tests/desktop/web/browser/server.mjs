// Serves the page files on loopback the way the program does: desktop/web/ at the root,
// under the program's content-policy line, with this harness's own pages under /test/.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_ROOT = path.resolve(here, '../../../../desktop/web');
export const TEST_ROOT = path.resolve(here, '../pages');

// The program's line: only the page's own files, images also as data: addresses, and
// connections only to the shell's command channel.
export const CONTENT_POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; "
  + "font-src 'self'; img-src 'self' data:; connect-src ipc: http://ipc.invalid";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// Maps a request path to a file under one of the two roots, or null.
function fileFor(urlPath, noFonts) {
  let rel = decodeURIComponent(urlPath.split('?')[0]);
  let root = WEB_ROOT;
  if (rel.startsWith('/test/')) {
    root = TEST_ROOT;
    rel = rel.slice('/test'.length);
  }
  if (rel === '/') rel = '/index.html';
  const file = path.resolve(root, `.${rel}`);
  if (!file.startsWith(root + path.sep)) return null;
  if (noFonts && file.endsWith('.woff2')) return null;
  return file;
}

// Starts the server on 127.0.0.1 with a port of the system's choosing. `noFonts` serves
// the page as if its font files were left out; `files` answers some paths with texts of
// the test's own ({ '/sync.js': '...' }) in place of the page's files.
export async function startServer({ noFonts = false, files = {} } = {}) {
  const server = http.createServer(async (req, res) => {
    const urlPath = req.url.split('?')[0];
    const own = req.method === 'GET' && Object.prototype.hasOwnProperty.call(files, urlPath);
    const file = own ? path.join(WEB_ROOT, urlPath) : req.method === 'GET' ? fileFor(req.url, noFonts) : null;
    let body = null;
    if (own) body = Buffer.from(files[urlPath]);
    else if (file) body = await fs.readFile(file).catch(() => null);
    if (body === null) {
      res.writeHead(404, { 'Content-Security-Policy': CONTENT_POLICY, 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': CONTENT_POLICY,
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
