// Output that floods the page: the server sends the terminal no more than a little beyond what
// it has parsed, so xterm.js never holds much unparsed and never throws output away.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const h = require('./harness');

describe('a flood of output in the page', { timeout: 300000 }, () => {
  let server;
  let browser;
  let root;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'brevalo-flow-'));
    server = await h.startServer({ root });
    browser = await h.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  it('draws every line, in order, with little waiting unparsed', async () => {
    const { page, seen } = await h.openPage(browser, server.url);
    await h.connect(page);
    await h.checkNumberedLines(page);
    await h.samplePending(page);
    const count = 1000000; // 6.9 MB
    await h.typeLine(page, `seq 1 ${count}; echo flood" "ended`);
    await h.waitForScreen(page, /^flood ended$/m, 240000);
    const { lines, mostPending } = await page.evaluate(() => ({ lines: window.lines, mostPending: window.mostPending }));
    assert.equal(lines.broken, '');
    assert.equal(lines.inOrder, count);
    // The server's budget is 256 KiB beyond what was parsed; without it, megabytes wait.
    assert.ok(mostPending <= 1024 * 1024, `${mostPending} bytes waited unparsed`);
    assert.deepEqual(seen.errors, []);
    await page.close();
  });
});
