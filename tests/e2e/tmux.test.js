// The README's answer to a dropped connection: contrib/brevalo-tmux as the shell, so that every
// connection attaches to one tmux session. What runs in it goes on while nobody is connected,
// and every page with the token shares it.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const h = require('./harness');

const script = path.join(h.repo, 'contrib/brevalo-tmux');

describe('a shell kept by tmux across connections', { timeout: 180000 }, () => {
  let server;
  let browser;
  let dir;
  let tmux; // tmux with the test's own socket

  before(async () => {
    // A tmux server of this test's own, with no one's configuration, running sh; brevalo and
    // so the script pass this environment on.
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevalo-tmux-'));
    Object.assign(process.env, { TMUX_TMPDIR: dir, HOME: dir, SHELL: '/bin/sh' });
    delete process.env.TMUX;
    const socket = path.join(dir, `tmux-${process.getuid()}`, 'default');
    tmux = (...args) => execFileSync('tmux', ['-S', socket, ...args], { encoding: 'utf8' });
    server = await h.startServer({ root: dir, shell: script });
    browser = await h.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    // The tmux server outlives every connection by design: it is ended here, by its PID.
    let pid;
    try { pid = Number(tmux('display-message', '-p', '#{pid}')); } catch { /* none started */ }
    if (pid) {
      process.kill(pid, 'SIGTERM');
      await h.eventually(() => { try { process.kill(pid, 0); return false; } catch { return true; } },
        { describe: () => `for tmux (${pid}) to end` });
    }
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('keeps the shell and what runs in it through a disconnect, for every holder of the token', async () => {
    const first = await h.openPage(browser, server.url);
    await h.connect(first.page);
    await h.typeLine(first.page, 'w=$((6 * 7)); echo "set $w"');
    await h.waitForScreen(first.page, /^set 42$/m);

    // A second page with the token attaches to the same session and sees the same screen.
    const second = await h.openPage(browser, server.url);
    await h.connect(second.page);
    await h.waitForScreen(second.page, /^set 42$/m);
    await second.page.close();

    // Work that goes on: a counter, running while the first page disconnects.
    await h.typeLine(first.page, 'i=0; while [ $i -lt 900 ]; do i=$((i + 1)); echo "tick $i"; sleep 0.2; done');
    await h.waitForScreen(first.page, /^tick 3$/m);
    await first.page.click('text=Disconnect');
    await h.waitForStatus(first.page, 'disconnected');
    const ticks = (screen) => Math.max(0, ...[...screen.matchAll(/^tick (\d+)$/gm)].map((m) => Number(m[1])));
    const lastSeen = ticks(await h.screenText(first.page));
    await first.page.close();

    // Nobody is connected, and the session is still there.
    await h.eventually(() => tmux('list-clients').trim() === '', { describe: () => tmux('list-clients') });
    assert.match(tmux('list-sessions', '-F', '#{session_name}'), /^web$/m);
    await h.sleep(1000);

    // A new page finds the counter further on, and the same shell once it is stopped.
    const again = await h.openPage(browser, server.url);
    await again.page.fill('#token', h.token);
    await again.page.click('text=Connect');
    await h.waitForStatus(again.page, 'connected');
    await h.eventually(async () => ticks(await h.screenText(again.page)) > lastSeen + 3,
      { describe: async () => `for ticks past ${lastSeen + 3}:\n${await h.screenText(again.page)}` });
    await again.page.click('#terminal');
    await again.page.keyboard.press('Control+C');
    await h.typeLine(again.page, 'echo "still $w"');
    await h.waitForScreen(again.page, /^still 42$/m);
    fs.mkdirSync(h.resultsDir, { recursive: true });
    await again.page.screenshot({ path: path.join(h.resultsDir, 'tmux-reconnected.png') });
    assert.deepEqual(again.seen.errors, []);
    await again.page.close();
  });
});
