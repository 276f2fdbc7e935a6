// The pieces every browser test needs: the real brevalo binary on a free loopback port, headless
// Chromium with a fresh profile, and the CDN files served from the locally installed npm packages
// (this machine has no internet, and serving the real package files keeps the integrity hashes
// honest).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const repo = path.resolve(__dirname, '../..');
const binary = path.resolve(process.env.BREVALO_BINARY || path.join(repo, 'build/test/brevalo'));
const chromiumPath = process.env.BREVALO_CHROMIUM || '/usr/bin/chromium';
const resultsDir = path.join(repo, 'test-results');
const token = 'e2e-token-4f1c';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls check until it gives a truthy value; fails with what describe() says after timeout.
async function eventually(check, { timeout = 10000, describe = () => '' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms ${await describe()}`);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Starts a program with its output collected and waits until ready(stdout) holds. The handle
// kills it by PID; name is for messages.
async function startChild(name, file, args, ready) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  let exited = false;
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const gone = new Promise((resolve) => child.once('exit', () => { exited = true; resolve(); }));
  child.once('error', (e) => { err += String(e); exited = true; });

  const handle = {
    stdout: () => out,
    async stop() {
      if (!exited) process.kill(child.pid, 'SIGKILL');
      await Promise.race([gone, sleep(5000)]);
    },
  };
  try {
    await eventually(async () => {
      if (exited) throw new Error(`${name} ended early: ${out}${err}`);
      return ready(out);
    }, { describe: () => `waiting for ${name} (${file}); stdout: ${out} stderr: ${err}` });
  } catch (e) {
    await handle.stop();
    throw e;
  }
  return handle;
}

// Starts brevalo (this build, or the binary named) with the known token, waits for its whole
// banner and for its port to answer.
async function startServer({ root, shell = '/bin/sh', file = binary }) {
  const port = await freePort();
  const child = await startChild('brevalo', file,
    ['-listen', `127.0.0.1:${port}`, '-token', token, '-root', root, '-shell', shell],
    async (out) => out.includes('open / in your browser\n') && canConnect(port));
  return { port, token, root, url: `http://127.0.0.1:${port}/`, banner: child.stdout, stop: child.stop };
}

// How the tests start Chromium: headless, and with nothing of its own going on beside the page.
const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Headless Chromium on a profile directory of its own, removed again by close(). options go to
// Playwright's context, e.g. { ignoreHTTPSErrors: true } for a self-signed certificate.
async function launchBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brevalo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    timeout: 30000,
    viewport: { width: 1000, height: 700 },
    args: chromiumArgs,
    ...options,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

const cdnPrefix = 'https://cdn.jsdelivr.net/npm/';
const contentTypes = { '.js': 'application/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// What the CDN would answer for url, from node_modules: the file of the pinned version, with CORS
// allowed, since the page asks for it with crossorigin="anonymous"; null for anything else.
// tamper maps a file such as "xterm/lib/xterm.js" to a function that changes its bytes.
function cdnFile(url, tamper = {}) {
  if (!url.startsWith(cdnPrefix)) return null;
  const match = /^([^@/]+)@([^/]+)\/(.+)$/.exec(url.slice(cdnPrefix.length));
  if (!match) return null;
  const [, name, version, file] = match;
  const dir = path.join(repo, 'node_modules', name);
  const installed = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version;
  const full = path.join(dir, file);
  if (installed !== version || !full.startsWith(dir + path.sep) || !fs.existsSync(full)) return null;
  let body = fs.readFileSync(full);
  const change = tamper[`${name}/${file}`];
  if (change) body = change(body);
  return {
    body,
    headers: { 'content-type': contentTypes[path.extname(full)] || 'application/octet-stream',
      'access-control-allow-origin': '*' },
  };
}

// Answers the page's CDN requests from node_modules, as the CDN would.
async function serveCdn(page, tamper = {}) {
  await page.route(`${cdnPrefix}**`, async (route) => {
    const found = cdnFile(route.request().url(), tamper);
    if (!found) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({ status: 200, ...found });
  });
}

// A fresh page with the CDN served locally, recording what a test may want to look at: page
// errors, alerts, and the frames of every WebSocket the page opens.
async function openPage(browser, url, { tamper } = {}) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(10000);
  const seen = { errors: [], alerts: [], sockets: [], consoleErrors: [] };
  page.on('pageerror', (e) => seen.errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') seen.consoleErrors.push(m.text()); });
  page.on('dialog', (d) => { seen.alerts.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('websocket', (ws) => {
    const socket = { url: ws.url(), sent: [], closed: false };
    ws.on('framesent', (f) => socket.sent.push(f.payload.toString()));
    ws.on('close', () => { socket.closed = true; });
    seen.sockets.push(socket);
  });
  await serveCdn(page, tamper);
  if (url) await page.goto(url);
  return { page, seen };
}

// The terminal's text as xterm.js holds it: every line of the active buffer, scrollback included.
function screenText(page) {
  return page.evaluate(() => {
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    return lines.join('\n');
  });
}

async function waitForScreen(page, wanted, timeout = 10000) {
  const test = typeof wanted === 'string' ? (s) => s.includes(wanted) : (s) => wanted.test(s);
  let last = '';
  return eventually(async () => test(last = await screenText(page)) && last,
    { timeout, describe: () => `for ${wanted} on the terminal; it shows:\n${last}` });
}

const statusText = (page) => page.locator('#status').textContent();

async function waitForStatus(page, wanted) {
  let last;
  await eventually(async () => (last = await statusText(page)) === wanted,
    { describe: () => `for status "${wanted}"; it is "${last}"` });
}

// Types the token, presses Connect and waits until the shell has printed its first prompt.
async function connect(page) {
  await page.fill('#token', token);
  await page.click('text=Connect');
  await waitForStatus(page, 'connected');
  await waitForScreen(page, /^[#$] ?$/m);
}

// Typing goes through the keyboard into xterm.js's own input element, as a person's would.
async function typeLine(page, text) {
  await page.click('#terminal');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// Checks a flood of numbered lines as the terminal finishes each, so that a line lost, doubled or
// cut anywhere shows, not only in what the scrollback keeps: window.lines counts the lines in
// order (next is the one due), the lines missing, in how many gaps and the first gap's length,
// and the lines that went back, and describes the first fault. Other lines (the command, a
// prompt, a line cut by ^C) are not counted.
function checkNumberedLines(page) {
  return page.evaluate((farthestJump) => {
    const lines = window.lines = { next: 1, inOrder: 0, missing: 0, gaps: 0, firstGap: 0, backwards: 0, garbled: 0, broken: '' };
    term.onLineFeed(() => {
      const buffer = term.buffer.active;
      const text = buffer.getLine(buffer.baseY + buffer.cursorY - 1)?.translateToString(true) ?? '';
      if (!/^\d+$/.test(text)) return;
      const number = Number(text);
      // Where xterm.js threw output away, the rest of one line and the start of a later one
      // may join into one number: a jump of more than a million lines either way (9 MB of
      // them, where xterm.js drops one write of a few kilobytes at a time) is such a line, not
      // a gap, and the count goes on from the number due.
      if (Math.abs(number - lines.next) > farthestJump) {
        if (!lines.broken) lines.broken = `line ${text} where ${lines.next} was due`;
        lines.garbled++;
        return;
      }
      if (number === lines.next) {
        lines.inOrder++;
      } else {
        if (!lines.broken) lines.broken = `line ${number} where ${lines.next} was due`;
        if (number > lines.next) {
          if (!lines.gaps++) lines.firstGap = number - lines.next;
          lines.missing += number - lines.next;
        } else {
          lines.backwards++;
        }
      }
      lines.next = number + 1;
    });
  }, 1_000_000);
}

// Samples every 10 ms what waits unparsed in xterm.js (its write buffer): window.mostPending is
// the most seen since it was last set to 0.
function samplePending(page) {
  return page.evaluate(() => {
    window.mostPending = 0;
    const pending = () => term._core._writeBuffer._pendingData;
    setInterval(() => { window.mostPending = Math.max(window.mostPending, pending()); }, 10);
  });
}

module.exports = {
  repo, resultsDir, token, chromiumPath, chromiumArgs, cdnPrefix, cdnFile, sleep, eventually, freePort, canConnect, startChild, startServer, launchBrowser, openPage,
  screenText, waitForScreen, statusText, waitForStatus, connect, typeLine, checkNumberedLines, samplePending,
};
