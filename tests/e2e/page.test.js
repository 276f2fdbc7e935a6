// The terminal page in headless Chromium: what it shows, what it loads, and what Connect does
// before any shell is involved.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const h = require('./harness');

describe('the terminal page', { timeout: 120000 }, () => {
  let server;
  let browser;
  let tmp;

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'brevalo-page-'));
    // A directory name that would be markup if it were inserted unescaped.
    const root = path.join(tmp, '<b>x&amp;y</b>"\'');
    fs.mkdirSync(root, { recursive: true });
    server = await h.startServer({ root });
    browser = await h.launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  it('shows the version, the address and the root as text, and loads xterm.js', async () => {
    const { page, seen } = await h.openPage(browser, server.url);
    assert.equal(await page.title(), 'brevalo');
    const lines = await page.locator('header > div').allTextContents();
    assert.deepEqual(lines, ['brevalo v0.2.0', `Listen: 127.0.0.1:${server.port} | Root: ${server.root}`]);
    // The root's "<b>" must not have become an element.
    assert.equal(await page.locator('header b').count(), 1);
    assert.equal(await page.locator('header > div').nth(1).locator('*').count(), 0);
    assert.equal(await page.inputValue('#token'), '');
    assert.equal(await page.getAttribute('#token', 'placeholder'), 'token');
    assert.equal(await h.statusText(page), '');
    assert.deepEqual(await page.evaluate(() => [typeof Terminal, typeof FitAddon?.FitAddon,
      document.querySelector('link[rel=stylesheet]').sheet !== null]), ['function', 'function', true]);
    assert.deepEqual(seen.errors, []);
    await page.close();
  });

  // Without a file from the CDN the terminal cannot start, and the page must say so, naming
  // the file, rather than fail at Connect with nothing shown.
  async function expectCannotStart(page, seen, files) {
    await h.waitForStatus(page, 'error');
    const urls = await page.evaluate(() =>
      [...document.querySelectorAll('link[rel=stylesheet], script[src]')].map((e) => e.href || e.src));
    const failed = urls.filter((url) => files.some((file) => url.endsWith(`/${file}`)));
    assert.equal(failed.length, files.length, urls.join(' '));
    assert.equal(await page.locator('#terminal').textContent(),
      `The terminal cannot start: ${failed.join(', ')} did not load.`);
    // Connect runs to its end at the click: it made neither a terminal nor a socket, and threw
    // nothing, which the browser reports before it answers the next question.
    await page.fill('#token', h.token);
    await page.click('text=Connect');
    assert.equal(await page.evaluate(() => term === undefined && ws === undefined), true);
    assert.deepEqual(seen.errors, []);
    assert.equal(seen.sockets.length, 0);
    assert.equal(await h.statusText(page), 'error');
  }

  // Each pinned file carries an integrity hash; one changed byte and the browser must refuse it.
  const tampered = [
    { file: 'xterm/lib/xterm.js', loaded: () => typeof Terminal !== 'undefined' },
    { file: 'xterm-addon-fit/lib/xterm-addon-fit.js', loaded: () => typeof FitAddon !== 'undefined' },
    { file: 'xterm/css/xterm.css', loaded: () => document.querySelector('link[rel=stylesheet]').sheet !== null },
  ];
  for (const { file, loaded } of tampered) {
    it(`refuses a changed ${file}`, async () => {
      const tamper = { [file]: (body) => Buffer.concat([body, Buffer.from('\n/* changed */\n')]) };
      const { page, seen } = await h.openPage(browser, server.url, { tamper });
      assert.equal(await page.evaluate(loaded), false);
      assert.ok(seen.consoleErrors.some((m) => /integrity/i.test(m)), seen.consoleErrors.join('\n'));
      await expectCannotStart(page, seen, [file.slice(file.lastIndexOf('/') + 1)]);
      await page.close();
    });
  }

  it('says it cannot start, naming every file, when the CDN cannot be reached', async () => {
    const { page, seen } = await h.openPage(browser);
    await page.unroute('https://cdn.jsdelivr.net/npm/**');
    await page.route('https://cdn.jsdelivr.net/**', (route) => route.abort('internetdisconnected'));
    await page.goto(server.url);
    await expectCannotStart(page, seen, ['xterm.css', 'xterm.js', 'xterm-addon-fit.js']);
    fs.mkdirSync(h.resultsDir, { recursive: true });
    await page.screenshot({ path: path.join(h.resultsDir, 'no-cdn.png') });
    await page.close();
  });

  for (const typed of ['', '   ']) {
    it(`asks for a token when the field holds ${JSON.stringify(typed)}`, async () => {
      const { page, seen } = await h.openPage(browser, server.url);
      await page.fill('#token', typed);
      await page.click('text=Connect');
      await h.eventually(() => seen.alerts.length > 0, { describe: () => 'for an alert' });
      assert.deepEqual(seen.alerts, ['token required']);
      assert.equal(await page.evaluate(() => term === undefined && ws === undefined), true);
      assert.equal(await page.locator('#terminal *').count(), 0);
      assert.equal(seen.sockets.length, 0);
      await page.close();
    });
  }

  it('shows "error" and then "disconnected" for a wrong token', async () => {
    const { page, seen } = await h.openPage(browser, server.url);
    await page.evaluate(() => {
      window.statusHistory = [];
      const status = document.getElementById('status');
      new MutationObserver(() => window.statusHistory.push(status.textContent))
        .observe(status, { childList: true, characterData: true, subtree: true });
    });
    await page.fill('#token', 'not-the-token');
    await page.click('text=Connect');
    await h.waitForStatus(page, 'disconnected');
    assert.deepEqual(await page.evaluate(() => window.statusHistory), ['error', 'disconnected']);
    assert.equal(seen.sockets.length, 1);
    await h.sleep(300); // the page must not try again
    assert.equal(seen.sockets.length, 1);
    await page.close();
  });

  // The socket's address follows the page's own scheme, host and port. The page is served at an
  // https address by interception, and WebSocket is replaced to record the address it is given.
  const origins = [
    { name: 'http', pageUrl: () => server.url, wsBase: () => `ws://127.0.0.1:${server.port}/ws` },
    { name: 'https', pageUrl: () => 'https://brevalo.example:8443/', wsBase: () => 'wss://brevalo.example:8443/ws' },
  ];
  for (const { name, pageUrl, wsBase } of origins) {
    it(`opens the socket on the ${name} page's own host with the token encoded`, async () => {
      const { page } = await h.openPage(browser);
      const html = await (await fetch(server.url)).text();
      await page.route('https://brevalo.example:8443/', (route) =>
        route.fulfill({ status: 200, body: html, headers: { 'content-type': 'text/html; charset=utf-8' } }));
      await page.goto(pageUrl());
      await page.evaluate(() => {
        window.openedUrls = [];
        window.WebSocket = class { constructor(url) { window.openedUrls.push(url); } };
      });
      await page.fill('#token', '  a b&c/é+  ');
      await page.click('text=Connect');
      assert.deepEqual(await page.evaluate(() => window.openedUrls),
        [`${wsBase()}?token=a%20b%26c%2F%C3%A9%2B`]);
      await page.close();
    });
  }
});
