// The screen editor's script: a CP437 grid edited like a full-screen ANSI
// drawing program, drawn on a canvas in the VGA font of the page data.
// The model (cells, undo, blocks, box joins, half-blocks, the @-code
// preview, the caller's window, the grid JSON) needs no DOM, so node --test
// loads it; the page part below binds it to the document.
//
// Elements the script makes itself, for the style sheet: the palette's 16
// `div.sw` in #pal (the foreground one also `.fg`, the background one `.bg`
// holding "B"), and in #fkeys ten `span.fk`, each an 8x16 canvas and its
// label. Tool buttons in #toolbtns name their tool in data-tool.
"use strict";

(function () {
  const PAL = ["#000000", "#aa0000", "#00aa00", "#aa5500", "#0000aa", "#aa00aa", "#00aaaa", "#aaaaaa",
               "#555555", "#ff5555", "#55ff55", "#ffff55", "#5555ff", "#ff55ff", "#55ffff", "#ffffff"];
  const NAMES = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "grey", "dark grey", "light red",
                 "light green", "yellow", "light blue", "pink", "light cyan", "white"];
  // Bytes a terminal acts on instead of showing; the server writes them as spaces.
  const UNSAFE = new Set([0, 1, 7, 8, 9, 10, 12, 13, 26, 27]);
  const BLANK = 0x0720;
  const MAXROWS = 2000;
  const MINROWS = 25;
  const SETS = [
    ["Single lines", [0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3, 0xC3, 0xB4, 0xC1, 0xC2]],
    ["Double lines", [0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA, 0xCC, 0xB9, 0xCA, 0xCB]],
    ["Double across", [0xD5, 0xB8, 0xD4, 0xBE, 0xCD, 0xB3, 0xC6, 0xB5, 0xCF, 0xD1]],
    ["Double down", [0xD6, 0xB7, 0xD3, 0xBD, 0xC4, 0xBA, 0xC7, 0xB6, 0xD0, 0xD2]],
    ["Crossings", [0xC5, 0xCE, 0xD8, 0xD7, 0xE8, 0xE9, 0x9B, 0x9C, 0x99, 0xEF]],
    ["Blocks and shades", [0xB0, 0xB1, 0xB2, 0xDB, 0xDF, 0xDC, 0xDD, 0xDE, 0xFE, 0xFA]],
    ["Dots and symbols", [0xF9, 0xFA, 0xF8, 0xF0, 0xF7, 0xFB, 0xFC, 0xFD, 0xF1, 0xF2]],
    ["Quotes and marks", [0xAE, 0xAF, 0xF3, 0xF2, 0xA9, 0xAA, 0xA8, 0xAD, 0xAB, 0xAC]],
    ["Greek", [0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xEA, 0xEB]],
    ["Arrows (not every terminal)", [0x18, 0x19, 0x10, 0x11, 0x1E, 0x1F, 0x12, 0x1D, 0xAF, 0xAE]],
  ].map(([name, bytes]) => ({ name: name, bytes: bytes }));

  // Box-drawing bytes B3..DA by their arms: up, down, left, right; 0 none,
  // 1 single, 2 double.
  const ARM_TEXT = "1100 1110 1120 2210 0210 0120 2220 2200 0220 2020 2010 1020 0110 1001 1011 0111 " +
                   "1101 0011 1111 1102 2201 2002 0202 2022 0222 2202 0022 2222 1022 2011 0122 0211 " +
                   "2001 1002 0102 0201 2211 1122 1010 0101";
  const ARMS = new Map();
  const BY_ARMS = new Map();
  ARM_TEXT.split(" ").forEach((t, i) => {
    const arms = Array.from(t, Number);
    ARMS.set(0xB3 + i, arms);
    BY_ARMS.set(t, 0xB3 + i);
  });
  const armsOf = (b) => ARMS.get(b) || [0, 0, 0, 0];
  const byteOfArms = (a) => { const b = BY_ARMS.get(a.join("")); return b === undefined ? null : b; };

  // Joins wanted arms with a cell's existing character, so crossing lines
  // make junctions; null when no character fits.
  function joinArms(existing, want) {
    const ex = armsOf(existing);
    const j = want.map((w, i) => w || ex[i]);
    const exact = byteOfArms(j);
    if (exact !== null) return exact;
    // No such character: make the weights agree, the new line's first.
    const v = want[0] || want[1] || Math.max(j[0], j[1]);
    const h = want[2] || want[3] || Math.max(j[2], j[3]);
    return byteOfArms([j[0] ? v : 0, j[1] ? v : 0, j[2] ? h : 0, j[3] ? h : 0]);
  }

  function boxByte(existing, want, fallback) {
    let b = joinArms(existing, want);
    if (b === null) b = joinArms(existing, fallback);
    if (b === null) b = byteOfArms(fallback);
    return b;
  }

  // Every cell of the straight line, both ends included.
  function lineCells(x0, y0, x1, y1) {
    const out = [];
    const dx = Math.abs(x1 - x0), dy = -Math.abs(y1 - y0);
    const sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    let err = dx + dy, x = x0, y = y0;
    for (;;) {
      out.push([x, y]);
      if (x === x1 && y === y1) break;
      const e2 = 2 * err;
      if (e2 >= dy) { err += dy; x += sx; }
      if (e2 <= dx) { err += dx; y += sy; }
    }
    return out;
  }

  // Codes that act on the caller's screen instead of showing text.
  const ACTIONS = new Set(["CLS", "PAUSE", "MORE", "POFF", "PON", "NOPAUSE", "SYSONLY", "HOT", "WORDWRAP",
                           "TRUNCATE", "CENTER", "CLEAR_HOT", "NOSTOP", "QON", "QOFF", "RIP", "NORIP"]);
  const ACTION_PREFIXES = ["HOT:", "INCLUDE:", "MENU:", "TYPE:", "EXEC:", "EXEC_XTRN:", "JS:"];
  function isAction(code) {
    const u = code.toUpperCase();
    return ACTIONS.has(u) || ACTION_PREFIXES.some((p) => u.startsWith(p));
  }

  // The text an @-code shows (its length counts both "@"), or null when it
  // has none and stays as typed.
  function codeValue(code, length, samples) {
    if (code[0] === "~") {
      const rest = code.slice(1);
      const k = rest.indexOf("~");
      return k < 0 ? rest : rest.slice(0, k);
    }
    if (isAction(code)) return "";
    let name = code, align = "", widthText = "";
    for (let p = 1; p + 1 < code.length; p++) {
      if ((code[p] === "-" || code[p] === "|") && "LRClrc".includes(code[p + 1]) &&
          /^[0-9.#]*$/.test(code.slice(p + 2))) {
        name = code.slice(0, p);
        align = code[p + 1].toUpperCase();
        widthText = code.slice(p + 2);
        break;
      }
    }
    const key = name.toUpperCase();
    if (!samples || !Object.prototype.hasOwnProperty.call(samples, key)) return null;
    let value = Array.from(String(samples[key]));
    if (!align) return value.join("");
    const width = /^[0-9]+$/.test(widthText) ? parseInt(widthText, 10) : length;
    if (width === 0) return value.join("");
    if (value.length > width) value = value.slice(0, width);
    const pad = width - value.length;
    const sp = (n) => " ".repeat(n);
    if (align === "R") return sp(pad) + value.join("");
    if (align === "C") return sp(Math.floor(pad / 2)) + value.join("") + sp(pad - Math.floor(pad / 2));
    return value.join("") + sp(pad);
  }

  // The model of one editor. `KS` is the page data; `env` may give `now`
  // (a clock in ms) and hooks the page part fills in.
  function makeEditor(KS, env) {
    env = env || {};
    const now = env.now || (() => Date.now());
    const hook = (name) => (env[name] || (() => {}));
    const CP = Array.from(KS.cp437 || "");
    while (CP.length < 256) CP.push(String.fromCharCode(CP.length));
    const BYTE = new Map();
    for (let b = 128; b < 256; b++) BYTE.set(CP[b], b);
    const samples = KS.samples || {};

    const S = {
      cols: 80, rows: [], ice: false, cls: true, end: null, cx: 0, cy: 0, insert: false,
      fg: 7, bg: 0, blink: false, ch: 0xDB, set: 5, tool: "type", lineStyle: "1",
      sel: null, anchor: null, float: null, preview: false, caller: false, zoom: 2, dirty: false,
      dir: KS.dir || "text", name: KS.name || "",
    };
    const sauce = { title: "", author: "", group: "" };
    let undoStack = [], redoStack = [];
    let lastKind = null, lastTime = -Infinity;
    let clip = null;

    const blankRow = () => new Array(S.cols).fill(BLANK);
    const attr = () => (S.fg & 15) | ((S.bg & 7) << 4) | ((S.ice ? S.bg >= 8 : S.blink) ? 128 : 0);
    const cellFg = (v) => (v >> 8) & 15;
    const cellBg = (v) => ((v >> 12) & 7) + (S.ice && (v & 0x8000) ? 8 : 0);
    const isBlank = (v) => (v & 255) === 32 && ((v >> 12) & 7) === 0 && !(S.ice && (v & 0x8000));
    const rowBlank = (r) => r.every(isBlank);
    function contentHeight() {
      for (let y = S.rows.length - 1; y >= 0; y--) if (!rowBlank(S.rows[y])) return y + 1;
      return 0;
    }
    function toByte(c) {
      const code = c.codePointAt(0);
      if (code >= 32 && code <= 126) return code;
      const b = BYTE.get(c);
      return b === undefined ? 63 : b;
    }

    function get(x, y) {
      if (x < 0 || x >= S.cols || y < 0 || y >= S.rows.length) return BLANK;
      return S.rows[y][x];
    }
    function growTo(y) {
      while (S.rows.length <= y && S.rows.length < MAXROWS) S.rows.push(blankRow());
    }
    function put(x, y, v) {
      if (x < 0 || x >= S.cols || y < 0 || y >= MAXROWS) return;
      growTo(y);
      S.rows[y][x] = v;
    }

    // Undo steps are whole snapshots; a run of one kind within 1500 ms is one step.
    function snapshot() {
      return { rows: S.rows.map((r) => r.slice()), cols: S.cols, cx: S.cx, cy: S.cy,
               end: S.end ? S.end.slice() : null, ice: S.ice, cls: S.cls };
    }
    function restore(s) {
      S.rows = s.rows; S.cols = s.cols; S.cx = s.cx; S.cy = s.cy; S.end = s.end; S.ice = s.ice; S.cls = s.cls;
      S.float = null; S.sel = null; S.anchor = null;
      hook("syncControls")();
      hook("resize")();
    }
    function change(kind) {
      const t = now();
      const merge = kind !== undefined && kind !== null && kind === lastKind && t - lastTime < 1500;
      if (!merge) {
        undoStack.push(snapshot());
        if (undoStack.length > 500) undoStack.shift();
        redoStack = [];
      }
      lastKind = kind === undefined ? null : kind;
      lastTime = t;
      S.dirty = true;
    }
    const endRun = () => { lastKind = null; };
    function undo() {
      if (!undoStack.length) return;
      redoStack.push(snapshot());
      restore(undoStack.pop());
      S.dirty = true;
      endRun();
    }
    function redo() {
      if (!redoStack.length) return;
      undoStack.push(snapshot());
      restore(redoStack.pop());
      S.dirty = true;
      endRun();
    }

    const editing = () => !S.preview && !S.caller;
    const rect = (ax, ay, bx, by) => ({ x0: Math.min(ax, bx), y0: Math.min(ay, by), x1: Math.max(ax, bx), y1: Math.max(ay, by) });
    const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

    function moveTo(x, y, extend) {
      x = clamp(x, 0, S.cols - 1);
      y = clamp(y, 0, MAXROWS - 1);
      if (extend) {
        if (!S.anchor) S.anchor = { x: S.cx, y: S.cy };
        S.sel = rect(S.anchor.x, S.anchor.y, x, y);
      } else {
        S.anchor = null;
        S.sel = null;
      }
      S.cx = x;
      S.cy = y;
      growTo(y);
      endRun();
      hook("scrollToCursor")();
    }

    function refuseControl(b) {
      hook("msg")("Character " + b + " is a control code on a BBS and cannot be used.", false);
    }
    function typeByte(b) {
      if (!editing()) return;
      if (UNSAFE.has(b)) { refuseControl(b); return; }
      change("type" + S.cy);
      growTo(S.cy);
      const row = S.rows[S.cy];
      const v = b | (attr() << 8);
      if (S.insert) { row.splice(S.cx, 0, v); row.length = S.cols; } else row[S.cx] = v;
      if (S.cx < S.cols - 1) S.cx++;
      S.sel = null;
      S.anchor = null;
    }
    function backspace() {
      if (S.cx === 0) return;
      change("type" + S.cy);
      growTo(S.cy);
      S.cx--;
      const row = S.rows[S.cy];
      if (S.insert) { row.splice(S.cx, 1); row.push(BLANK); } else row[S.cx] = 32 | (attr() << 8);
    }
    function del() {
      if (S.sel) { erase(); return; }
      change();
      growTo(S.cy);
      const row = S.rows[S.cy];
      row.splice(S.cx, 1);
      row.push(BLANK);
    }
    function rowEnd(y) {
      const r = S.rows[y];
      if (!r) return 0;
      for (let x = S.cols - 1; x >= 0; x--) if (!isBlank(r[x])) return Math.min(x + 1, S.cols - 1);
      return 0;
    }

    // Blocks: the cells of a rectangle row by row, with their text.
    function blockOf(r) {
      const w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1, cells = [];
      for (let y = r.y0; y <= r.y1; y++) for (let x = r.x0; x <= r.x1; x++) cells.push(get(x, y));
      return { w: w, h: h, cells: cells };
    }
    function blockText(b) {
      const lines = [];
      for (let y = 0; y < b.h; y++) {
        let s = "";
        for (let x = 0; x < b.w; x++) { const c = b.cells[y * b.w + x] & 255; s += c === 0 ? " " : CP[c]; }
        lines.push(s.replace(/\s+$/, ""));
      }
      return lines.join("\n");
    }
    function fillSel(f) {
      const r = S.sel;
      for (let y = r.y0; y <= r.y1; y++) for (let x = r.x0; x <= r.x1; x++) put(x, y, f(get(x, y)));
    }
    function copy() {
      if (!S.sel) return;
      const b = blockOf(S.sel);
      b.text = blockText(b);
      clip = b;
    }
    function erase() { if (!S.sel) return; change(); fillSel(() => BLANK); }
    function cut() { if (!S.sel) return; copy(); erase(); }
    function fill() { if (!S.sel) return; change(); const v = S.ch | (attr() << 8); fillSel(() => v); }
    function recolour() { if (!S.sel) return; change(); const a = attr() << 8; fillSel((v) => (v & 255) | a); }
    function selectAll() {
      S.anchor = { x: 0, y: 0 };
      S.sel = { x0: 0, y0: 0, x1: S.cols - 1, y1: Math.max(0, contentHeight() - 1) };
    }

    function startFloat(b, x, y, fromMove) {
      S.float = { w: b.w, h: b.h, cells: b.cells.slice(), x: x, y: y, fromMove: !!fromMove };
      S.sel = null;
      S.anchor = null;
    }
    function pasteBlock(b) {
      if (!b || !editing()) return;
      if (S.float) dropFloat();
      change();
      startFloat(b, S.cx, S.cy, false);
    }
    function pasteClip() { pasteBlock(clip); }
    function blockFromText(text) {
      let t = String(text).replace(/\r\n?/g, "\n");
      if (t.endsWith("\n")) t = t.slice(0, -1);
      const lines = t.split("\n").slice(0, MAXROWS).map((l) => Array.from(l.replace(/\t/g, " ")));
      const w = clamp(Math.max(1, ...lines.map((l) => l.length)), 1, S.cols);
      const a = attr() << 8, cells = [];
      for (const l of lines) for (let x = 0; x < w; x++) cells.push(x < l.length ? toByte(l[x]) | a : 32 | a);
      return { w: w, h: lines.length, cells: cells };
    }
    // An empty clipboard pastes nothing rather than a one-cell block of a space.
    function pasteText(text) { if (String(text) !== "") pasteBlock(blockFromText(text)); }
    // The system clipboard's text: the internal block with its colours when
    // it is that block's own text, else plain characters.
    function pasteFromSystem(text) {
      const norm = (s) => String(s).replace(/\r\n?/g, "\n").replace(/\s+$/, "");
      if (clip && (text === "" || norm(text) === norm(clip.text))) pasteClip();
      else pasteText(text);
    }
    function moveSel() {
      if (!S.sel) return;
      const r = S.sel;
      change();
      const b = blockOf(r);
      fillSel(() => BLANK);
      startFloat(b, r.x0, r.y0, true);
    }
    function dropFloat() {
      const f = S.float;
      if (!f) return;
      for (let y = 0; y < f.h; y++)
        for (let x = 0; x < f.w; x++) {
          const px = f.x + x, py = f.y + y;
          if (px >= 0 && px < S.cols && py >= 0) put(px, py, f.cells[y * f.w + x]);
        }
      S.float = null;
      const x0 = clamp(f.x, 0, S.cols - 1), y0 = clamp(f.y, 0, MAXROWS - 1);
      const x1 = clamp(f.x + f.w - 1, 0, S.cols - 1), y1 = clamp(f.y + f.h - 1, 0, MAXROWS - 1);
      S.sel = { x0: x0, y0: y0, x1: Math.max(x0, x1), y1: Math.max(y0, y1) };
      S.anchor = null;
      endRun();
      hook("resize")();
    }
    function cancelFloat() {
      const f = S.float;
      if (!f) return;
      S.float = null;
      const snap = undoStack.pop();
      if (f.fromMove && snap) restore(snap);
    }

    // Rows and columns.
    function insRow() {
      change();
      growTo(S.cy);
      S.rows.splice(S.cy, 0, blankRow());
      if (S.rows.length > MAXROWS) S.rows.length = MAXROWS;
    }
    function delRow() {
      change();
      growTo(S.cy);
      S.rows.splice(S.cy, 1);
      while (S.rows.length < MINROWS) S.rows.push(blankRow());
    }
    function insCol() {
      change();
      for (const r of S.rows) { r.splice(S.cx, 0, BLANK); r.length = S.cols; }
    }
    function delCol() {
      change();
      for (const r of S.rows) { r.splice(S.cx, 1); r.push(BLANK); }
    }
    function setWidth(n) {
      n = clamp(Math.trunc(n), 40, 132);
      if (n === S.cols) return false;
      change();
      for (const r of S.rows) {
        if (r.length > n) r.length = n;
        while (r.length < n) r.push(BLANK);
      }
      S.cols = n;
      S.cx = Math.min(S.cx, n - 1);
      if (S.end) S.end = [Math.min(S.end[0], n), S.end[1]];
      return true;
    }

    // Colours; false with the reason shown when refused.
    function setFg(c) { S.fg = ((c % 16) + 16) % 16; return true; }
    function setBg(c) {
      if (c >= 8 && !S.ice) {
        hook("msg")("Bright backgrounds need iCE colours (tick the box).", false);
        return false;
      }
      S.bg = c;
      return true;
    }
    const cycleBg = (d) => { const n = S.ice ? 16 : 8; S.bg = (((S.bg + d) % n) + n) % n; };
    function setIce(on) {
      change();
      S.ice = !!on;
      if (!S.ice && S.bg >= 8) S.bg &= 7;
    }
    function pickColour(v, withChar) {
      S.fg = cellFg(v);
      S.bg = cellBg(v);
      if (!S.ice) S.blink = !!(v & 0x8000);
      if (withChar) S.ch = v & 255;
    }

    // Shapes in the current attribute by the line style.
    function shapeLine(x0, y0, x1, y1) {
      const a = attr() << 8;
      if (S.lineStyle === "c") {
        for (const [x, y] of lineCells(x0, y0, x1, y1)) put(x, y, S.ch | a);
        return;
      }
      const w = S.lineStyle === "2" ? 2 : 1;
      const place = (x, y, want, fb) => put(x, y, boxByte(get(x, y) & 255, want, fb) | a);
      if (Math.abs(x1 - x0) >= Math.abs(y1 - y0)) {
        const lo = Math.min(x0, x1), hi = Math.max(x0, x1);
        // A line of one cell wants both arms.
        const one = lo === hi;
        for (let x = lo; x <= hi; x++)
          place(x, y0, [0, 0, x === lo && !one ? 0 : w, x === hi && !one ? 0 : w], [0, 0, w, w]);
      } else {
        const lo = Math.min(y0, y1), hi = Math.max(y0, y1);
        for (let y = lo; y <= hi; y++) place(x0, y, [y === lo ? 0 : w, y === hi ? 0 : w, 0, 0], [w, w, 0, 0]);
      }
    }
    function shapeBox(sx, sy, ex, ey) {
      const x0 = Math.min(sx, ex), x1 = Math.max(sx, ex), y0 = Math.min(sy, ey), y1 = Math.max(sy, ey);
      const a = attr() << 8;
      if (S.lineStyle === "c") {
        for (let x = x0; x <= x1; x++) { put(x, y0, S.ch | a); put(x, y1, S.ch | a); }
        for (let y = y0; y <= y1; y++) { put(x0, y, S.ch | a); put(x1, y, S.ch | a); }
        return;
      }
      if (x0 === x1 || y0 === y1) { shapeLine(sx, sy, ex, ey); return; }
      const w = S.lineStyle === "2" ? 2 : 1;
      const place = (x, y, want) => put(x, y, boxByte(get(x, y) & 255, want, want) | a);
      for (let x = x0; x <= x1; x++) {
        const corner = x === x0 || x === x1 ? w : 0, l = x === x0 ? 0 : w, r = x === x1 ? 0 : w;
        place(x, y0, [0, corner, l, r]);
        place(x, y1, [corner, 0, l, r]);
      }
      for (let y = y0 + 1; y < y1; y++) { place(x0, y, [w, w, 0, 0]); place(x1, y, [w, w, 0, 0]); }
    }
    function shape(tool, sx, sy, ex, ey) {
      if (tool === "box") shapeBox(sx, sy, ex, ey); else shapeLine(sx, sy, ex, ey);
    }

    // Half-blocks: a cell as an upper and a lower colour.
    function halves(v) {
      const c = v & 255, f = cellFg(v), b = cellBg(v);
      if (c === 0xDB) return [f, f];
      if (c === 0xDF) return [f, b];
      if (c === 0xDC) return [b, f];
      return [b, b];
    }
    function setHalf(x, hy, colour) {
      const y = hy >> 1;
      let [t, b] = halves(get(x, y));
      if (hy % 2 === 0) t = colour; else b = colour;
      const canBg = (k) => k < 8 || S.ice;
      const mk = (c, f, bg) => c | (((f & 15) | ((bg & 7) << 4) | (bg >= 8 ? 128 : 0)) << 8);
      let v;
      if (t === b) v = canBg(t) ? mk(32, 7, t) : mk(0xDB, t, 0);
      else if (canBg(b)) v = mk(0xDF, t, b);
      else if (canBg(t)) v = mk(0xDC, b, t);
      else v = mk(0xDF, t, b & 7);
      put(x, y, v);
    }

    // A row with its @-codes filled in by the page data's samples.
    function previewRow(row) {
      const out = [];
      let i = 0;
      const n = row.length;
      while (i < n) {
        const v = row[i];
        if ((v & 255) === 64) {
          let j = -1;
          for (let k = i + 1; k < n && k - i <= 121; k++) if ((row[k] & 255) === 64) { j = k; break; }
          if (j > i + 1) {
            let code = "";
            for (let k = i + 1; k < j; k++) code += CP[row[k] & 255];
            const value = codeValue(code, j - i + 1, samples);
            if (value !== null) {
              const a = v & 0xFF00;
              for (const c of Array.from(value)) out.push(toByte(c) | a);
              i = j + 1;
              continue;
            }
          }
        }
        out.push(v);
        i++;
      }
      if (out.length > S.cols) out.length = S.cols;
      while (out.length < S.cols) out.push(BLANK);
      return out;
    }

    // What a caller's 80x25 terminal shows at the end of the screen: the
    // lines from `top` up to (not including) `lines`, and the cursor.
    function callerWindow() {
      const last = contentHeight();
      const e = S.end || [0, last];
      const L = Math.max(last, e[0] > 0 ? e[1] + 1 : e[1]);
      const b = S.end ? S.end[1] : L;
      const top = Math.max(0, Math.max(b, L - 1) - 24);
      return { top: top, lines: L, bottom: b, cursor: [Math.min(e[0], 79), b - top] };
    }

    function gridJson() {
      const n = Math.max(contentHeight(), S.end ? S.end[1] + 1 : 0);
      const ch = [], at = [];
      for (let y = 0; y < n; y++)
        for (let x = 0; x < S.cols; x++) { const v = get(x, y); ch.push(v & 255); at.push((v >> 8) & 255); }
      const f = env.getSauce ? env.getSauce() : sauce;
      return { cols: S.cols, rows: n, ch: ch, at: at, cls: S.cls, ice: S.ice, end: S.end ? S.end.slice() : null,
               title: f.title || "", author: f.author || "", group: f.group || "" };
    }
    function loadGrid(g) {
      const cols = g.cols, n = g.rows;
      S.cols = cols;
      S.rows = [];
      for (let y = 0; y < n && y < MAXROWS; y++) {
        const r = new Array(cols);
        for (let x = 0; x < cols; x++) {
          const i = y * cols + x;
          r[x] = i < g.ch.length && i < g.at.length ? (g.ch[i] & 255) + (g.at[i] & 255) * 256 : BLANK;
        }
        S.rows.push(r);
      }
      while (S.rows.length < MINROWS) S.rows.push(blankRow());
      S.cls = !!g.cls;
      S.ice = !!g.ice;
      S.end = Array.isArray(g.end) ? [g.end[0], g.end[1]] : null;
      const t = { title: g.title || "", author: g.author || "", group: g.group || "" };
      if (env.setSauce) env.setSauce(t); else Object.assign(sauce, t);
      S.cx = 0; S.cy = 0;
      S.sel = null; S.anchor = null; S.float = null;
      hook("syncControls")();
      hook("resize")();
    }

    function statusText(mouse) {
      const parts = ["Col " + (S.cx + 1) + " Row " + (S.cy + 1), S.insert ? "Insert" : "Overwrite",
                     "Char " + S.ch + " " + CP[S.ch],
                     NAMES[S.fg] + " on " + NAMES[S.bg] + (S.blink && !S.ice ? " blink" : ""),
                     S.cols + "x" + S.rows.length];
      if (S.sel) parts.push("Selection " + (S.sel.x1 - S.sel.x0 + 1) + "x" + (S.sel.y1 - S.sel.y0 + 1));
      if (S.float) parts.push("Placing: arrows or drag, Enter or click to drop, Esc to cancel");
      if (mouse) parts.push("Mouse " + (mouse[0] + 1) + "," + (mouse[1] + 1));
      if (!editing()) parts.push("Preview: editing is off");
      if (S.dirty) parts.push("Not saved");
      return parts.join("   ");
    }
    const endText = () => (S.end ? "row " + (S.end[1] + 1) + ", column " + (S.end[0] + 1) : "after the last line");

    // Start: an empty screen of the fewest rows.
    while (S.rows.length < MINROWS) S.rows.push(blankRow());

    return {
      S: S, CP: CP, BYTE: BYTE, get: get, put: put, change: change, undo: undo, redo: redo, moveTo: moveTo,
      typeByte: typeByte, backspace: backspace, del: del, rowEnd: rowEnd, toByte: toByte, attr: attr,
      cellFg: cellFg, cellBg: cellBg, isBlank: isBlank, contentHeight: contentHeight, blankRow: blankRow,
      copy: copy, cut: cut, erase: erase, fill: fill, recolour: recolour, selectAll: selectAll,
      pasteClip: pasteClip, pasteText: pasteText, pasteFromSystem: pasteFromSystem, moveSel: moveSel,
      dropFloat: dropFloat, cancelFloat: cancelFloat, blockText: blockText, blockOf: blockOf,
      clip: () => clip, insRow: insRow, delRow: delRow, insCol: insCol, delCol: delCol, setWidth: setWidth,
      setFg: setFg, setBg: setBg, cycleBg: cycleBg, setIce: setIce, pickColour: pickColour,
      shape: shape, halves: halves, setHalf: setHalf, previewRow: previewRow, callerWindow: callerWindow,
      gridJson: gridJson, loadGrid: loadGrid, statusText: statusText, endText: endText, editing: editing,
      refuseControl: refuseControl, endRun: endRun, undoDepth: () => undoStack.length,
      sauce: sauce,
    };
  }

  // ---- The page ----------------------------------------------------------

  function startPage(window, document) {
    const KS = window.KS;
    const $ = (id) => document.getElementById(id);
    const el = {};
    for (const id of ["name", "format", "save", "download", "import", "reload", "msg", "toolbtns", "linestyle",
                      "undo", "redo", "copy", "cut", "paste", "move", "fill", "recolour", "erase", "insrow",
                      "delrow", "inscol", "delcol", "wrap", "cv", "caller", "side", "cur", "sample", "curtext",
                      "pal", "blink", "ice", "fkeys", "setprev", "setnext", "setname", "picker", "pickinfo",
                      "width", "zoom", "cls", "endtext", "endhere", "endauto", "atprev", "callerview", "sauce",
                      "s_title", "s_author", "s_group", "status"])
      el[id] = $(id);
    const on = (e, type, f, opts) => { if (e) e.addEventListener(type, f, opts); };
    const nothing = { getContext: () => null, style: {}, addEventListener() {}, focus() {}, getBoundingClientRect: () => ({ left: 0, top: 0 }) };
    const cv = el.cv || nothing;
    const ctx = cv.getContext("2d");
    const callerCv = el.caller || nothing;
    const cctx = callerCv.getContext("2d");

    let blinkOn = true;
    let mouse = null;
    let drag = null;
    let pendingPaste = false;
    let drawWaiting = false;
    let drawnRows = -1, drawnCols = -1;
    let cache = [];  // for each row, the cells as last drawn (with blink phase and iCE)
    let lastMarks = new Set();

    const E = makeEditor(KS, {
      msg: msg,
      syncControls: () => syncControls(),
      resize: () => resize(),
      scrollToCursor: () => scrollToCursor(),
      getSauce: () => ({ title: val(el.s_title), author: val(el.s_author), group: val(el.s_group) }),
      setSauce: (t) => { setVal(el.s_title, t.title); setVal(el.s_author, t.author); setVal(el.s_group, t.group); },
    });
    const S = E.S, CP = E.CP;
    function val(e) { return e ? e.value : ""; }
    function setVal(e, v) { if (e) e.value = v; }

    // The font: 256 glyphs of 8 x 16, one strip of all glyphs for each colour.
    const FONT = new Uint8Array(4096);
    for (let i = 0; i < 4096; i++) FONT[i] = parseInt((KS.font || "").substr(i * 2, 2), 16) || 0;
    const ATLAS = PAL.map((hex) => {
      const c = document.createElement("canvas");
      c.width = 2048;
      c.height = 16;
      const g = c.getContext("2d");
      const img = g.createImageData(2048, 16);
      const r = parseInt(hex.substr(1, 2), 16), gr = parseInt(hex.substr(3, 2), 16), bl = parseInt(hex.substr(5, 2), 16);
      for (let glyph = 0; glyph < 256; glyph++)
        for (let row = 0; row < 16; row++) {
          const bits = FONT[glyph * 16 + row];
          for (let col = 0; col < 8; col++) {
            if (!(bits & (0x80 >> col))) continue;
            const p = (row * 2048 + glyph * 8 + col) * 4;
            img.data[p] = r; img.data[p + 1] = gr; img.data[p + 2] = bl; img.data[p + 3] = 255;
          }
        }
      g.putImageData(img, 0, 0);
      return c;
    });
    // Glyphs without a set pixel need no copy.
    const EMPTY = new Uint8Array(256);
    for (let b = 0; b < 256; b++) EMPTY[b] = FONT.subarray(b * 16, b * 16 + 16).every((x) => x === 0) ? 1 : 0;

    function drawCell(g, px, py, v, ice) {
      const a = v >> 8;
      g.fillStyle = PAL[((a >> 4) & 7) + (ice && (a & 128) ? 8 : 0)];
      g.fillRect(px, py, 8, 16);
      const c = v & 255;
      if (EMPTY[c]) return;
      if (!ice && (a & 128) && !blinkOn) return;
      g.drawImage(ATLAS[a & 15], c * 8, 0, 8, 16, px, py, 8, 16);
    }

    function msg(text, ok) {
      if (!el.msg) return;
      el.msg.textContent = text;
      el.msg.style.color = ok === true ? "#7fd17f" : ok === false ? "#ff7b6b" : "";
      el.msg.className = ok === true ? "ok" : ok === false ? "bad" : "";
    }

    function redraw() {
      if (el.status) el.status.textContent = E.statusText(mouse);
      if (!drawWaiting) {
        drawWaiting = true;
        window.requestAnimationFrame(draw);
      }
    }
    function markedRows() {
      const rows = new Set([S.cy]);
      const span = (a, b) => { for (let y = Math.max(0, a); y <= b && y < S.rows.length; y++) rows.add(y); };
      if (S.sel) span(S.sel.y0, S.sel.y1);
      if (S.float) span(S.float.y, S.float.y + S.float.h - 1);
      if (S.end) rows.add(S.end[1]);
      return rows;
    }
    function resize() {
      while (S.rows.length < MINROWS) S.rows.push(E.blankRow());
      cache = [];
      lastMarks = new Set();
      cv.width = S.cols * 8;
      cv.height = S.rows.length * 16;
      cv.style.width = S.cols * 8 * S.zoom + "px";
      cv.style.height = S.rows.length * 16 * S.zoom + "px";
      drawnRows = S.rows.length;
      drawnCols = S.cols;
      callerCv.width = 640;
      callerCv.height = 400;
      callerCv.style.width = 640 * S.zoom + "px";
      callerCv.style.height = 400 * S.zoom + "px";
      redraw();
    }
    // The rows inside the scrolled area; a tall screen is not drawn whole.
    function visibleRows() {
      const w = el.wrap;
      if (!w || !cv.getBoundingClientRect) return [0, S.rows.length];
      const h = 16 * S.zoom;
      const top = w.getBoundingClientRect().top + (w.clientTop || 0) - cv.getBoundingClientRect().top;
      const y0 = Math.max(0, Math.floor(top / h) - 1);
      const y1 = Math.min(S.rows.length, Math.ceil((top + w.clientHeight) / h) + 1);
      return [y0, Math.max(y0, y1)];
    }
    function draw() {
      drawWaiting = false;
      if (!ctx) return;
      if (drawnRows !== S.rows.length || drawnCols !== S.cols) { resize(); return; }
      cv.style.display = S.caller ? "none" : "";
      callerCv.style.display = S.caller ? "" : "none";
      if (callerCv !== nothing) callerCv.hidden = !S.caller;
      if (S.caller) { drawCaller(); return; }
      // Only cells whose look changed are drawn again, and the rows the
      // marks (cursor, selection, block, end) lay on last time or lie on now.
      const marks = markedRows();
      const force = new Set(marks);
      for (const y of lastMarks) force.add(y);
      lastMarks = marks;
      const [y0, y1] = visibleRows();
      for (const y of force) if (y < y0 || y >= y1) cache[y] = undefined;
      const iceKey = S.ice ? 0x20000 : 0;
      for (let y = y0; y < y1; y++) {
        const row = S.preview ? E.previewRow(S.rows[y]) : S.rows[y];
        let c = cache[y];
        if (!c || c.length !== S.cols) c = cache[y] = new Int32Array(S.cols).fill(-1);
        const all = force.has(y);
        for (let x = 0; x < S.cols; x++) {
          const v = row[x];
          const key = v | (!S.ice && (v & 0x8000) && !blinkOn ? 0x10000 : 0) | iceKey;
          if (!all && c[x] === key) continue;
          drawCell(ctx, x * 8, y * 16, v, S.ice);
          c[x] = key;
        }
      }
      const f = S.float;
      if (f) {
        for (let y = 0; y < f.h; y++)
          for (let x = 0; x < f.w; x++) {
            const px = f.x + x, py = f.y + y;
            if (px >= 0 && px < S.cols && py >= 0 && py < S.rows.length) drawCell(ctx, px * 8, py * 16, f.cells[y * f.w + x], S.ice);
          }
        ctx.save();
        ctx.strokeStyle = "#ffff55";
        ctx.setLineDash([3, 3]);
        ctx.lineWidth = 1;
        ctx.strokeRect(f.x * 8 + 0.5, f.y * 16 + 0.5, f.w * 8 - 1, f.h * 16 - 1);
        ctx.restore();
      }
      if (S.sel) {
        const r = S.sel;
        ctx.fillStyle = "rgba(120,170,255,0.35)";
        ctx.fillRect(r.x0 * 8, r.y0 * 16, (r.x1 - r.x0 + 1) * 8, (r.y1 - r.y0 + 1) * 16);
        ctx.strokeStyle = "#8af";
        ctx.lineWidth = 1;
        ctx.strokeRect(r.x0 * 8 + 0.5, r.y0 * 16 + 0.5, (r.x1 - r.x0 + 1) * 8 - 1, (r.y1 - r.y0 + 1) * 16 - 1);
      }
      if (S.end) {
        ctx.fillStyle = "#33ff33";
        const ex = S.end[0] >= S.cols ? S.cols * 8 - 2 : S.end[0] * 8;
        ctx.fillRect(ex, S.end[1] * 16, 2, 16);
      }
      if (blinkOn && !S.preview) {
        ctx.save();
        ctx.globalCompositeOperation = "difference";
        ctx.fillStyle = "#ffffff";
        if (S.insert) ctx.fillRect(S.cx * 8, S.cy * 16 + 8, 8, 8);
        else ctx.fillRect(S.cx * 8, S.cy * 16 + 13, 8, 3);
        ctx.restore();
      }
    }
    function drawCaller() {
      if (!cctx) return;
      const w = E.callerWindow();
      cctx.fillStyle = "#000000";
      cctx.fillRect(0, 0, 640, 400);
      for (let line = 0; line < 25 && w.top + line < w.lines; line++) {
        const y = w.top + line;
        const row = y < S.rows.length ? E.previewRow(S.rows[y]) : null;
        for (let x = 0; x < 80; x++) drawCell(cctx, x * 8, line * 16, row && x < S.cols ? row[x] : BLANK, S.ice);
      }
      if (blinkOn) {
        cctx.fillStyle = "#aaaaaa";
        cctx.fillRect(w.cursor[0] * 8, w.cursor[1] * 16 + 13, 8, 3);
      }
    }

    function scrollToCursor() {
      const w = el.wrap;
      if (!w || !cv.getBoundingClientRect) return;
      // A move below the last row has added rows: the canvas grows first,
      // else the scroll stops at the old height and the new row stays hidden.
      if (drawnRows !== S.rows.length || drawnCols !== S.cols) resize();
      // The cursor cell's place inside the scrolled content.
      const wr = w.getBoundingClientRect(), cr = cv.getBoundingClientRect();
      const z = S.zoom;
      const left = cr.left - wr.left - (w.clientLeft || 0) + w.scrollLeft + S.cx * 8 * z;
      const top = cr.top - wr.top - (w.clientTop || 0) + w.scrollTop + S.cy * 16 * z;
      if (left < w.scrollLeft) w.scrollLeft = left;
      else if (left + 8 * z + 24 > w.scrollLeft + w.clientWidth) w.scrollLeft = left + 8 * z + 24 - w.clientWidth;
      if (top < w.scrollTop) w.scrollTop = top;
      else if (top + 16 * z + 24 > w.scrollTop + w.clientHeight) w.scrollTop = top + 16 * z + 24 - w.clientHeight;
    }

    // ---- Side panel: colour, characters, screen --------------------------

    function attrCell(b) { return b | (E.attr() << 8); }
    function colourChanged() {
      if (el.curtext) el.curtext.textContent = NAMES[S.fg] + " on " + NAMES[S.bg];
      const g = el.sample && el.sample.getContext("2d");
      if (g) {
        el.sample.width = 24;
        el.sample.height = 16;
        [32, S.ch, 65].forEach((b, i) => drawCell(g, i * 8, 0, attrCell(b), S.ice));
      }
      buildPalette();
      drawFkeys();
      drawPicker();
      redraw();
    }
    // The swatches are made once and re-marked after each colour change.
    function buildPalette() {
      const p = el.pal;
      if (!p) return;
      if (p.children.length !== 16) {
        p.textContent = "";
        PAL.forEach((hex, i) => {
          const d = document.createElement("div");
          d.style.background = hex;
          d.title = i + ": " + NAMES[i];
          d.dataset.colour = String(i);
          p.appendChild(d);
        });
      }
      Array.from(p.children).forEach((d, i) => {
        d.className = "sw" + (i === S.fg ? " fg" : "") + (i === S.bg ? " bg" : "");
        d.textContent = i === S.bg ? "B" : "";
        d.style.color = "#ffffff";
      });
    }
    on(el.pal, "mousedown", (e) => {
      const c = e.target && e.target.dataset ? e.target.dataset.colour : undefined;
      if (c === undefined) return;
      e.preventDefault();
      const k = Number(c);
      if (e.shiftKey || e.button === 2) { if (E.setBg(k)) colourChanged(); }
      else { E.setFg(k); colourChanged(); }
      focusCanvas();
    });
    on(el.pal, "contextmenu", (e) => e.preventDefault());

    const fkeyCanvases = [];
    function buildFkeys() {
      const f = el.fkeys;
      if (!f) return;
      f.textContent = "";
      for (let i = 0; i < 10; i++) {
        const wrap = document.createElement("span");
        wrap.className = "fk";
        const c = document.createElement("canvas");
        c.width = 8;
        c.height = 16;
        c.style.width = "24px";
        c.style.height = "32px";
        const label = document.createElement("span");
        label.textContent = "F" + (i + 1);
        wrap.appendChild(c);
        wrap.appendChild(label);
        wrap.addEventListener("mousedown", (e) => {
          e.preventDefault();
          E.typeByte(SETS[S.set].bytes[i]);
          redraw();
          focusCanvas();
        });
        f.appendChild(wrap);
        fkeyCanvases.push([wrap, c]);
      }
    }
    function drawFkeys() {
      const set = SETS[S.set];
      fkeyCanvases.forEach(([wrap, c], i) => {
        const b = set.bytes[i];
        wrap.title = "F" + (i + 1) + ": " + b + " " + CP[b] + " (click to type)";
        const g = c.getContext("2d");
        if (g) drawCell(g, 0, 0, attrCell(b), S.ice);
      });
      if (el.setname) el.setname.textContent = S.set + 1 + ": " + set.name;
    }
    function chooseSet(n) {
      S.set = ((n % 10) + 10) % 10;
      drawFkeys();
    }
    on(el.setprev, "click", () => { chooseSet(S.set - 1); focusCanvas(); });
    on(el.setnext, "click", () => { chooseSet(S.set + 1); focusCanvas(); });

    function drawPicker() {
      const p = el.picker;
      const g = p && p.getContext("2d");
      if (!g) return;
      if (p.width !== 288) { p.width = 288; p.height = 136; }
      g.fillStyle = "#333";
      g.fillRect(0, 0, 288, 136);
      for (let b = 0; b < 256; b++) {
        const px = (b % 32) * 9, py = Math.floor(b / 32) * 17;
        drawCell(g, px, py, attrCell(b), S.ice);
        if (UNSAFE.has(b)) {
          g.strokeStyle = "#c0483e";
          g.lineWidth = 1;
          g.beginPath();
          g.moveTo(px, py + 16);
          g.lineTo(px + 8, py);
          g.stroke();
        }
      }
      g.strokeStyle = "#ffff55";
      g.lineWidth = 1;
      g.strokeRect((S.ch % 32) * 9 - 0.5, Math.floor(S.ch / 32) * 17 - 0.5, 9, 17);
    }
    function pickerByte(e) {
      const r = el.picker.getBoundingClientRect();
      const sx = el.picker.width / (r.width || el.picker.width), sy = el.picker.height / (r.height || el.picker.height);
      const x = Math.floor(((e.clientX - r.left) * sx) / 9), y = Math.floor(((e.clientY - r.top) * sy) / 17);
      if (x < 0 || x > 31 || y < 0 || y > 7) return null;
      return y * 32 + x;
    }
    on(el.picker, "mousedown", (e) => {
      e.preventDefault();
      const b = pickerByte(e);
      if (b === null) return;
      if (UNSAFE.has(b)) { E.refuseControl(b); return; }
      if (e.shiftKey) E.typeByte(b);
      S.ch = b;
      colourChanged();
      focusCanvas();
    });
    on(el.picker, "contextmenu", (e) => e.preventDefault());
    on(el.picker, "mousemove", (e) => {
      const b = pickerByte(e);
      if (b === null || !el.pickinfo) return;
      el.pickinfo.textContent = b + " (0x" + b.toString(16).padStart(2, "0") + ") " + CP[b] +
        (UNSAFE.has(b) ? " - control code, not usable" : "") + ". Click: current character. Shift-click: type it.";
    });

    function syncControls() {
      if (el.ice) el.ice.checked = S.ice;
      if (el.blink) { el.blink.checked = S.blink; el.blink.disabled = S.ice; }
      if (el.cls) el.cls.checked = S.cls;
      if (el.atprev) el.atprev.checked = S.preview;
      if (el.callerview) el.callerview.checked = S.caller;
      if (el.linestyle) el.linestyle.value = S.lineStyle;
      if (el.width) {
        const w = String(S.cols);
        if (!Array.from(el.width.options).some((o) => o.value === w)) {
          const o = document.createElement("option");
          o.value = w;
          o.textContent = w;
          const other = Array.from(el.width.options).find((x) => x.value === "other");
          el.width.insertBefore(o, other || null);
        }
        el.width.value = w;
      }
      if (el.endtext) el.endtext.textContent = E.endText();
      colourChanged();
    }

    function focusCanvas() {
      const a = document.activeElement;
      const tag = a && a.tagName;
      if (tag === "SELECT" || tag === "TEXTAREA" || (tag === "INPUT" && isTextInput(a))) return;
      if (cv.focus) cv.focus({ preventScroll: true });
    }
    function isTextInput(a) {
      return !["checkbox", "radio", "button", "submit", "reset", "file", "color", "range"].includes((a.type || "text").toLowerCase());
    }
    function isField(t) {
      if (!t || !t.tagName) return false;
      if (t.tagName === "SELECT" || t.tagName === "TEXTAREA" || t.isContentEditable) return true;
      return t.tagName === "INPUT" && isTextInput(t);
    }

    // A button whose action changes the screen or the state, then redraws.
    function button(e, f) {
      on(e, "click", () => { f(); redraw(); focusCanvas(); });
    }
    function setTool(t) {
      S.tool = t;
      if (el.toolbtns)
        for (const b of el.toolbtns.querySelectorAll("button"))
          b.classList.toggle("on", toolOf(b) === t);
      cv.style.cursor = t === "type" ? "text" : "crosshair";
    }
    function toolOf(b) {
      return b.dataset.tool || b.value || (b.id || "").replace(/^tool_?/, "");
    }
    if (el.toolbtns)
      for (const b of el.toolbtns.querySelectorAll("button"))
        b.addEventListener("click", () => { setTool(toolOf(b)); focusCanvas(); });
    on(el.linestyle, "change", () => { S.lineStyle = el.linestyle.value; focusCanvas(); });
    button(el.undo, () => E.undo());
    button(el.redo, () => E.redo());
    button(el.copy, () => E.copy());
    button(el.cut, () => E.cut());
    button(el.paste, () => E.pasteClip());
    button(el.move, () => E.moveSel());
    button(el.fill, () => E.fill());
    button(el.recolour, () => E.recolour());
    button(el.erase, () => E.erase());
    button(el.insrow, () => { E.insRow(); resize(); });
    button(el.delrow, () => { E.delRow(); resize(); });
    button(el.inscol, () => E.insCol());
    button(el.delcol, () => E.delCol());
    button(el.endhere, () => { E.change(); S.end = [S.cx, S.cy]; syncControls(); });
    button(el.endauto, () => { E.change(); S.end = null; syncControls(); });
    const box = (e, f) => on(e, "change", () => { f(); redraw(); focusCanvas(); });
    box(el.cls, () => { E.change(); S.cls = el.cls.checked; });
    box(el.blink, () => { S.blink = el.blink.checked; colourChanged(); });
    box(el.ice, () => { E.setIce(el.ice.checked); syncControls(); });
    box(el.atprev, () => { S.preview = el.atprev.checked; });
    box(el.callerview, () => { S.caller = el.callerview.checked; });
    on(el.zoom, "change", () => {
      S.zoom = parseFloat(el.zoom.value) || 2;
      resize();
      scrollToCursor();
    });
    on(el.width, "change", () => {
      let v = el.width.value;
      if (v === "other") {
        const answer = window.prompt("Columns (40 to 132):", String(S.cols));
        const n = answer === null ? NaN : parseInt(answer, 10);
        if (!n) { syncControls(); return; }
        v = n;
      }
      if (E.setWidth(Number(v))) resize();
      syncControls();
    });
    // The download and import buttons name the kind the screen is saved as.
    function kindLabels() {
      const kind = el.format ? el.format.value : "ans";
      if (el.download) {
        el.download.textContent = "Download ." + kind;
        el.download.title = kind === "ans" ? "Download as .ans with SAUCE" : "Download as ." + kind;
      }
      const label = el.import ? el.import.parentElement : null;
      if (label && label.firstChild && label.firstChild.nodeType === 3) label.firstChild.textContent = "Import ." + kind;
    }
    // The zoom a screen first opens at: the largest offered, up to 2x, at
    // which its width fits beside the side panel (room kept for a scroll bar).
    function fittingZoom() {
      const w = el.wrap;
      if (!w || !el.zoom || !w.clientWidth) return S.zoom;
      const room = w.clientWidth - 16 - 20;
      const offered = Array.from(el.zoom.options, (o) => parseFloat(o.value))
        .filter((z) => z > 0 && z <= 2).sort((a, b) => b - a);
      for (const z of offered) if (S.cols * 8 * z <= room) return z;
      return offered.length ? offered[offered.length - 1] : S.zoom;
    }
    on(el.format, "change", () => {
      kindLabels();
      const name = el.name.value.trim();
      if (!name) return;
      el.name.value = /\.[^./]+$/.test(name) ? name.replace(/\.[^./]+$/, "." + el.format.value) : name + "." + el.format.value;
    });

    // ---- Keyboard -------------------------------------------------------

    function nudgeFloat(dx, dy) { S.float.x += dx; S.float.y += dy; }
    window.addEventListener("keydown", (e) => {
      // The command key stands for Ctrl in every binding, so a Mac keyboard
      // has them all, not only the save.
      const ctrl = e.ctrlKey || e.metaKey;
      const key = e.key;
      const lower = key.length === 1 ? key.toLowerCase() : key;
      const done = () => { e.preventDefault(); redraw(); };
      if (ctrl && !e.altKey && (lower === "s" || e.code === "KeyS")) { e.preventDefault(); save(); return; }
      if (isField(e.target)) return;
      if (!E.editing()) return;
      if (S.float) {
        if (key === "ArrowLeft") nudgeFloat(-1, 0);
        else if (key === "ArrowRight") nudgeFloat(1, 0);
        else if (key === "ArrowUp") nudgeFloat(0, -1);
        else if (key === "ArrowDown") nudgeFloat(0, 1);
        else if (key === "Enter") E.dropFloat();
        else if (key === "Escape") E.cancelFloat();
        else return;
        done();
        return;
      }
      const fk = /^F([1-9]|10)$/.exec(key);
      if (fk && !ctrl && !e.altKey) {
        const n = Number(fk[1]) - 1;
        if (e.shiftKey) chooseSet(n); else E.typeByte(SETS[S.set].bytes[n]);
        done();
        return;
      }
      if (ctrl && !e.altKey) {
        if (lower === "z" && e.shiftKey) E.redo();
        else if (lower === "z") E.undo();
        else if (lower === "y") E.redo();
        else if (lower === "a") E.selectAll();
        else if (lower === "c") { E.copy(); return; }  // the browser's copy event follows
        else if (lower === "x") {
          E.copy();
          window.setTimeout(() => { E.erase(); redraw(); }, 0);
          return;
        } else if (lower === "v") {
          pendingPaste = true;
          window.setTimeout(() => {
            if (!pendingPaste) return;
            pendingPaste = false;
            E.pasteClip();
            redraw();
          }, 150);
          return;
        } else if (key === "ArrowUp") { E.setFg(S.fg + 1); colourChanged(); }
        else if (key === "ArrowDown") { E.setFg(S.fg - 1); colourChanged(); }
        else if (key === "ArrowRight") { E.cycleBg(1); colourChanged(); }
        else if (key === "ArrowLeft") { E.cycleBg(-1); colourChanged(); }
        else if (key === "Home") E.moveTo(0, 0, false);
        else if (key === "End") E.moveTo(0, Math.max(0, E.contentHeight() - 1), false);
        else return;
        done();
        return;
      }
      if (e.altKey && !ctrl) {
        if (e.code === "KeyU" || lower === "u") {
          E.pickColour(E.get(S.cx, S.cy), false);
          syncControls();
          done();
        }
        return;
      }
      const sh = e.shiftKey;
      switch (key) {
        case "ArrowLeft": E.moveTo(S.cx - 1, S.cy, sh); break;
        case "ArrowRight": E.moveTo(S.cx + 1, S.cy, sh); break;
        case "ArrowUp": E.moveTo(S.cx, S.cy - 1, sh); break;
        case "ArrowDown": E.moveTo(S.cx, S.cy + 1, sh); break;
        case "Home": E.moveTo(0, S.cy, sh); break;
        case "End": E.moveTo(E.rowEnd(S.cy), S.cy, sh); break;
        case "PageUp": E.moveTo(S.cx, S.cy - 24, sh); break;
        case "PageDown": E.moveTo(S.cx, S.cy + 24, sh); break;
        case "Enter": E.moveTo(0, S.cy + 1, false); break;
        case "Tab": E.moveTo(Math.min(S.cols - 1, (Math.floor(S.cx / 8) + 1) * 8), S.cy, sh); break;
        case "Backspace": E.backspace(); break;
        case "Delete": E.del(); break;
        case "Insert": S.insert = !S.insert; break;
        case "Escape": S.sel = null; S.anchor = null; break;
        default:
          if (Array.from(key).length !== 1) return;
          E.typeByte(E.toByte(key));
      }
      if (S.rows.length !== drawnRows) resize();
      done();
    });

    // The system clipboard, while the canvas has the focus.
    const canvasFocused = () => document.activeElement === cv;
    function toClipboard(e) {
      if (!canvasFocused() || !S.sel || !e.clipboardData) return;
      e.clipboardData.setData("text/plain", E.blockText(E.blockOf(S.sel)));
      e.preventDefault();
    }
    document.addEventListener("copy", toClipboard);
    document.addEventListener("cut", toClipboard);
    document.addEventListener("paste", (e) => {
      if (!canvasFocused() || !E.editing()) return;
      pendingPaste = false;
      e.preventDefault();
      E.pasteFromSystem(e.clipboardData ? e.clipboardData.getData("text/plain") : "");
      redraw();
    });

    // ---- Mouse ------------------------------------------------------------

    function cellAt(e) {
      const r = cv.getBoundingClientRect();
      const px = (e.clientX - r.left) / S.zoom, py = (e.clientY - r.top) / S.zoom;
      return {
        x: Math.max(0, Math.min(S.cols - 1, Math.floor(px / 8))),
        y: Math.max(0, Math.min(MAXROWS - 1, Math.floor(py / 16))),
        hy: Math.max(0, Math.min(MAXROWS * 2 - 1, Math.floor(py / 8))),
      };
    }
    function paintStep(x, y, buttonNo) {
      const a = E.attr() << 8;
      if (S.tool === "paint") E.put(x, y, buttonNo === 2 ? BLANK : S.ch | a);
      else E.put(x, y, (E.get(x, y) & 255) | a);
    }
    on(cv, "mousedown", (e) => {
      e.preventDefault();
      if (cv.focus) cv.focus({ preventScroll: true });
      if (!E.editing()) return;
      const { x, y, hy } = cellAt(e);
      if (e.altKey) {
        E.pickColour(E.get(x, y), true);
        syncControls();
        return;
      }
      const f = S.float;
      if (f) {
        if (x >= f.x && x < f.x + f.w && y >= f.y && y < f.y + f.h) drag = { kind: "float", ox: x - f.x, oy: y - f.y };
        else E.dropFloat();
        redraw();
        return;
      }
      if (S.tool === "type") {
        if (e.shiftKey) E.moveTo(x, y, true);
        else { E.moveTo(x, y, false); S.anchor = { x: x, y: y }; }
        drag = { kind: "sel" };
      } else if (S.tool === "paint" || S.tool === "colour") {
        E.change();
        paintStep(x, y, e.button);
        drag = { kind: "paint", x: x, y: y, button: e.button };
      } else if (S.tool === "half") {
        E.change();
        const c = e.button === 2 ? S.bg : S.fg;
        E.setHalf(x, hy, c);
        drag = { kind: "half", x: x, hy: hy, colour: c };
      } else if (S.tool === "line" || S.tool === "box") {
        E.change();
        const saved = S.rows.map((r) => r.slice());
        E.shape(S.tool, x, y, x, y);
        drag = { kind: "shape", sx: x, sy: y, ey: y, saved: saved, tool: S.tool };
      }
      resize();
    });
    on(cv, "contextmenu", (e) => e.preventDefault());
    on(cv, "mouseleave", () => { mouse = null; redraw(); });
    window.addEventListener("mousemove", (e) => {
      const over = e.target === cv;
      if (!over && !drag) return;
      const { x, y, hy } = cellAt(e);
      mouse = over ? [x, y] : null;
      const before = S.rows.length;
      if (drag) {
        if (drag.kind === "sel") E.moveTo(x, y, true);
        else if (drag.kind === "paint") {
          for (const [px, py] of lineCells(drag.x, drag.y, x, y)) paintStep(px, py, drag.button);
          drag.x = x; drag.y = y;
        } else if (drag.kind === "half") {
          for (const [px, ph] of lineCells(drag.x, drag.hy, x, hy)) E.setHalf(px, ph, drag.colour);
          drag.x = x; drag.hy = hy;
        } else if (drag.kind === "shape") {
          // A shape only touches the rows between its start and its end:
          // put back those of the last one, not the whole screen.
          const saved = drag.saved;
          S.rows.length = Math.min(S.rows.length, saved.length);
          for (let r = Math.min(drag.sy, drag.ey); r <= Math.max(drag.sy, drag.ey); r++)
            if (r < saved.length) S.rows[r] = saved[r].slice();
          while (S.rows.length < saved.length) S.rows.push(saved[S.rows.length].slice());
          E.shape(drag.tool, drag.sx, drag.sy, x, y);
          drag.ey = y;
        } else if (drag.kind === "float") {
          S.float.x = x - drag.ox;
          S.float.y = y - drag.oy;
        }
      }
      if (S.rows.length !== before || S.rows.length !== drawnRows) resize(); else redraw();
    });
    window.addEventListener("mouseup", () => {
      if (!drag) return;
      // "Where it began" is the anchor: a Shift-click that extends a
      // selection ends away from it and keeps the selection it made.
      if (drag.kind === "sel" && S.anchor && S.anchor.x === S.cx && S.anchor.y === S.cy) S.sel = null;
      drag = null;
      redraw();
    });
    on(el.wrap, "scroll", () => redraw());

    // ---- The server ------------------------------------------------------

    function postError(status) {
      return status === 403 ? "Logged out: log in again in another tab, then save." : "The server said " + status + ".";
    }
    const failure = (err) => msg(err && err.message ? err.message : String(err), false);
    async function fetchGrid(dir, name) {
      const r = await window.fetch("/admin/screens/grid?dir=" + encodeURIComponent(dir) + "&name=" + encodeURIComponent(name),
                                   { credentials: "same-origin", cache: "no-store" });
      if (!r.ok)
        throw new Error(r.status === 404 ? name + " was not found." :
                        r.status === 403 ? "Logged out: log in again." : "The server said " + r.status + ".");
      return r.json();
    }
    async function postJson(url, body) {
      const r = await window.fetch(url, { method: "POST", credentials: "same-origin",
                                          headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
      if (!r.ok) throw new Error(postError(r.status));
      return r;
    }
    const sauceOn = () => (el.sauce ? el.sauce.checked : true);
    const stemOf = (n) => n.replace(/\.[^./]+$/, "");

    async function save() {
      if (S.float) { E.dropFloat(); redraw(); }
      const name = el.name ? el.name.value.trim() : "";
      if (!name) {
        msg("Give the screen a name first, for example menu/main.ans", false);
        if (el.name) el.name.focus();
        return;
      }
      try {
        const r = await postJson("/admin/screens/save",
                                 { name: name, format: el.format ? el.format.value : "ans", sauce: sauceOn(), grid: E.gridJson() });
        const reply = await r.json();
        msg(reply.msg, !!reply.ok);
        if (reply.ok) {
          S.dirty = false;
          S.dir = "mine";
          S.name = reply.name;
          if (el.name) el.name.value = reply.name;
          window.history.replaceState(null, "", "/admin/screens/edit?dir=mine&name=" + encodeURIComponent(reply.name));
          document.title = reply.name + " - screen editor";
          redraw();
        }
      } catch (err) {
        failure(err);
      }
    }
    async function download() {
      if (S.float) { E.dropFloat(); redraw(); }
      const field = el.name ? el.name.value.trim() : "";
      try {
        const kind = el.format ? el.format.value : "ans";
        const r = await postJson("/admin/screens/encode",
                                 { name: field || "screen", format: kind, sauce: sauceOn(), grid: E.gridJson() });
        const blob = await r.blob();
        const base = stemOf(field.split("/").pop() || "") || "screen";
        const url = window.URL.createObjectURL(blob);
        const a = document.createElement("a");
        a.href = url;
        a.download = base + "." + kind;
        document.body.appendChild(a);
        a.click();
        a.remove();
        window.setTimeout(() => window.URL.revokeObjectURL(url), 1000);
      } catch (err) {
        failure(err);
      }
    }
    async function reload() {
      if (!S.name) return;
      if (S.dirty && !window.confirm("Throw away the changes since the last save?")) return;
      try {
        const g = await fetchGrid(S.dir, S.name);
        // The undo step is recorded once the screen has arrived: a failed
        // reload leaves neither a step nor the changed mark behind.
        E.change();
        E.loadGrid(g);
        S.dirty = false;
        msg("Loaded " + (S.dir === "mine" ? "screens" : "text") + "/" + S.name, true);
        redraw();
      } catch (err) {
        failure(err);
      }
    }
    async function importFile(file) {
      try {
        const bytes = await file.arrayBuffer();
        const r = await window.fetch("/admin/screens/import?name=" + encodeURIComponent(file.name),
                                     { method: "POST", credentials: "same-origin",
                                       headers: { "Content-Type": "application/octet-stream" }, body: bytes });
        if (!r.ok) throw new Error("The server said " + r.status + ".");
        const g = await r.json();
        E.change();
        E.loadGrid(g);
        if (el.name && !el.name.value.trim()) el.name.value = stemOf(file.name) + "." + (el.format ? el.format.value : "ans");
        msg("Imported " + file.name + ". Save to put it on the BBS.", true);
        redraw();
      } catch (err) {
        failure(err);
      }
    }
    on(el.save, "click", () => save());
    on(el.download, "click", () => download());
    on(el.reload, "click", () => { reload(); });
    on(el.import, "change", () => {
      const f = el.import.files && el.import.files[0];
      el.import.value = "";
      if (f) importFile(f);
    });
    window.addEventListener("beforeunload", (e) => {
      if (!S.dirty) return;
      e.preventDefault();
      e.returnValue = "";
    });

    // ---- Start ------------------------------------------------------------

    window.setInterval(() => { blinkOn = !blinkOn; redraw(); }, 450);
    buildFkeys();
    if (el.toolbtns) {
      const first = el.toolbtns.querySelector("button");
      setTool(first ? toolOf(first) : "type");
    } else setTool("type");
    if (el.name) el.name.value = S.name;
    if (el.format) {
      const m = /\.([^./]+)$/.exec(S.name);
      const ext = m ? m[1].toLowerCase() : "";
      el.format.value = ext === "msg" || ext === "asc" ? ext : "ans";
    }
    kindLabels();
    S.zoom = fittingZoom();
    if (el.zoom) el.zoom.value = String(S.zoom);
    syncControls();
    resize();
    if (S.name) {
      fetchGrid(S.dir, S.name).then((g) => {
        E.loadGrid(g);
        S.dirty = false;
        if (g.dir === "text")
          msg("Built-in screen: saving puts your copy in screens/" + stemOf(g.name || S.name) + "." +
              (el.format ? el.format.value : "ans"));
        else msg("Loaded screens/" + (g.name || S.name), true);
        redraw();
      }, failure);
    } else {
      msg("New screen. Give it a name before saving, for example menu/main.ans");
    }
    focusCanvas();
    window.ksEditor = { S: S, get: E.get, cellAt: cellAt, load: E.loadGrid, gridJson: E.gridJson, model: E };
  }

  const api = { makeEditor: makeEditor, joinArms: joinArms, boxByte: boxByte, armsOf: armsOf, byteOfArms: byteOfArms,
                lineCells: lineCells, codeValue: codeValue, PAL: PAL, NAMES: NAMES, SETS: SETS, UNSAFE: UNSAFE,
                BLANK: BLANK, MAXROWS: MAXROWS, MINROWS: MINROWS };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else if (typeof window !== "undefined" && window.KS) startPage(window, document);
})();
