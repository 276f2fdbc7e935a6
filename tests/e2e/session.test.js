// A shell in the page: brevalo runs /bin/sh, and the tests type into xterm.js and read its buffer.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const h = require('./harness');

const sentMessages = (socket) => socket.sent.map((s) => JSON.parse(s));
const termSize = (page) => page.evaluate(() => ({ cols: term.cols, rows: term.rows }));

describe('a terminal session in the page', { timeout: 180000 }, () => {
  let server;
  let browser;
  let root;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'brevalo-session-'));
    server = await h.startServer({ root });
    browser = await h.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  it('sizes the shell first, runs what is typed, and drops typing once disconnected', async () => {
    const { page, seen } = await h.openPage(browser, server.url);
    await page.keyboard.type('ls\n'); // nothing to type into yet
    await h.connect(page);
    assert.equal(seen.sockets.length, 1);
    const socket = seen.sockets[0];
    assert.equal(socket.url, `ws://127.0.0.1:${server.port}/ws?token=${h.token}`);

    await h.typeLine(page, 'echo $((6 * 7))x; pwd');
    await h.waitForScreen(page, /^42x\n/m);
    await h.waitForScreen(page, `\n${root}\n`);
    const messages = sentMessages(socket);
    assert.deepEqual(messages[0], { type: 'resize', ...(await termSize(page)) });
    assert.equal(messages.filter((m) => m.type === 'resize').length, 1);
    // Beside the keys, the page says how much output its terminal has parsed, from 0 on.
    const typed = messages.slice(1).filter((m) => m.type !== 'ack');
    assert.equal(typed.map((m) => m.data).join(''), 'echo $((6 * 7))x; pwd\r');
    assert.ok(typed.every((m) => m.type === 'data'));
    const parsed = messages.filter((m) => m.type === 'ack').map((m) => m.parsed);
    assert.equal(parsed[0], 0);
    assert.ok(parsed.every((n, i) => i === 0 || n > parsed[i - 1]), `acknowledgements ${parsed}`);

    fs.mkdirSync(h.resultsDir, { recursive: true });
    await page.screenshot({ path: path.join(h.resultsDir, 'connected.png') });

    await page.click('text=Disconnect');
    await h.waitForStatus(page, 'disconnected');
    await h.eventually(() => socket.closed, { describe: () => 'for the socket to close' });
    const sentBefore = socket.sent.length;
    await h.typeLine(page, 'echo after');
    await h.sleep(200);
    assert.equal(socket.sent.length, sentBefore);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.consoleErrors, []);
    await page.close();
  });

  it('follows the window size into the shell', async () => {
    const { page, seen } = await h.openPage(browser, server.url);
    await h.connect(page);
    // The size sent as the socket opened is the one the shell starts with.
    const first = await termSize(page);
    await h.typeLine(page, 'stty size');
    await h.waitForScreen(page, `\n${first.rows} ${first.cols}\n`);
    await page.setViewportSize({ width: 640, height: 480 });
    const socket = seen.sockets[0];
    const resized = await h.eventually(async () => {
      const size = await termSize(page);
      const last = sentMessages(socket).filter((m) => m.type !== 'ack').at(-1);
      return size.cols !== first.cols && size.rows !== first.rows &&
        last.type === 'resize' && last.cols === size.cols && last.rows === size.rows && size;
    }, { describe: async () => `for a resize; sent ${socket.sent.join(' ')}` });
    await h.typeLine(page, 'stty size');
    await h.waitForScreen(page, `\n${resized.rows} ${resized.cols}\n`);
    await page.close();
  });

  it('shows the closing notice when the shell exits, and keeps the socket open', async () => {
    const { page, seen } = await h.openPage(browser, server.url);
    await h.connect(page);
    await h.typeLine(page, 'exit');
    await h.waitForScreen(page, '[yorv] pty closed');
    assert.equal(await h.statusText(page), 'connected');
    await h.typeLine(page, 'echo nobody');
    await page.click('text=Disconnect');
    await h.waitForStatus(page, 'disconnected');
    assert.deepEqual(seen.errors, []);
    await page.close();
  });

  it('renders a large stream of multi-byte text and stays connected', async () => {
    const { page, seen } = await h.openPage(browser, server.url);
    await h.connect(page);
    const count = 3000;
    await h.typeLine(page, `sh ${path.join(__dirname, 'multibyte.sh')} ${count}`);
    const screen = await h.waitForScreen(page, /^stream ended$/m, 60000);
    const text = '漢字かなカナ 한글 🙂🎉🚀 ┌─┬─┐│╳│└─┴─┘ ünï';
    const numbered = screen.split('\n').filter((line) => /^\d+ /.test(line));
    assert.ok(numbered.length > 500, `only ${numbered.length} lines in the buffer`);
    for (const line of numbered) assert.equal(line, `${line.split(' ')[0]} ${text}`);
    assert.equal(numbered.at(-1), `${count} ${text}`);
    assert.ok(!screen.includes('\uFFFD'));

    assert.equal(seen.sockets[0].closed, false);
    assert.equal(await h.statusText(page), 'connected');
    await h.typeLine(page, 'echo still $((1 + 1))');
    await h.waitForScreen(page, /^still 2$/m);
    await page.close();
  });
});

describe('a shell that cannot start', { timeout: 60000 }, () => {
  let server;
  let browser;

  before(async () => {
    server = await h.startServer({ root: os.tmpdir(), shell: '/no/such/shell' });
    browser = await h.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // The page sends its first resize as the socket opens, while the server is already saying
  // why it closes: the notice must still reach the terminal.
  it('shows why in the terminal, then disconnects', async () => {
    for (let attempt = 0; attempt < 3; attempt++) {
      const { page, seen } = await h.openPage(browser, server.url);
      await page.fill('#token', h.token);
      await page.click('text=Connect');
      await h.waitForStatus(page, 'disconnected');
      await h.waitForScreen(page, 'failed to start shell');
      assert.deepEqual(sentMessages(seen.sockets[0])[0].type, 'resize');
      await page.close();
    }
  });
});
