#!/usr/bin/env node
// The page as users get it: each server's own page in headless Chromium on loopback, with the
// CDN files served and the browser started as the browser tests do, but driven without
// Playwright (see chromium_pipe.js). Each workload runs in a
// fresh page and session, every server in turn, several times; the table gives the median and
// the range of the runs, and a verdict for each server against the targets.
//
//   node bench/browser.js [--runs 3] [--flood-minutes 10] [--only NAME,...] [--json FILE] [NAME=]BINARY...
//   node bench/browser.js --table FILE     the table of a run that --json kept
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const h = require('../tests/e2e/harness');
const { chromiumPipe } = require('./chromium_pipe');

const MB = 1e6;
const catBytes = 53 * MB;
const seqCount = 2000000;
const quietMs = 1000; // nothing parsed for this long, and nothing waiting: the screen is quiet

const usage = 'usage: node bench/browser.js [--runs N] [--flood-minutes M] [--only yes,cat,seq,flood] [--json FILE] [NAME=]BINARY...\n' +
  '       node bench/browser.js --table FILE';

function options() {
  const { values, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      runs: { type: 'string', default: '3' },
      'flood-minutes': { type: 'string', default: '10' },
      only: { type: 'string', default: 'yes,cat,seq,flood' },
      json: { type: 'string' },
      table: { type: 'string' },
      help: { type: 'boolean', short: 'h' },
    },
  });
  if (values.table) return { table: values.table };
  if (values.help || positionals.length === 0) {
    console.error(usage);
    process.exit(values.help ? 0 : 2);
  }
  const servers = positionals.map((arg) => {
    const split = arg.indexOf('=');
    const file = path.resolve(split < 0 ? arg : arg.slice(split + 1));
    if (!fs.existsSync(file)) throw new Error(`no server binary ${file}`);
    return { name: split < 0 ? path.basename(path.dirname(file)) : arg.slice(0, split), file };
  });
  if (new Set(servers.map((s) => s.name)).size !== servers.length) throw new Error('two servers have one name: name them NAME=BINARY');
  const floodMs = Number(values['flood-minutes']) * 60000;
  const only = values.only.split(',').filter((name) => name !== 'flood' || floodMs > 0);
  for (const name of only) if (!workloads[name]) throw new Error(`no workload ${name}; ${usage}`);
  return { servers, runs: Number(values.runs), floodMs, only, json: values.json };
}

// A build log's worth of printable lines, 20 to 100 columns each, the same every time, ending in
// a line of its own; the terminal is wider, so no line wraps.
function writeCatFile(file) {
  const words = ['compiling', 'src/session/output_pump.cpp', 'linking', 'brevalo_core', '-O2', 'warning:',
    'unused', 'variable', 'ok', '[100%]', 'Built', 'target', 'tests/unit/frame_reader_test.cpp', 'note:'];
  let seed = 1;
  const random = (n) => { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; return (seed >>> 16) % n; };
  const last = 'the last line of the file\n';
  const out = fs.openSync(file, 'w');
  let written = 0;
  let chunk = '';
  const left = () => catBytes - last.length - written - chunk.length;
  for (let n = 1; left() > 100; n++) {
    let line = `[${String(n).padStart(7)}]`;
    const width = 20 + random(81);
    while (line.length < width) line += ` ${words[random(words.length)]}`;
    chunk += `${line.slice(0, width)}\n`;
    if (chunk.length > 1 << 20) { fs.writeSync(out, chunk); written += chunk.length; chunk = ''; }
  }
  if (left() > 0) chunk += `${'x'.repeat(left() - 1)}\n`;
  fs.writeSync(out, chunk + last);
  fs.closeSync(out);
  if (fs.statSync(file).size !== catBytes) throw new Error(`${file} is not ${catBytes} bytes`);
}

// Counts what reaches the terminal: every message the page writes, when it is parsed, and the
// time of the Enter and the Ctrl-C as the page handles them, with what had come by then. A
// write xterm.js refuses (it throws once 50 MB wait unparsed) is counted as thrown away. Times
// are on the page's clock, which instrument() relates to this process's.
async function instrument(page) {
  const before = Date.now();
  const pageNow = await page.evaluate(() => {
    const now = () => performance.timeOrigin + performance.now();
    const meter = window.meter = { messages: 0, units: 0, parsed: 0, parsedAt: 0, thrownAway: 0,
      watch: '', tail: '', watched: null, marks: {} };
    const mark = (name) => {
      meter.marks[name] = { at: now(), messages: meter.messages, units: meter.units, parsed: meter.parsed };
    };
    window.mark = mark;
    const write = term.write.bind(term);
    term.write = (data, done) => {
      meter.messages++;
      meter.units += data.length;
      try {
        write(data, () => {
          meter.parsed += data.length;
          meter.parsedAt = now();
          if (meter.watch && !meter.watched) {
            const seen = meter.tail + data;
            if (seen.includes(meter.watch)) mark('watched');
            meter.tail = seen.slice(-meter.watch.length);
          }
          done?.();
        });
      } catch {
        meter.thrownAway += data.length;
      }
    };
    window.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') mark('enter');
      if (e.ctrlKey && e.key.toLowerCase() === 'c') mark('interrupt');
    }, true);
    return now();
  });
  const after = Date.now();
  await h.samplePending(page);
  return pageNow - (before + after) / 2; // the page's clock ahead of this one
}

const meter = (page) => page.evaluate(() => ({ ...window.meter, mostPending: window.mostPending }));

// Types the token, presses Connect and waits until the shell has printed its first prompt.
async function connect(page) {
  await page.evaluate((token) => {
    document.getElementById('token').value = token;
    document.querySelector('button').click();
  }, h.token);
  await h.waitForScreen(page, /^[#$] ?$/m);
}

const typeCommand = (page, command) => page.type(command);

// Presses Enter; gives the time it was pressed on this process's clock.
async function run(page) {
  const at = Date.now();
  await page.press('Enter');
  return at;
}

async function interrupt(page) {
  const at = Date.now();
  await page.press('Control+C');
  return at;
}

// Waits for the prompt on the cursor's line and a quiet screen; gives the meter then.
async function quietPrompt(page, timeout) {
  let last;
  await h.eventually(async () => {
    last = await page.evaluate((quiet) => {
      const buffer = term.buffer.active;
      const line = buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true) ?? '';
      const idle = performance.timeOrigin + performance.now() - window.meter.parsedAt;
      return { line, idle, pending: term._core._writeBuffer._pendingData, quiet: /^[#$] ?$/.test(line) && idle >= quiet };
    }, quietMs);
    return last.quiet && last.pending === 0;
  }, { timeout, describe: () => `for a quiet prompt: ${JSON.stringify(last)}` });
  return meter(page);
}

async function watchFor(page, text, timeout) {
  await page.evaluate((watch) => { window.meter.watch = watch; }, text);
  await h.eventually(() => page.evaluate(() => window.meter.marks.watched),
    { timeout, describe: () => `for "${text}" to be parsed` });
  return meter(page);
}

const messages = (from, to) => ({ count: to.messages - from.messages, bytes: to.units - from.units });

const workloads = {
  // Ctrl-C after 2 s of yes: until the prompt is back and nothing more comes, and what was drawn
  // after the key.
  async yes(page, offset) {
    await typeCommand(page, 'yes');
    const start = await run(page);
    await h.sleep(2000 - (Date.now() - start));
    await page.evaluate(() => { window.mostPending = 0; });
    const pressed = await interrupt(page);
    const end = await quietPrompt(page, 300000);
    const { enter, interrupt: atKey } = end.marks;
    return {
      interruptS: (end.parsedAt - offset - pressed) / 1000,
      afterBytes: end.parsed - atKey.parsed,
      messages: messages(enter, atKey),
      mostPending: end.mostPending,
    };
  },

  // cat of 53 MB, until its last line is parsed.
  async cat(page, offset, files) {
    await typeCommand(page, `cat ${files.cat}; echo cat" "ended`);
    const start = await run(page);
    const end = await watchFor(page, 'cat ended', 300000);
    const seconds = (end.marks.watched.at - offset - start) / 1000;
    return { seconds, mbPerS: catBytes / MB / seconds, messages: messages(end.marks.enter, end.marks.watched), mostPending: end.mostPending };
  },

  async seq(page, offset) {
    await typeCommand(page, `seq 1 ${seqCount}; echo seq" "ended`);
    const start = await run(page);
    const end = await watchFor(page, 'seq ended', 300000);
    return { seconds: (end.marks.watched.at - offset - start) / 1000, mostPending: end.mostPending };
  },

  // Numbered lines for minutes, each checked as it is drawn, then Ctrl-C.
  async flood(page, offset, files, floodMs) {
    await h.checkNumberedLines(page);
    await typeCommand(page, 'seq 1 999999999');
    const start = await run(page);
    await h.sleep(floodMs - (Date.now() - start));
    const pressed = await interrupt(page);
    // Once xterm.js has thrown output away, the prompt may have been among it: the Ctrl-C's
    // end is then never seen, and the run goes on without it.
    const end = await quietPrompt(page, 120000).catch(async () => ({ ...(await meter(page)), neverQuiet: true }));
    const lines = await page.evaluate(() => window.lines);
    return {
      minutes: floodMs / 60000,
      lines,
      mbPerS: end.parsed / MB / ((end.parsedAt - offset - start) / 1000),
      interruptS: end.neverQuiet ? null : (end.parsedAt - offset - pressed) / 1000, // null: never
      thrownAway: end.thrownAway,
      mostPending: end.mostPending,
    };
  },
};

// What is running now, to be ended if the benchmark is interrupted.
const running = new Set();
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    await Promise.all([...running].map((stop) => stop()));
    process.exit(1);
  });
}

async function measure(server, workload, files, floodMs) {
  const browser = await chromiumPipe.launch();
  const stop = () => browser.close();
  running.add(stop);
  try {
    const page = await browser.openPage(server.url);
    await connect(page);
    const offset = await instrument(page);
    const result = await workloads[workload](page, offset, files, floodMs);
    result.pageErrors = page.errors.length;
    await page.close();
    return result;
  } finally {
    running.delete(stop);
    await browser.close();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// The median and the range of a figure over the runs.
function spread(values, digits) {
  const f = (v) => (Number.isFinite(v) ? v.toFixed(digits) : 'never');
  return values.length > 1 ? `${f(median(values))} (${f(Math.min(...values))}–${f(Math.max(...values))})` : f(values[0]);
}
const meanSize = (m) => (m.count ? m.bytes / m.count : 0);
const integer = (n) => Math.round(n).toLocaleString('en-US');

// Each row: its label, the workload it reads, the figure of a run, and a target it may have.
function rows(floodMinutes) {
  return [
    { workload: 'yes', label: 'Ctrl-C after 2 s of `yes`: to a quiet prompt (s)', value: (r) => r.interruptS, digits: 2,
      target: { text: '≤ 0.3 s', met: (v) => v <= 0.3 } },
    { workload: 'yes', label: 'drawn after the Ctrl-C (MB)', value: (r) => r.afterBytes / MB, digits: 2 },
    { workload: 'yes', label: 'messages during the 2 s of `yes`', value: (r) => r.messages.count, digits: 0 },
    { workload: 'yes', label: 'bytes per message during `yes`', value: (r) => meanSize(r.messages), digits: 0,
      target: { text: '≥ 2 KiB', met: (v) => v >= 2048 } },
    { workload: 'yes', label: 'most waiting unparsed at the Ctrl-C (MB)', value: (r) => r.mostPending / MB, digits: 2 },
    { workload: 'cat', label: '`cat` of 53 MB drawn to its last line (s)', value: (r) => r.seconds, digits: 2,
      target: { text: '≤ 3 s', met: (v) => v <= 3 } },
    { workload: 'cat', label: '`cat` of 53 MB (MB/s)', value: (r) => r.mbPerS, digits: 1 },
    { workload: 'cat', label: 'messages during the `cat`', value: (r) => r.messages.count, digits: 0 },
    { workload: 'cat', label: 'bytes per message during the `cat`', value: (r) => meanSize(r.messages), digits: 0,
      target: { text: '≥ 2 KiB', met: (v) => v >= 2048 } },
    { workload: 'cat', label: 'most waiting unparsed during the `cat` (MB)', value: (r) => r.mostPending / MB, digits: 2 },
    { workload: 'seq', label: `\`seq 1 ${seqCount}\` drawn (s)`, value: (r) => r.seconds, digits: 2 },
    { workload: 'seq', label: 'most waiting unparsed during `seq` (MB)', value: (r) => r.mostPending / MB, digits: 2 },
    { workload: 'flood', label: `flood of ${floodMinutes} min: lines drawn in order`, value: (r) => r.lines.inOrder, digits: 0 },
    { workload: 'flood', label: 'flood: lines lost (in how many gaps; the first gap\'s length), run by run', value: (r) => faults(r.lines), digits: 0,
      show: (rs) => rs.map((r) => lostLines(r.lines)).join(', '),
      target: { text: 'none', met: (v) => v === 0, worst: true } },
    { workload: 'flood', label: 'flood: thrown away by xterm.js (MB)', value: (r) => r.thrownAway / MB, digits: 2 },
    { workload: 'flood', label: 'flood: most waiting unparsed (MB)', value: (r) => r.mostPending / MB, digits: 2,
      target: { text: '≤ 3 MB', met: (v) => v <= 3, worst: true } },
    { workload: 'flood', label: 'flood: drawn (MB/s)', value: (r) => r.mbPerS, digits: 2 },
    { workload: 'flood', label: 'flood: Ctrl-C at its end, to a quiet prompt (s)', value: (r) => r.interruptS ?? Infinity, digits: 2 },
  ];
}

// Lines missing from the flood, and lines drawn out of order.
const faults = (lines) => lines.missing + lines.backwards + (lines.garbled ?? 0);
function lostLines(lines) {
  const out = `${integer(lines.missing)} (${lines.gaps}; ${integer(lines.firstGap)})`;
  const odd = [lines.backwards && `${lines.backwards} out of order`, lines.garbled && `${lines.garbled} garbled`].filter(Boolean);
  return [out, ...odd].join(', ');
}

// The median of the ratios of each run of a server to the first server's run beside it.
function againstFirst(values, first) {
  const ratios = values.map((v, k) => v / first[k]).filter((r) => Number.isFinite(r));
  return ratios.length ? median(ratios) : null;
}

function report(servers, results, opts) {
  const table = [];
  const verdicts = servers.map(() => ({ met: [], missed: [] }));
  table.push(`| workload | ${servers.map((s) => s.name).join(' | ')} | target |`);
  table.push(`|---|${servers.map(() => '---|').join('')}---|`);
  for (const row of rows(opts.floodMs / 60000)) {
    if (!opts.only.includes(row.workload)) continue;
    const first = results[servers[0].name][row.workload].map(row.value);
    const cells = servers.map((server, i) => {
      const values = results[server.name][row.workload].map(row.value);
      let cell = row.show ? row.show(results[server.name][row.workload]) : spread(values, row.digits);
      if (row.target) {
        // A target on the worst run where one run failing is a failure, else on the median.
        const judged = row.target.worst ? Math.max(...values) : median(values);
        const met = row.target.met(judged);
        verdicts[i][met ? 'met' : 'missed'].push(row.label);
        cell += met ? ' ✓' : ' ✗';
      }
      const ratio = i > 0 && !row.show ? againstFirst(values, first) : null;
      if (ratio !== null) cell += `, × ${ratio.toFixed(2)}`;
      return cell;
    });
    table.push(`| ${row.label} | ${cells.join(' | ')} | ${row.target?.text ?? ''} |`);
  }
  console.log(table.join('\n'));
  console.log();
  console.log(`Chromium headless on loopback, ${opts.runs} run${opts.runs === 1 ? '' : 's'} of each workload, servers interleaved; median (min–max) of the runs, and × the median of the ratios of each run to the first server's run beside it; ` +
    `${opts.cpus} CPUs, load average ${opts.load.toFixed(2)} at the end. Bytes are counted as the page counts them, in UTF-16 code units: the same as bytes for this output.`);
  console.log();
  servers.forEach((server, i) => {
    const v = verdicts[i];
    const total = v.met.length + v.missed.length;
    console.log(`Verdict for ${server.name}: ${v.met.length} of ${total} targets met${v.missed.length ? `; missed: ${v.missed.join('; ')}` : ''}.`);
  });
}

async function main() {
  const opts = options();
  if (opts.table) {
    const kept = JSON.parse(fs.readFileSync(opts.table, 'utf8'));
    return report(kept.servers, kept.results, kept.opts);
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brevalo-browser-bench-'));
  const removeRoot = async () => fs.rmSync(root, { recursive: true, force: true });
  running.add(removeRoot);
  const files = { cat: path.join(root, 'cat-53MB.txt') };
  try {
    if (opts.only.includes('cat')) writeCatFile(files.cat);
    const results = Object.fromEntries(opts.servers.map((s) => [s.name, {}]));
    for (let r = 1; r <= opts.runs; r++) {
      for (const workload of opts.only) {
        for (const server of opts.servers) {
          const started = await h.startServer({ root, file: server.file });
          running.add(started.stop);
          try {
            const result = await measure(started, workload, files, opts.floodMs);
            (results[server.name][workload] ??= []).push(result);
            console.error(`run ${r} ${workload} ${server.name}: ${JSON.stringify(result)}`);
          } finally {
            running.delete(started.stop);
            await started.stop();
          }
        }
      }
    }
    opts.load = os.loadavg()[0];
    opts.cpus = os.availableParallelism?.() ?? os.cpus().length; // the processors this process may use
    if (opts.json) fs.writeFileSync(opts.json, JSON.stringify({ servers: opts.servers, results, opts }, null, 1));
    report(opts.servers, results, opts);
  } finally {
    running.delete(removeRoot);
    await removeRoot();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
