// The web terminal's screen model on 1 MB of BBS-style ANSI beside
// @xterm/headless on the same bytes (median of 5 runs each).
// Usage: node bench/webterm/screen.js [XTERM_MODULE_DIR]
// (XTERM_MODULE_DIR holds node_modules/@xterm/headless, from
// `npm install @xterm/headless` in a scratch folder.)
"use strict";
const path = require("node:path");
const { makeScreen } = require(path.join(__dirname, "..", "..", "assets", "web", "term", "screen.js"));

function ansi(total) {
  const parts = [];
  let n = 0, i = 0;
  while (n < total) {
    const fg = 30 + (i % 8), bg = 40 + ((i >> 3) % 8);
    const line = `\x1b[${i % 2};${fg};${bg}m` + "\xdb\xb2\xb1\xb0 Kestrove ".repeat(5) + "\x1b[0m\x1b[K\r\n" +
                 (i % 25 === 0 ? "\x1b[2J\x1b[H" : "") + (i % 7 === 0 ? `\x1b[${1 + (i % 24)};${1 + (i % 70)}H` : "");
    parts.push(line);
    n += line.length;
    i++;
  }
  const s = parts.join("").slice(0, total);
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

function median(xs) {
  xs = xs.slice().sort((a, b) => a - b);
  return xs[xs.length >> 1];
}

async function main() {
  const data = ansi(1 << 20);
  const ours = [];
  for (let r = 0; r < 5; r++) {
    const s = makeScreen(80, 24, () => {});
    const t = process.hrtime.bigint();
    for (let at = 0; at < data.length; at += 8192) s.feed(data.subarray(at, at + 8192));
    ours.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  console.log(`makeScreen: 1 MiB in ${median(ours).toFixed(1)} ms (median of 5)`);
  const dir = process.argv[2];
  if (!dir) return;
  const { Terminal } = require(path.join(dir, "node_modules", "@xterm", "headless"));
  const theirs = [];
  for (let r = 0; r < 5; r++) {
    const term = new Terminal({ cols: 80, rows: 24, allowProposedApi: true });
    const t = process.hrtime.bigint();
    for (let at = 0; at < data.length; at += 8192) term.write(data.subarray(at, at + 8192));
    await new Promise((done) => term.write("", done));
    theirs.push(Number(process.hrtime.bigint() - t) / 1e6);
    term.dispose();
  }
  const m = median(theirs);
  console.log(`@xterm/headless: 1 MiB in ${m.toFixed(1)} ms (median of 5); ratio ${(m / median(ours)).toFixed(2)}`);
}

main();
