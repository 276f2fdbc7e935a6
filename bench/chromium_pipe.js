// Headless Chromium driven over its DevTools pipe with only what the benchmark needs: pages,
// script in them, keys, and the CDN files served as the browser tests serve them. Playwright,
// which the tests drive Chromium with, turns on DevTools' network domain for every page, and
// the page then copies every WebSocket frame it receives to the driver: in a flood that is
// as much work again as the page's own, so the benchmark stays clear of it.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../tests/e2e/harness');

// The keys the benchmark presses, as a keyboard sends them.
const keys = {
  Enter: { type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r', unmodifiedText: '\r' },
  'Control+C': { type: 'rawKeyDown', key: 'c', code: 'KeyC', windowsVirtualKeyCode: 67, modifiers: 2 },
};

class chromiumPipe {
  // Starts Chromium on a profile directory of its own; close() ends it and removes that.
  static async launch() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brevalo-chromium-'));
    const child = spawn(h.chromiumPath, [...h.chromiumArgs, '--remote-debugging-pipe', `--user-data-dir=${profile}`,
      '--window-size=1000,700', 'about:blank'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    const browser = new chromiumPipe(child, profile);
    const gone = browser.exited.then(() => { throw new Error(`${h.chromiumPath} ended at start`); });
    const late = h.sleep(30000).then(() => { throw new Error(`${h.chromiumPath} did not answer in 30 s`); });
    try {
      await Promise.race([browser.send('Browser.getVersion'), gone, late]);
    } catch (e) {
      await browser.close();
      throw e;
    }
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.lastId = 0;
    this.replies = new Map();
    this.listeners = new Set();
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    let pending = '';
    // Messages are JSON, each ended by a NUL byte.
    child.stdio[4].on('data', (data) => {
      pending += data;
      for (let end; (end = pending.indexOf('\0')) >= 0; pending = pending.slice(end + 1)) {
        const message = JSON.parse(pending.slice(0, end));
        const reply = this.replies.get(message.id);
        if (reply) {
          this.replies.delete(message.id);
          reply(message);
        } else {
          for (const listener of this.listeners) listener(message);
        }
      }
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = ++this.lastId;
    return new Promise((resolve, reject) => {
      this.replies.set(id, (m) => (m.error ? reject(new Error(`${method}: ${m.error.message}`)) : resolve(m.result)));
      this.child.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  }

  // A new page at url, once its scripts have run.
  async openPage(url) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new pipePage(this, targetId, sessionId);
    await this.send('Fetch.enable', { patterns: [{ urlPattern: `${h.cdnPrefix}*` }] }, sessionId);
    await this.send('Runtime.enable', {}, sessionId);
    await this.send('Emulation.setFocusEmulationEnabled', { enabled: true }, sessionId);
    await this.send('Page.navigate', { url }, sessionId);
    await h.eventually(() => page.evaluate(() => typeof connect === 'function' && typeof Terminal === 'function'),
      { timeout: 30000, describe: () => `for the page at ${url}` });
    return page;
  }

  // Asks Chromium to close, which takes its other processes with it, and kills it if it has not
  // within 5 s.
  async close() {
    this.send('Browser.close').catch(() => {});
    const closed = await Promise.race([this.exited.then(() => true), h.sleep(5000).then(() => false)]);
    if (!closed) {
      this.child.kill('SIGKILL');
      await Promise.race([this.exited, h.sleep(5000)]);
    }
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 10 });
  }
}

class pipePage {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.errors = [];
    this.listener = (m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === 'Fetch.requestPaused') this.serveCdn(m.params);
      if (m.method === 'Runtime.exceptionThrown') this.errors.push(m.params.exceptionDetails.text);
    };
    browser.listeners.add(this.listener);
  }

  send(method, params) {
    return this.browser.send(method, params, this.sessionId);
  }

  serveCdn({ requestId, request }) {
    const found = h.cdnFile(request.url);
    const reply = found
      ? { requestId, responseCode: 200, body: found.body.toString('base64'),
        responseHeaders: Object.entries(found.headers).map(([name, value]) => ({ name, value })) }
      : { requestId, responseCode: 404, body: Buffer.from('not found').toString('base64') };
    this.send('Fetch.fulfillRequest', reply).catch(() => {}); // the page may have gone meanwhile
  }

  // Runs fn(arg) in the page, as Playwright's page.evaluate does: fn's text, arg as JSON.
  async evaluate(fn, arg) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', {
      expression: `(${fn})(${JSON.stringify(arg)})`, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  }

  // Types text into the terminal, as a keyboard's input would come.
  async type(text) {
    await this.evaluate(() => term.focus());
    await this.send('Input.insertText', { text });
  }

  async press(name) {
    const key = keys[name];
    await this.send('Input.dispatchKeyEvent', key);
    await this.send('Input.dispatchKeyEvent', { ...key, type: 'keyUp', text: undefined, unmodifiedText: undefined });
  }

  async close() {
    this.browser.listeners.delete(this.listener);
    await this.browser.send('Target.closeTarget', { targetId: this.targetId }).catch(() => {});
  }
}

module.exports = { chromiumPipe };
