// brevalo behind Debian's nginx with TLS, configured by contrib/nginx-brevalo.conf itself (only
// its ports and paths changed): the page over https chooses wss, the shell answers through the
// proxy, the origin check passes because the proxy forwards the browser's Host, and the token
// stays out of the access log.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const h = require('./harness');

const nginxBinary = process.env.BREVALO_NGINX || '/usr/sbin/nginx';
const examplePath = path.join(h.repo, 'contrib/nginx-brevalo.conf');

// Each pattern must still be in the text, so that a change to the example shows up here instead
// of leaving a half-adapted copy under test.
function substitute(text, changes) {
  for (const [pattern, replacement] of changes) {
    const found = typeof pattern === 'string' ? text.includes(pattern) : text.search(pattern) >= 0;
    assert.ok(found, `${examplePath} no longer contains ${pattern}`);
    text = text.replace(pattern, replacement);
  }
  return text;
}

// A throwaway certificate, valid for a day; the browser is told to accept it.
function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost',
    '-days', '1', '-keyout', key, '-out', cert], { stdio: 'pipe' });
  return { cert, key };
}

// nginx in the foreground as one process (so that killing its PID ends it all), with every file
// it writes under dir. change edits the example before use.
async function startNginx({ dir, certificate, upstreamPort, change = (site) => site }) {
  fs.mkdirSync(dir);
  const port = await h.freePort();
  const site = change(substitute(fs.readFileSync(examplePath, 'utf8'), [
    [/listen 443 ssl;/, `listen 127.0.0.1:${port} ssl;`],
    [/\n *listen \[::\]:443 ssl;/, ''],
    ['/etc/ssl/certs/brevalo.pem', certificate.cert],
    ['/etc/ssl/private/brevalo.key', certificate.key],
    ['/var/log/nginx/brevalo.access.log', path.join(dir, 'access.log')],
    [/127\.0\.0\.1:8022/g, `127.0.0.1:${upstreamPort}`],
  ]));
  const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `${t}_temp_path ${path.join(dir, t)};`);
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, [`pid ${path.join(dir, 'nginx.pid')};`, 'events {}', 'http {', 'access_log off;',
    ...temps, site, '}', ''].join('\n'));

  const nginx = await h.startChild('nginx', nginxBinary, ['-p', dir, '-c', conf, '-e', path.join(dir, 'error.log'),
    '-g', 'daemon off; master_process off;'], () => h.canConnect(port));
  return {
    port,
    url: `https://127.0.0.1:${port}/`,
    accessLog: () => fs.readFileSync(path.join(dir, 'access.log'), 'utf8'),
    stop: nginx.stop,
  };
}

// A WebSocket handshake through the proxy, as a browser on origin would send it; gives the
// status of the answer (101 when the upgrade is accepted).
function handshake(port, origin) {
  return new Promise((resolve, reject) => {
    const headers = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64') };
    if (origin) headers.Origin = origin;
    const request = https.request({ host: '127.0.0.1', port, path: `/ws?token=${h.token}`, headers,
      agent: false, rejectUnauthorized: false });
    request.once('upgrade', (response, socket) => { socket.destroy(); resolve(response.statusCode); });
    request.once('response', (response) => { response.resume(); resolve(response.statusCode); });
    request.once('error', reject);
    request.setTimeout(10000, () => request.destroy(new Error('no answer to the handshake')));
    request.end();
  });
}

describe('brevalo behind nginx with TLS', { timeout: 180000 }, () => {
  let tmp;
  let server;
  let proxy;
  let hostless; // the same example without its "proxy_set_header Host" line
  let browser;

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'brevalo-proxy-'));
    const root = path.join(tmp, 'root');
    fs.mkdirSync(root);
    const certificate = makeCertificate(tmp);
    server = await h.startServer({ root });
    proxy = await startNginx({ dir: path.join(tmp, 'example'), certificate, upstreamPort: server.port });
    hostless = await startNginx({ dir: path.join(tmp, 'hostless'), certificate, upstreamPort: server.port,
      change: (site) => substitute(site, [[/\n *proxy_set_header Host \$http_host;/, '']]) });
    browser = await h.launchBrowser({ ignoreHTTPSErrors: true });
  });

  after(async () => {
    await browser?.close();
    await hostless?.stop();
    await proxy?.stop();
    await server?.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  it('serves the page over https; it connects over wss and the shell answers', async () => {
    const { page, seen } = await h.openPage(browser, proxy.url);
    assert.equal(await page.title(), 'brevalo');
    await h.connect(page);
    assert.equal(seen.sockets.length, 1);
    assert.equal(seen.sockets[0].url, `wss://127.0.0.1:${proxy.port}/ws?token=${h.token}`);
    await h.typeLine(page, 'echo $((6 * 7))x');
    await h.waitForScreen(page, /^42x$/m);

    await page.click('text=Disconnect');
    await h.waitForStatus(page, 'disconnected');
    // nginx logs a WebSocket request when its connection ends.
    let log = '';
    await h.eventually(() => /"GET \/ws\S* HTTP\/1\.1" 101 /.test(log = proxy.accessLog()),
      { describe: () => `for the WebSocket in the access log:\n${log}` });
    assert.match(log, /"GET \/ HTTP\/1\.1" 200 /);
    assert.ok(!log.includes(h.token), `the token is in the access log:\n${log}`);
    assert.deepEqual(seen.errors, []);
    await page.close();
  });

  it('passes the origin check only because it forwards the Host header', async () => {
    const cases = [
      { through: proxy, origin: 'same', want: 101 },
      { through: proxy, origin: 'https://elsewhere.example', want: 403 },
      { through: hostless, origin: 'same', want: 403 },
      // Without an Origin there is nothing to compare, so the token alone lets it through:
      // the refusal above is the origin check's.
      { through: hostless, origin: null, want: 101 },
    ];
    for (const c of cases) {
      const origin = c.origin === 'same' ? `https://127.0.0.1:${c.through.port}` : c.origin;
      const which = c.through === proxy ? 'the example' : 'the example without Host';
      assert.equal(await handshake(c.through.port, origin), c.want, `${which}, Origin ${origin}`);
    }

    // The browser behind the proxy that drops Host cannot connect: its socket never opens, so
    // not even the first resize goes out.
    const { page, seen } = await h.openPage(browser, hostless.url);
    await page.fill('#token', h.token);
    await page.click('text=Connect');
    await h.waitForStatus(page, 'disconnected');
    assert.equal(seen.sockets.length, 1);
    assert.deepEqual(seen.sockets[0].sent, []);
    let log = '';
    await h.eventually(() => /"GET \/ws\S* HTTP\/1\.1" 403 .*Chrome/.test(log = hostless.accessLog()),
      { describe: () => `for the browser's refused WebSocket in the access log:\n${log}` });
    await page.close();
  });
});
