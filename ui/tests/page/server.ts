// A static server on 127.0.0.1 for page tests: the built page at "/", the
// component harness under "/harness/", and the image scheme's stand-in under
// "/qvrl/" (a percent-encoded "picture/NAME" or "asset/NAME", answered from
// tests/page/fixtures, 404 with an empty body when missing, as the shell does).
import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

// The product's policy, with the test server's own origin standing for the image scheme.
export const TEST_POLICY = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.webp': 'image/webp',
};

export interface Mounts {
  page: string;
  harness: string;
  fixtures: string;
}

/** The file under root that path names, or null when it would leave root. */
function inside(root: string, path: string): string | null {
  const file = normalize(join(root, path));
  return file === root || file.startsWith(root + sep) ? file : null;
}

async function send(res: import('node:http').ServerResponse, file: string | null, type?: string): Promise<void> {
  try {
    if (!file) throw new Error('outside');
    const body = await readFile(file);
    const headers: Record<string, string> = { 'Content-Type': type ?? TYPES[extname(file)] ?? 'application/octet-stream' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = TEST_POLICY;
    res.writeHead(200, headers).end(body);
  } catch {
    res.writeHead(404).end();
  }
}

export function startServer(mounts: Mounts): Promise<{ server: Server; url: string }> {
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    if (path.startsWith('/qvrl/')) {
      let name: string;
      try {
        name = decodeURIComponent(path.slice('/qvrl/'.length));
      } catch {
        res.writeHead(404).end();
        return;
      }
      const ok = /^(picture|asset)\/[^/]+$/.test(name);
      void send(res, ok ? inside(mounts.fixtures, name) : null);
      return;
    }
    if (path === '/harness/' || path.startsWith('/harness/')) {
      const rest = path.slice('/harness/'.length) || 'index.html';
      void send(res, inside(mounts.harness, decodeURIComponent(rest)));
      return;
    }
    // As the shell's asset scheme does: a path that names no asset gets the page.
    const rest = path === '/' ? 'index.html' : decodeURIComponent(path.slice(1));
    const file = inside(mounts.page, rest);
    readFile(file ?? '').then(
      () => send(res, file),
      () => send(res, join(mounts.page, 'index.html')),
    );
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      if (address === null || typeof address === 'string') return reject(new Error('no port'));
      resolve({ server, url: `http://127.0.0.1:${address.port}` });
    });
  });
}
