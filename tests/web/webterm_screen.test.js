// The web terminal's screen model under node --test: a table of byte
// inputs and what the grid, the cursor and the replies are after them.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const { makeScreen } = require(path.join(__dirname, "..", "..", "assets", "web", "term", "screen.js"));

const E = "\x1b";
const bytes = (s) => Array.from(s, (c) => c.charCodeAt(0));

// A screen fed the pieces in turn; `replies` collects what it sent back.
function fed(pieces, cols = 80, rows = 24) {
  const replies = [];
  const s = makeScreen(cols, rows, (t) => replies.push(t));
  for (const p of pieces) s.feed(bytes(p));
  s.replies = replies;
  return s;
}
const row = (s, y) => String.fromCharCode(...s.ch.slice(y * s.cols, (y + 1) * s.cols)).replace(/ +$/, "");
const atAt = (s, x, y) => s.at[y * s.cols + x];

const cases = [
  ["a full line then CR LF leaves no empty line", ["x".repeat(80) + "\r\nnext"], (s) => {
    assert.strictEqual(row(s, 0), "x".repeat(80));
    assert.strictEqual(row(s, 1), "next");
    assert.deepStrictEqual([s.x, s.y], [4, 1]);
  }],
  ["BS after the 80th character goes to column 78", ["x".repeat(80) + "\b"], (s) => {
    assert.deepStrictEqual([s.x, s.y], [78, 0]);
  }],
  ["the pending wrap puts the 81st character on the next row", ["x".repeat(80) + "y"], (s) => {
    assert.strictEqual(row(s, 1), "y");
    assert.deepStrictEqual([s.x, s.y], [1, 1]);
  }],
  ["ESC [2J clears and homes", ["ab\r\ncd", E + "[2J"], (s) => {
    assert.strictEqual(row(s, 0), "");
    assert.strictEqual(row(s, 1), "");
    assert.deepStrictEqual([s.x, s.y], [0, 0]);
  }],
  ["ESC [J clears from the cursor down only", ["ab\r\ncd\r\nef", E + "[2;2H" + E + "[J"], (s) => {
    assert.strictEqual(row(s, 0), "ab");
    assert.strictEqual(row(s, 1), "c");
    assert.strictEqual(row(s, 2), "");
    assert.deepStrictEqual([s.x, s.y], [1, 1]);
  }],
  ["ESC [1J clears from the start to the cursor", ["abc\r\ndef" + E + "[2;2H" + E + "[1J"], (s) => {
    assert.strictEqual(row(s, 0), "");
    assert.strictEqual(row(s, 1), "  f");
  }],
  ["ESC [K, [1K and [2K", ["abcdef" + E + "[1;3H" + E + "[K\r\nabcdef" + E + "[2;3H" + E + "[1K\r\nabc" + E + "[2K"], (s) => {
    assert.strictEqual(row(s, 0), "ab");
    assert.strictEqual(row(s, 1), "   def");
    assert.strictEqual(row(s, 2), "");
  }],
  ["ESC [s and [u save and restore", [E + "[5;7H" + E + "[s" + E + "[10;1H" + E + "[u"], (s) => {
    assert.deepStrictEqual([s.x, s.y], [6, 4]);
  }],
  ["ESC 7 and ESC 8 save and restore", [E + "[3;4H" + E + "7" + E + "[H" + E + "8"], (s) => {
    assert.deepStrictEqual([s.x, s.y], [3, 2]);
  }],
  ["ESC [6n reports the 1-based position and [5n the status", [E + "[12;34H" + E + "[6n" + E + "[5n"], (s) => {
    assert.deepStrictEqual(s.replies, [E + "[12;34R", E + "[0n"]);
  }],
  ["bold red on blue is 0x49", [E + "[1;31;44mA"], (s) => assert.strictEqual(atAt(s, 0, 0), 0x49)],
  ["blink on blue is 0xC7", [E + "[0;5;44mA"], (s) => assert.strictEqual(atAt(s, 0, 0), 0xc7)],
  ["reverse swaps the colours", [E + "[32m" + E + "[7mA"], (s) => assert.strictEqual(atAt(s, 0, 0), 0x20)],
  ["reverse keeps bold and blink in place", [E + "[1;5;7;34;41mA"], (s) => assert.strictEqual(atAt(s, 0, 0), 0x1 | 8 | 0x40 | 0x80)],
  ["38;5;12 is bright blue", [E + "[38;5;12mA"], (s) => assert.strictEqual(atAt(s, 0, 0), 0x0c)],
  ["38;5;200 changes nothing", [E + "[38;5;200mA"], (s) => assert.strictEqual(atAt(s, 0, 0), 0x07)],
  ["38;2;r;g;b is skipped, the 1 after it counts", [E + "[38;2;1;2;3;1mA"], (s) => assert.strictEqual(atAt(s, 0, 0), 0x0f)],
  ["48;5;9 is a bright red background", [E + "[48;5;9mA"], (s) => assert.strictEqual(atAt(s, 0, 0), 0x97)],
  ["90-97 and 100-107 are the bright forms", [E + "[93;104mA"], (s) => assert.strictEqual(atAt(s, 0, 0), 0x0b | 0xc0)],
  ["an empty m resets; 39 and 49 default", [E + "[31;42m" + E + "[mA" + E + "[31;42;39;49mB"], (s) => {
    assert.strictEqual(atAt(s, 0, 0), 0x07);
    assert.strictEqual(atAt(s, 1, 0), 0x07);
  }],
  ["erased cells take the current background", [E + "[44m" + E + "[2J"], (s) => assert.strictEqual(atAt(s, 5, 5), 0x47)],
  ["ESC [5;20r sets the region and homes; a line feed on row 19 scrolls only 4..19", [
    "top\r\n\r\n\r\n\r\nfirst" + E + "[5;20r", E + "[20;1Hlast\n",
  ], (s) => {
    assert.strictEqual(row(s, 0), "top");
    assert.strictEqual(row(s, 3), "");
    assert.strictEqual(row(s, 4), "");  // "first" scrolled out of the region
    assert.strictEqual(row(s, 18), "last");
    assert.strictEqual(row(s, 19), "");
    assert.deepStrictEqual([s.x, s.y], [4, 19]);
  }],
  ["the region homes the cursor", ["abc" + E + "[5;20r"], (s) => assert.deepStrictEqual([s.x, s.y], [0, 0])],
  ["ESC [3;3r gives the whole screen back", [E + "[5;20r" + E + "[3;3r" + E + "[24;1Hx\n"], (s) => {
    assert.strictEqual(row(s, 22), "x");  // scrolled as a whole screen
  }],
  ["a sequence split across feeds still works", ["abc", E, "[2J"], (s) => {
    assert.strictEqual(row(s, 0), "");
    assert.deepStrictEqual([s.x, s.y], [0, 0]);
  }],
  ["a sequence past 64 characters is abandoned at the 65th", [E + "[" + "1".repeat(100) + "m"], (s) => {
    assert.strictEqual(row(s, 0), "1".repeat(35) + "m");
  }],
  ["control bytes other than the handled ones are glyphs", ["\x01\x02\x03\x0b\x0e\x7f"], (s) => {
    assert.deepStrictEqual(Array.from(s.ch.slice(0, 6)), [1, 2, 3, 11, 14, 127]);
  }],
  ["NUL and BEL are ignored", ["a\x00\x07b"], (s) => assert.strictEqual(row(s, 0), "ab")],
  ["TAB goes to the next multiple of 8, at most the last column", ["a\tb" + E + "[1;78H\tc"], (s) => {
    assert.strictEqual(s.ch[8], 98);
    assert.strictEqual(s.ch[79], 99);
  }],
  ["FF clears and homes", ["abc\x0cd"], (s) => assert.strictEqual(row(s, 0), "d")],
  ["LF keeps the column", ["ab\ncd"], (s) => assert.strictEqual(row(s, 1), "  cd")],
  ["ESC D, ESC E and ESC M", ["ab" + E + "Dc" + E + "Ed" + E + "M" + E + "Me"], (s) => {
    assert.deepStrictEqual([row(s, 0), row(s, 1), row(s, 2)], ["ae", "  c", "d"]);
    assert.deepStrictEqual([s.x, s.y], [2, 0]);
  }],
  ["ESC M on the top row scrolls down", ["top" + E + "M"], (s) => {
    assert.strictEqual(row(s, 0), "");
    assert.strictEqual(row(s, 1), "top");
  }],
  ["ESC ESC stays after ESC; other ESC bytes are dropped", [E + E + "[1;5H" + E + "Zx"], (s) => {
    assert.strictEqual(row(s, 0), "    x");
  }],
  ["ESC c resets colours, region and screen", [E + "[31m" + E + "[5;10rabc" + E + "cA"], (s) => {
    assert.strictEqual(atAt(s, 0, 0), 0x07);
    assert.strictEqual(row(s, 0), "A");
  }],
  ["A, B stop at the region's edges; C, D clamp", [E + "[5;10r" + E + "[7;1H" + E + "[20A", E + "[30B" + E + "[200C"], (s) => {
    assert.deepStrictEqual([s.x, s.y], [79, 9]);
  }],
  ["A from above the region goes to row 0", [E + "[5;10r" + E + "[3;1H" + E + "[9A"], (s) => assert.strictEqual(s.y, 0)],
  ["E, F, G and d", [E + "[3;5H" + E + "[2E", E + "[F", E + "[10G", E + "[20d"], (s) => {
    assert.deepStrictEqual([s.x, s.y], [9, 19]);
  }],
  ["H without numbers homes; f is the same", [E + "[5;5H" + E + "[H", E + "[3;9f"], (s) => assert.deepStrictEqual([s.x, s.y], [8, 2])],
  ["P deletes, @ inserts and X blanks characters", [
    "abcdef" + E + "[1;2H" + E + "[2P\r\nabcdef" + E + "[2;2H" + E + "[2@\r\nabcdef" + E + "[3;2H" + E + "[2X",
  ], (s) => {
    assert.strictEqual(row(s, 0), "adef");
    assert.strictEqual(row(s, 1), "a  bcdef");
    assert.strictEqual(row(s, 2), "a  def");
  }],
  ["L inserts and M deletes lines inside the region", ["1\r\n2\r\n3\r\n4" + E + "[2;1H" + E + "[L", E + "[4;1H" + E + "[M"], (s) => {
    assert.deepStrictEqual([row(s, 0), row(s, 1), row(s, 2), row(s, 3)], ["1", "", "2", "4"]);
  }],
  ["S and T scroll the region", ["1\r\n2\r\n3" + E + "[S"], (s) => {
    assert.deepStrictEqual([row(s, 0), row(s, 1)], ["2", "3"]);
  }],
  ["?25l hides and ?25h shows the cursor; other private codes do nothing", [E + "[?25l" + E + "[?7h" + E + "[>5m"], (s) => {
    assert.strictEqual(s.cursor, false);
    assert.strictEqual(atAt(s, 0, 0), 7);
  }],
  ["moving the cursor marks its old and new rows", [E + "[5;1H"], (s) => {
    s.dirty.fill(0);
    s.feed(bytes(E + "[9;1H"));
    assert.deepStrictEqual([s.dirty[4], s.dirty[8], s.dirty[0]], [1, 1, 0]);
  }],
];

for (const [name, pieces, check] of cases) {
  test(name, () => check(fed(pieces)));
}

test("a new screen is blank, attribute 7, every row dirty", () => {
  const s = makeScreen(100, 40, () => {});
  assert.strictEqual(s.ch.length, 4000);
  assert.ok(s.ch.every((c) => c === 32) && s.at.every((a) => a === 7) && s.dirty.every((d) => d === 1));
  assert.deepStrictEqual([s.cols, s.rows, s.x, s.y, s.cursor], [100, 40, 0, 0, true]);
});
