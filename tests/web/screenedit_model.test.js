// The screen editor's model under node --test: box joins, half-blocks, the
// @-code preview, undo on a fake clock, blocks and paste, the caller's
// window and the grid JSON the routes get.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const ed = require(path.join(__dirname, "..", "..", "assets", "web", "screenedit", "editor.js"));

// The page data's character table: control pictures, ASCII, the house, the high half.
const CP437 = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼" +
  Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i)).join("") + "⌂" +
  "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀" +
  "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";
const SAMPLES = { ALIAS: "Sysop", USER: "Sysop", BBS: "Lamp & Anchor", TNODE: "8" };

// A fresh editor on a clock the test moves; `said` collects the messages.
function editor(extra) {
  const clock = { t: 1000 };
  const said = [];
  const E = ed.makeEditor({ cp437: CP437, samples: SAMPLES, dir: "mine", name: "" },
                          Object.assign({ now: () => clock.t, msg: (text, ok) => said.push([text, ok]) }, extra || {}));
  E.clock = clock;
  E.said = said;
  return E;
}
const ch = (v) => v & 255;
const rowText = (E, y, from = 0, to = E.S.cols) => {
  let s = "";
  for (let x = from; x < to; x++) s += E.CP[ch(E.get(x, y))];
  return s;
};
const type = (E, text) => { for (const c of Array.from(text)) E.typeByte(E.toByte(c)); };
const putText = (E, x, y, text, a = 7) => Array.from(text).forEach((c, i) => E.put(x + i, y, E.toByte(c) | (a << 8)));

test("the arms table covers every box byte and reads back", () => {
  for (let b = 0xB3; b <= 0xDA; b++) assert.strictEqual(ed.byteOfArms(ed.armsOf(b)), b, "byte " + b.toString(16));
  assert.deepStrictEqual(ed.armsOf(0x41), [0, 0, 0, 0]);
  assert.strictEqual(ed.byteOfArms([2, 0, 0, 1]), 0xD3);
});

test("box joins: a line across a box makes junctions", async (t) => {
  // [what, box style, line style, line from column, to column, want at column 2, want at column 10]
  const cases = [
    ["single line inside a single box", "1", "1", 2, 10, 0xC3, 0xB4],
    ["double line inside a single box", "1", "2", 2, 10, 0xC6, 0xB5],
    ["single line through a single box", "1", "1", 0, 12, 0xC5, 0xC5],
    ["double line through a double box", "2", "2", 0, 12, 0xCE, 0xCE],
    ["single line inside a double box", "2", "1", 2, 10, 0xC7, 0xB6],
  ];
  for (const [what, boxStyle, lineStyle, from, to, left, right] of cases) {
    await t.test(what, () => {
      const E = editor();
      E.S.lineStyle = boxStyle;
      E.shape("box", 2, 2, 10, 6);
      E.S.lineStyle = lineStyle;
      E.shape("line", from, 4, to, 4);
      assert.strictEqual(ch(E.get(2, 4)), left);
      assert.strictEqual(ch(E.get(10, 4)), right);
      // The box's corners and the line between its sides are untouched by the join.
      assert.strictEqual(ch(E.get(2, 2)), boxStyle === "2" ? 0xC9 : 0xDA);
      assert.strictEqual(ch(E.get(6, 4)), lineStyle === "2" ? 0xCD : 0xC4);
    });
  }
});

test("box joins: weights agree when no character has the joined arms", () => {
  const E = editor();
  E.S.lineStyle = "2";
  E.shape("box", 5, 1, 12, 6);
  assert.strictEqual(ch(E.get(5, 1)), 0xC9);
  E.S.lineStyle = "1";
  E.shape("line", 0, 1, 5, 1);  // ends on the double box's top left corner
  assert.strictEqual(ch(E.get(5, 1)), 0xD2);
  assert.strictEqual(ch(E.get(4, 1)), 0xC4);
  assert.strictEqual(ch(E.get(0, 1)), 0xC4, "the first cell of a line falls back to both arms");
});

test("shapes: lines replace other characters, boxes have corners, the current character draws plainly", () => {
  const E = editor();
  putText(E, 3, 0, "A");
  E.S.fg = 14;
  E.shape("line", 0, 0, 6, 0);
  assert.strictEqual(rowText(E, 0, 0, 7), "───────");
  assert.strictEqual(E.get(3, 0) >> 8, 14, "the line is in the current colour");
  E.shape("line", 20, 0, 20, 3);  // vertical
  assert.deepStrictEqual([0, 1, 2, 3].map((y) => ch(E.get(20, y))), [0xB3, 0xB3, 0xB3, 0xB3]);
  E.shape("box", 30, 5, 33, 7);
  assert.strictEqual(rowText(E, 5, 30, 34), "┌──┐");
  assert.strictEqual(rowText(E, 6, 30, 34), "│  │");
  assert.strictEqual(rowText(E, 7, 30, 34), "└──┘");
  E.shape("box", 40, 9, 40, 9);  // one cell: a line of one cell, both arms
  assert.strictEqual(ch(E.get(40, 9)), 0xC4);
  E.shape("line", 30, 6, 30, 6);  // a click on the box's side crosses it
  assert.strictEqual(ch(E.get(30, 6)), 0xC5);
  E.S.lineStyle = "2";
  E.shape("line", 33, 6, 33, 6);
  assert.strictEqual(ch(E.get(33, 6)), 0xD8, "double across a single side");
  E.S.lineStyle = "c";
  E.S.ch = 0xB1;
  E.shape("line", 0, 12, 3, 15);  // a diagonal with the current character
  assert.deepStrictEqual([[0, 12], [1, 13], [2, 14], [3, 15]].map(([x, y]) => ch(E.get(x, y))), [0xB1, 0xB1, 0xB1, 0xB1]);
  E.shape("box", 50, 10, 52, 12);
  assert.strictEqual(rowText(E, 11, 50, 53), "▒ ▒");
});

test("straight lines include both ends in all directions", () => {
  assert.deepStrictEqual(ed.lineCells(0, 0, 3, 1), [[0, 0], [1, 0], [2, 1], [3, 1]]);
  assert.deepStrictEqual(ed.lineCells(3, 1, 0, 0).length, 4);
  assert.deepStrictEqual(ed.lineCells(2, 5, 2, 2), [[2, 5], [2, 4], [2, 3], [2, 2]]);
  assert.deepStrictEqual(ed.lineCells(4, 4, 4, 4), [[4, 4]]);
});

test("half-blocks", async (t) => {
  // [what, iCE, starting cell, half-row, colour, wanted byte, wanted attribute]
  const cases = [
    ["red on the upper half of an empty cell", false, 0x0720, 0, 1, 0xDF, 0x01],
    ["red on the lower half of a red upper half block", false, 0x01DF, 1, 1, 0x20, 0x17],
    ["light red over a light blue lower half loses the lower brightness", false, 0x0CDC, 0, 9, 0xDF, 0x49],
    ["a bright colour in both halves is a full block", false, 0x0EDC, 0, 14, 0xDB, 0x0E],
    ["green under a yellow upper half", false, 0x0EDF, 1, 2, 0xDF, 0x2E],
    ["yellow under a green upper half", false, 0x02DF, 1, 14, 0xDC, 0x2E],
    ["with iCE a bright colour may be the background", true, 0x0720, 1, 14, 0xDF, 0xE0],
    ["with iCE a bright colour in both halves is a space", true, 0x0EDC, 0, 14, 0x20, 0xE7],
  ];
  for (const [what, ice, start, hy, colour, wantCh, wantAt] of cases) {
    await t.test(what, () => {
      const E = editor();
      E.S.ice = ice;
      E.put(4, 3, start);
      E.setHalf(4, 6 + hy, colour);
      const v = E.get(4, 3);
      assert.deepStrictEqual([ch(v).toString(16), (v >> 8).toString(16)], [wantCh.toString(16), wantAt.toString(16)]);
    });
  }
  await t.test("halves of a cell", () => {
    const E = editor();
    assert.deepStrictEqual(E.halves(0x1CDB), [12, 12]);
    assert.deepStrictEqual(E.halves(0x1CDF), [12, 1]);
    assert.deepStrictEqual(E.halves(0x1CDC), [1, 12]);
    assert.deepStrictEqual(E.halves(0x9C41), [1, 1]);
    E.S.ice = true;
    assert.deepStrictEqual(E.halves(0x9C41), [9, 9]);
  });
});

test("@-codes filled in", async (t) => {
  // [row text, preview, attribute check]
  const cases = [
    ["Hi @ALIAS-R10@!", "Hi      Sysop!"],
    ["@CLS@Next", "Next"],
    ["@cls@x", "x"],
    ["@BBS@", "Lamp & Anchor"],
    ["@NOSUCHCODE@", "@NOSUCHCODE@"],
    ["@~Press a key~@.", "Press a key."],
    ["@~open", "@~open"],
    ["@HOT:X@y", "y"],
    ["@include:foo.ans@z", "z"],
    ["[@ALIAS-L##########@]", "[Sysop              ]"],
    ["[@ALIAS-C0@]", "[Sysop]"],
    ["[@ALIAS-C9@]", "[  Sysop  ]"],
    ["[@ALIAS|R3@]", "[Sys]"],
    ["[@alias-l@]", "[Sysop    ]"],
    ["@@ALIAS@", "@Sysop"],
    ["a@@b", "a@@b"],
    ["@TNODE-X2@", "@TNODE-X2@"],
  ];
  for (const [text, want] of cases) {
    await t.test(text, () => {
      const E = editor();
      putText(E, 0, 0, text, 0x1E);
      const got = E.previewRow(E.S.rows[0]);
      assert.strictEqual(got.length, 80);
      assert.strictEqual(got.map((v) => E.CP[ch(v)]).join("").replace(/ +$/, ""), want.replace(/ +$/, ""));
    });
  }
  await t.test("the value takes the opening cell's colour and the row keeps its width", () => {
    const E = editor();
    putText(E, 0, 0, "@ALIAS@", 0x4F);
    E.put(1, 0, 0x1E00 | ch(E.get(1, 0)));
    putText(E, 74, 0, "@BBS@!");
    const got = E.previewRow(E.S.rows[0]);
    assert.strictEqual(got[0] >> 8, 0x4F);
    assert.strictEqual(got.length, 80);
    // The shorter value pulls the rest left; the longer one is cut at the row's end.
    assert.strictEqual(got.slice(72).map((v) => E.CP[ch(v)]).join(""), "Lamp & A");
  });
  await t.test("a closing @ more than 121 cells away is not a code", () => {
    const E = editor();
    E.setWidth(132);
    const code = (n) => "@~" + "x".repeat(n) + "@";
    putText(E, 0, 0, code(119));  // 122 cells: closing @ 121 cells on
    assert.strictEqual(E.CP[ch(E.previewRow(E.S.rows[0])[0])], "x");
    putText(E, 0, 1, code(120));  // closing @ 122 cells on
    assert.strictEqual(E.CP[ch(E.previewRow(E.S.rows[1])[0])], "@");
  });
  await t.test("characters outside CP437 in a sample become '?'", () => {
    const E = ed.makeEditor({ cp437: CP437, samples: { ALIAS: "Zoë€" } }, {});
    putText(E, 0, 0, "@ALIAS@");
    assert.deepStrictEqual(E.previewRow(E.S.rows[0]).slice(0, 4).map(ch), [0x5A, 0x6F, 0x89, 0x3F]);
  });
});

test("undo on a fake clock", async (t) => {
  await t.test("typing quickly along a row is one step", () => {
    const E = editor();
    for (const c of "abc") { E.typeByte(E.toByte(c)); E.clock.t += 300; }
    assert.strictEqual(rowText(E, 0, 0, 3), "abc");
    E.undo();
    assert.strictEqual(rowText(E, 0, 0, 3), "   ");
    assert.deepStrictEqual([E.S.cx, E.S.cy], [0, 0]);
    E.redo();
    assert.strictEqual(rowText(E, 0, 0, 3), "abc");
  });
  await t.test("a pause of two seconds starts a new step", () => {
    const E = editor();
    type(E, "a");
    E.clock.t += 2000;
    type(E, "b");
    E.undo();
    assert.strictEqual(rowText(E, 0, 0, 2), "a ");
  });
  await t.test("moving the cursor or another row ends the run", () => {
    const E = editor();
    type(E, "a");
    E.moveTo(5, 0, false);
    type(E, "b");
    E.moveTo(0, 1, false);
    E.S.cx = 0; E.S.cy = 2;  // typing on another row is another kind
    type(E, "c");
    E.undo();
    assert.strictEqual(ch(E.get(0, 2)), 32);
    assert.strictEqual(ch(E.get(5, 0)), 0x62);
    E.undo();
    assert.strictEqual(ch(E.get(5, 0)), 32);
    assert.strictEqual(ch(E.get(0, 0)), 0x61);
  });
  await t.test("after 501 changes the first cannot be undone", () => {
    const E = editor();
    for (let i = 0; i < 501; i++) { E.change(); E.put(i % 80, Math.floor(i / 80), 0x0741); }
    for (let i = 0; i < 600; i++) E.undo();
    assert.strictEqual(E.get(0, 0), 0x0741, "the first change stays");
    assert.strictEqual(E.get(1, 0), ed.BLANK, "the second is undone");
  });
  await t.test("a new change empties redo; undo restores width, end, iCE and the clear flag", () => {
    const E = editor();
    E.S.end = [60, 3];
    E.setWidth(40);
    E.change(); E.S.cls = false;
    E.setIce(true);
    E.undo(); E.undo(); E.undo();
    assert.deepStrictEqual([E.S.cols, E.S.end, E.S.ice, E.S.cls], [80, [60, 3], false, true]);
    assert.strictEqual(E.S.rows[0].length, 80);
    E.change();
    E.redo();
    assert.deepStrictEqual([E.S.cols, E.S.cls], [80, true], "redo is empty after a new change");
  });
});

test("typing and editing keys", async (t) => {
  await t.test("characters become CP437 bytes", () => {
    const E = editor();
    type(E, "é€☺A");
    assert.deepStrictEqual([0, 1, 2, 3].map((x) => ch(E.get(x, 0))), [0x82, 0x3F, 0x3F, 0x41]);
  });
  await t.test("a control byte is refused and nothing changes", () => {
    const E = editor();
    E.typeByte(27);
    assert.deepStrictEqual(E.said, [["Character 27 is a control code on a BBS and cannot be used.", false]]);
    assert.strictEqual(E.get(0, 0), ed.BLANK);
    assert.strictEqual(E.S.dirty, false);
    assert.strictEqual(E.undoDepth(), 0);
  });
  await t.test("insert mode pushes the last cell off the row", () => {
    const E = editor();
    for (let x = 0; x < 80; x++) E.put(x, 0, 0x0700 | (0x30 + (x % 10)));
    E.S.insert = true;
    E.S.cx = 10;
    type(E, "X");
    assert.strictEqual(E.S.rows[0].length, 80);
    assert.strictEqual(rowText(E, 0, 8, 13), "89X01");
    assert.strictEqual(rowText(E, 0, 77, 80), "678", "column 79's 9 fell off");
  });
  await t.test("typing in the last column stays there; backspace and delete", () => {
    const E = editor();
    E.S.cx = 79;
    type(E, "yz");
    assert.strictEqual(E.S.cx, 79);
    assert.strictEqual(ch(E.get(79, 0)), 0x7A);
    E.S.cx = 0;
    type(E, "abcd");
    E.backspace();  // overwrite: a space in the current colour
    assert.strictEqual(rowText(E, 0, 0, 4), "abc ");
    E.S.insert = true;
    E.S.cx = 2;
    E.backspace();
    assert.strictEqual(rowText(E, 0, 0, 3), "ac ");
    assert.strictEqual(E.get(79, 0), ed.BLANK, "a blank comes in at the row's end");
    E.S.cx = 0;
    E.del();
    assert.strictEqual(rowText(E, 0, 0, 2), "c ");
    E.S.cx = 0;
    E.backspace();
    assert.strictEqual(ch(E.get(0, 0)), 0x63, "backspace does nothing in column 0");
  });
  await t.test("the end of a row and the cursor's limits", () => {
    const E = editor();
    putText(E, 0, 3, "hello");
    assert.deepStrictEqual([E.rowEnd(3), E.rowEnd(4)], [5, 0]);
    putText(E, 75, 5, "12345");
    assert.strictEqual(E.rowEnd(5), 79);
    E.moveTo(0, 1989, false);
    E.moveTo(0, E.S.cy + 24, false);
    assert.strictEqual(E.S.cy, 1999);
    assert.strictEqual(E.S.rows.length, 2000);
    E.moveTo(-4, 5000, false);
    assert.deepStrictEqual([E.S.cx, E.S.cy], [0, 1999]);
    E.put(0, 2000, 0x0741);
    assert.strictEqual(E.S.rows.length, 2000, "nothing is put past the last row");
  });
  await t.test("shift-movement selects from the anchor", () => {
    const E = editor();
    E.moveTo(3, 2, false);
    E.moveTo(6, 2, true);
    E.moveTo(6, 4, true);
    assert.deepStrictEqual(E.S.sel, { x0: 3, y0: 2, x1: 6, y1: 4 });
    E.moveTo(1, 1, true);
    assert.deepStrictEqual(E.S.sel, { x0: 1, y0: 1, x1: 3, y1: 2 });
    E.moveTo(0, 0, false);
    assert.strictEqual(E.S.sel, null);
  });
});

test("colours", () => {
  const E = editor();
  E.setBg(9);
  assert.deepStrictEqual(E.said.pop(), ["Bright backgrounds need iCE colours (tick the box).", false]);
  assert.strictEqual(E.S.bg, 0);
  const seen = [];
  for (let i = 0; i < 9; i++) { E.cycleBg(1); seen.push(E.S.bg); }
  assert.deepStrictEqual(seen, [1, 2, 3, 4, 5, 6, 7, 0, 1]);
  E.setIce(true);
  E.S.bg = 14;
  E.cycleBg(1);
  assert.strictEqual(E.S.bg, 15);
  E.cycleBg(1);
  assert.strictEqual(E.S.bg, 0);
  E.cycleBg(-1);
  assert.strictEqual(E.S.bg, 15);
  assert.strictEqual(E.attr(), 0xF7, "a bright background sets bit 7 with iCE");
  E.setIce(false);
  assert.strictEqual(E.S.bg, 7, "turning iCE off drops the bright bit");
  E.S.blink = true;
  assert.strictEqual(E.attr(), 0xF7, "without iCE bit 7 is blink");
  E.setFg(-1);
  assert.strictEqual(E.S.fg, 15);
  E.put(2, 2, 0xCE41);
  E.pickColour(E.get(2, 2), true);
  assert.deepStrictEqual([E.S.fg, E.S.bg, E.S.blink, E.S.ch], [14, 4, true, 0x41]);
});

test("blocks, clipboard and floating", async (t) => {
  await t.test("pasted text floats a block at the cursor in the current colour", () => {
    const E = editor();
    E.S.fg = 12;
    E.moveTo(5, 3, false);
    E.pasteText("ab\nabcd\n");
    const f = E.S.float;
    assert.deepStrictEqual([f.w, f.h, f.x, f.y], [4, 2, 5, 3]);
    assert.deepStrictEqual(f.cells.map((v) => E.CP[ch(v)]).join(""), "ab  abcd");
    assert.ok(f.cells.every((v) => v >> 8 === 12));
    assert.strictEqual(E.get(5, 3), ed.BLANK, "nothing is written before the drop");
    E.dropFloat();
    assert.strictEqual(rowText(E, 4, 5, 9), "abcd");
    assert.deepStrictEqual(E.S.sel, { x0: 5, y0: 3, x1: 8, y1: 4 });
  });
  await t.test("CR LF, tabs and width", () => {
    const E = editor();
    E.setWidth(40);
    E.pasteText("a\tb\r\n" + "x".repeat(60) + "\rz");
    const f = E.S.float;
    assert.deepStrictEqual([f.w, f.h], [40, 3]);
    assert.strictEqual(f.cells.slice(0, 3).map((v) => E.CP[ch(v)]).join(""), "a b");
  });
  await t.test("copy keeps colours; its own text pastes the block, other text pastes characters", () => {
    const E = editor();
    putText(E, 0, 0, "Hi", 0x1E);
    putText(E, 0, 1, "there", 0x2F);
    E.S.sel = { x0: 0, y0: 0, x1: 5, y1: 1 };
    E.copy();
    assert.strictEqual(E.clip().text, "Hi\nthere");
    E.moveTo(10, 5, false);
    E.pasteFromSystem("Hi\r\nthere\r\n");
    E.dropFloat();
    assert.strictEqual(E.get(10, 5) >> 8, 0x1E, "the block came with its colours");
    E.moveTo(10, 8, false);
    E.pasteText("");
    assert.strictEqual(E.S.float, null, "empty text pastes nothing");
    E.pasteFromSystem("plain");
    E.dropFloat();
    assert.strictEqual(E.get(10, 8) >> 8, 7);
    assert.strictEqual(rowText(E, 8, 10, 15), "plain");
  });
  await t.test("a Move followed by Escape leaves the screen as it was", () => {
    const E = editor();
    putText(E, 2, 2, "box", 0x4E);
    E.clock.t += 5000;
    const before = JSON.stringify(E.S.rows);
    const depth = E.undoDepth();
    E.S.sel = { x0: 2, y0: 2, x1: 4, y1: 2 };
    E.moveSel();
    assert.strictEqual(E.get(2, 2), ed.BLANK);
    E.S.float.x += 3;
    E.cancelFloat();
    assert.strictEqual(JSON.stringify(E.S.rows), before);
    assert.strictEqual(E.undoDepth(), depth);
    assert.strictEqual(E.S.float, null);
  });
  await t.test("a dropped block past the edges loses what is outside", () => {
    const E = editor();
    E.pasteText("abc");
    E.S.float.x = 78;
    E.S.float.y = -1;
    E.dropFloat();
    E.pasteText("abc");
    E.S.float.x = 78;
    E.dropFloat();
    assert.strictEqual(rowText(E, 0, 78, 80), "ab");
    assert.deepStrictEqual(E.S.sel, { x0: 78, y0: 0, x1: 79, y1: 0 });
  });
  await t.test("erase, fill, recolour and select all", () => {
    const E = editor();
    putText(E, 0, 0, "abc");
    putText(E, 0, 6, "last");
    E.selectAll();
    assert.deepStrictEqual(E.S.sel, { x0: 0, y0: 0, x1: 79, y1: 6 });
    E.S.sel = { x0: 0, y0: 0, x1: 1, y1: 0 };
    E.S.fg = 10;
    E.recolour();
    assert.deepStrictEqual([E.get(0, 0), E.get(2, 0)], [0x0A61, 0x0763]);
    E.S.ch = 0xB2;
    E.fill();
    assert.strictEqual(E.get(1, 0), 0x0AB2);
    E.erase();
    assert.strictEqual(E.get(1, 0), ed.BLANK);
    assert.strictEqual(E.blockText(E.blockOf({ x0: 0, y0: 0, x1: 3, y1: 0 })), "  c");
  });
});

test("rows, columns and width", () => {
  const E = editor();
  putText(E, 0, 0, "top");
  putText(E, 0, 1, "abcdef");
  E.S.cx = 1; E.S.cy = 1;
  E.insCol();
  assert.strictEqual(rowText(E, 1, 0, 7), "a bcdef");
  assert.strictEqual(E.S.rows[1].length, 80);
  E.delCol();
  E.delCol();
  assert.strictEqual(rowText(E, 1, 0, 6), "acdef ");
  E.insRow();
  assert.strictEqual(rowText(E, 2, 0, 5), "acdef");
  E.delRow();
  E.delRow();
  assert.strictEqual(E.S.rows.length, 25, "the fewest rows stay");
  assert.strictEqual(rowText(E, 0, 0, 3), "tp ", "a column goes from every row");
  putText(E, 60, 0, "far");
  E.S.end = [60, 3];
  E.S.cx = 70;
  E.setWidth(40);
  assert.deepStrictEqual([E.S.rows[0].length, E.S.end, E.S.cx], [40, [40, 3], 39]);
  E.setWidth(80);
  assert.strictEqual(E.get(60, 0), ed.BLANK, "cut cells do not come back");
  E.undo();
  E.undo();
  assert.strictEqual(rowText(E, 0, 60, 63), "far", "except by undo");
  assert.strictEqual(E.setWidth(500), true);
  assert.strictEqual(E.S.cols, 132);
});

test("the caller's window", async (t) => {
  // [what, last content row (from 0), end, top, lines sent, cursor]
  const cases = [
    ["no end: the last 24 lines and the cursor below them", 29, null, 6, 30, [0, 24]],
    ["a short screen", 4, null, 0, 5, [0, 5]],
    ["end on the last row's middle", 29, [12, 29], 5, 30, [12, 24]],
    ["end at column 0 below the content", 9, [0, 12], 0, 12, [0, 12]],
    ["end past column 79 is shown in 79", 3, [100, 3], 0, 4, [79, 3]],
    ["an empty screen", -1, null, 0, 0, [0, 0]],
  ];
  for (const [what, last, end, top, lines, cursor] of cases) {
    await t.test(what, () => {
      const E = editor();
      E.setWidth(132);
      if (last >= 0) putText(E, 0, last, "x");
      E.S.end = end;
      const w = E.callerWindow();
      assert.deepStrictEqual([w.top, w.lines, w.cursor], [top, lines, cursor]);
    });
  }
});

test("the grid JSON", async (t) => {
  await t.test("only rows up to the content or the end are sent", () => {
    const E = editor();
    E.setWidth(40);
    putText(E, 1, 1, "Hi", 0x1F);
    E.sauce.title = "Logo";
    const g = E.gridJson();
    assert.deepStrictEqual(Object.keys(g), ["cols", "rows", "ch", "at", "cls", "ice", "end", "title", "author", "group"]);
    assert.deepStrictEqual([g.cols, g.rows, g.ch.length, g.at.length, g.cls, g.ice, g.end, g.title],
                           [40, 2, 80, 80, true, false, null, "Logo"]);
    assert.deepStrictEqual([g.ch[41], g.ch[42], g.at[41], g.at[0]], [0x48, 0x69, 0x1F, 7]);
    E.S.end = [3, 5];
    assert.strictEqual(E.gridJson().rows, 6);
    E.S.end = null;
    E.put(1, 1, ed.BLANK); E.put(2, 1, ed.BLANK);
    assert.deepStrictEqual([E.gridJson().rows, E.gridJson().ch], [0, []]);
  });
  await t.test("a blank cell with a background or iCE bit counts as content", () => {
    const E = editor();
    E.put(0, 4, 0x1020);
    assert.strictEqual(E.gridJson().rows, 5);
    E.put(0, 4, 0x8720);
    assert.strictEqual(E.gridJson().rows, 0);
    E.S.ice = true;
    assert.strictEqual(E.gridJson().rows, 5);
  });
  await t.test("loading a grid then sending it gives it back", () => {
    const E = editor();
    const cols = 44, rows = 30;
    const g = { cols: cols, rows: rows, ch: [], at: [], cls: false, ice: true, end: [44, 29], title: "T", author: "A",
                group: "G", name: "x.ans", dir: "mine", format: "ans" };
    for (let i = 0; i < cols * rows; i++) { g.ch.push((i * 7) % 256); g.at.push((i * 13) % 256); }
    E.S.cx = 9;
    E.S.sel = { x0: 0, y0: 0, x1: 1, y1: 1 };
    E.loadGrid(g);
    assert.deepStrictEqual([E.S.cx, E.S.cy, E.S.sel, E.S.rows.length], [0, 0, null, 30]);
    const back = E.gridJson();
    for (const k of ["cols", "rows", "ch", "at", "cls", "ice", "end", "title", "author", "group"])
      assert.deepStrictEqual(back[k], g[k], k);
    E.loadGrid({ cols: 80, rows: 0, ch: [], at: [] });
    assert.deepStrictEqual([E.S.rows.length, E.S.end, E.S.cls, E.sauce.title], [25, null, false, ""]);
  });
});

test("the status line", () => {
  const E = editor();
  E.S.dirty = false;
  assert.strictEqual(E.statusText(null), "Col 1 Row 1   Overwrite   Char 219 █   grey on black   80x25");
  E.S.sel = { x0: 0, y0: 0, x1: 2, y1: 1 };
  E.S.blink = true;
  E.S.preview = true;
  type(E, "q");  // no typing in preview
  assert.strictEqual(E.get(0, 0), ed.BLANK);
  E.S.dirty = true;
  assert.strictEqual(E.statusText([4, 9]),
                     "Col 1 Row 1   Overwrite   Char 219 █   grey on black blink   80x25   Selection 3x2   " +
                     "Mouse 5,10   Preview: editing is off   Not saved");
  assert.strictEqual(E.endText(), "after the last line");
  E.S.end = [5, 2];
  assert.strictEqual(E.endText(), "row 3, column 6");
});
