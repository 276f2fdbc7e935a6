// What the terminal draws, read off its pixels in Chromium with Debian's default monospace
// font (DejaVu Sans Mono): every glyph must show at any pixel ratio. xterm.js clips each row to
// its cell, and at a ratio of 1 that cut off the underscore, so that "a_b" showed as "a b".
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const h = require('./harness');

// The lines of the terminal as its DOM rows show them: drawn, not only parsed.
function shownRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('.xterm-rows > div')]
    .map((row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd()));
}

// How many pixels of each pixel row of the given cell, from its middle down to the middle of
// the row below, are lit (any channel above half): the screenshot is decoded by the browser.
async function litPerPixelRow(page, row, col) {
  const box = await page.evaluate(([r, c]) => {
    const rect = document.querySelectorAll('.xterm-rows > div')[r].getBoundingClientRect();
    const width = rect.width / term.cols;
    return { x: rect.left + c * width, y: rect.top + rect.height / 2, width, height: rect.height };
  }, [row, col]);
  const png = await page.screenshot({ clip: box });
  return page.evaluate(async (b64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${b64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, image.width, image.height);
    const counts = [];
    for (let y = 0; y < image.height; y++) {
      let lit = 0;
      for (let x = 0; x < image.width; x++) {
        const i = (y * image.width + x) * 4;
        if (Math.max(data[i], data[i + 1], data[i + 2]) > 128) lit++;
      }
      counts.push(lit);
    }
    return { width: image.width, counts };
  }, png.toString('base64'));
}

describe('the glyphs the terminal draws', { timeout: 120000 }, () => {
  let server;
  let tmp;

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'brevalo-glyphs-'));
    server = await h.startServer({ root: tmp });
  });

  after(async () => {
    await server?.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  for (const ratio of [1, 2]) {
    it(`shows the underscore of a_b at a pixel ratio of ${ratio}`, async () => {
      const browser = await h.launchBrowser({ deviceScaleFactor: ratio });
      try {
        const { page } = await h.openPage(browser, server.url);
        await h.connect(page);
        // Blank rows below both lines, so that nothing of the next line's glyphs is looked at.
        await h.typeLine(page, "clear; printf 'a_b\\n\\na b\\n\\n'");
        let rows = [];
        await h.eventually(async () => (rows = await shownRows(page)).includes('a_b') && rows.includes('a b'),
          { describe: () => `for a_b and a b on the screen; it shows:\n${rows.join('\n')}` });
        fs.mkdirSync(h.resultsDir, { recursive: true });
        await page.locator('.xterm-screen').screenshot({ path: path.join(h.resultsDir, `underscore-${ratio}x.png`) });

        // An underscore is a line across its cell; the space beside the same letters is not.
        const underscore = await litPerPixelRow(page, rows.indexOf('a_b'), 1);
        const space = await litPerPixelRow(page, rows.indexOf('a b'), 1);
        const across = (cell) => cell.counts.some((lit) => lit >= cell.width / 2);
        assert.ok(across(underscore), `no pixel row under a_b is lit across its cell: ${underscore.counts}`);
        assert.ok(!across(space), `a pixel row under a b is lit across its cell: ${space.counts}`);
      } finally {
        await browser.close();
      }
    });
  }
});
