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
    // Each line is checked as the terminal finishes it, so a line lost, doubled or cut
    // anywhere in the flood shows, not only in what the scrollback keeps. What waits unparsed
    // in xterm.js (its write buffer) is sampled meanwhile.
    await page.evaluate(() => {
      window.flow = { next: 1, broken: '', mostPending: 0 };
      term.onLineFeed(() => {
        const buffer = term.buffer.active;
        const line = buffer.getLine(buffer.baseY + buffer.cursorY - 1)?.translateToString(true) ?? '';
        if (!/^\d+$/.test(line) || flow.broken) return;
        if (Number(line) !== flow.next) flow.broken = `line ${line} where ${flow.next} was due`;
        else flow.next++;
      });
      const pending = () => term._core._writeBuffer._pendingData;
      setInterval(() => { flow.mostPending = Math.max(flow.mostPending, pending()); }, 10);
    });
    const count = 1000000; // 6.9 MB
    await h.typeLine(page, `seq 1 ${count}; echo flood" "ended`);
    await h.waitForScreen(page, /^flood ended$/m, 240000);
    const flow = await page.evaluate(() => window.flow);
    assert.equal(flow.broken, '');
    assert.equal(flow.next, count + 1);
    // The server's budget is 256 KiB beyond what was parsed; without it, megabytes wait.
    assert.ok(flow.mostPending <= 1024 * 1024, `${flow.mostPending} bytes waited unparsed`);
    assert.deepEqual(seen.errors, []);
    await page.close();
  });
});
