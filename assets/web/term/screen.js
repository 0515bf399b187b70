// The web terminal's screen model: CP437 bytes and the ANSI sequences BBS
// screens use, fed into a grid of cells with per-row dirty flags. No
// drawing, network or timers here; ANSI.SYS habits where they differ from a
// VT100 (clearing homes the cursor, blink shows as a bright background).
"use strict";

function makeScreen(cols, rows, reply) {
  const size = cols * rows;
  const s = {
    cols: cols,
    rows: rows,
    ch: new Uint8Array(size).fill(32),
    at: new Uint8Array(size).fill(7),
    dirty: new Uint8Array(rows).fill(1),
    x: 0,
    y: 0,
    cursor: true,
    feed: feed,
  };
  let fg = 7, bg = 0, bold = false, blink = false, reverse = false;
  let wrap = false;
  let top = 0, bottom = rows - 1;
  let savedX = 0, savedY = 0;
  const TEXT = 0, ESC = 1, CSI = 2;
  let state = TEXT;
  let seq = "";

  function attr() {
    const f = reverse ? bg : fg;
    const b = reverse ? fg : bg;
    return f | (bold ? 8 : 0) | (b << 4) | (blink ? 128 : 0);
  }

  function blank(from, to) {  // cells [from, to)
    if (to <= from) return;
    s.ch.fill(32, from, to);
    s.at.fill(attr(), from, to);
  }

  function markRows(a, b) {
    for (let r = Math.max(0, a); r <= Math.min(rows - 1, b); r++) s.dirty[r] = 1;
  }

  function scrollUp(a, b, n) {
    if (a > b) return;
    n = Math.min(n, b - a + 1);
    if (n <= 0) return;
    s.ch.copyWithin(a * cols, (a + n) * cols, (b + 1) * cols);
    s.at.copyWithin(a * cols, (a + n) * cols, (b + 1) * cols);
    blank((b + 1 - n) * cols, (b + 1) * cols);
    markRows(a, b);
  }

  function scrollDown(a, b, n) {
    if (a > b) return;
    n = Math.min(n, b - a + 1);
    if (n <= 0) return;
    s.ch.copyWithin((a + n) * cols, a * cols, (b + 1 - n) * cols);
    s.at.copyWithin((a + n) * cols, a * cols, (b + 1 - n) * cols);
    blank(a * cols, (a + n) * cols);
    markRows(a, b);
  }

  function lineFeed() {
    if (s.y === bottom) scrollUp(top, bottom, 1);
    else if (s.y < rows - 1) s.y++;
  }

  function reverseLineFeed() {
    if (s.y === top) scrollDown(top, bottom, 1);
    else if (s.y > 0) s.y--;
  }

  function moveTo(x, y) {
    s.x = Math.max(0, Math.min(cols - 1, x));
    s.y = Math.max(0, Math.min(rows - 1, y));
    wrap = false;
  }

  function put(c) {
    if (wrap) {
      s.x = 0;
      lineFeed();
      wrap = false;
    }
    const i = s.y * cols + s.x;
    s.ch[i] = c;
    s.at[i] = attr();
    s.dirty[s.y] = 1;
    if (s.x === cols - 1) wrap = true;
    else s.x++;
  }

  function clearAll() {
    blank(0, size);
    s.dirty.fill(1);
  }

  function reset() {
    fg = 7; bg = 0; bold = false; blink = false; reverse = false;
    top = 0; bottom = rows - 1;
    s.cursor = true;
    clearAll();
    moveTo(0, 0);
  }

  // Up and down stop at the region's edge when the cursor is inside it.
  function up(n) {
    const limit = s.y >= top ? top : 0;
    moveTo(s.x, Math.max(limit, s.y - n));
  }
  function down(n) {
    const limit = s.y <= bottom ? bottom : rows - 1;
    moveTo(s.x, Math.min(limit, s.y + n));
  }

  function sgr(params) {
    const p = params.length ? params.map((v) => (v === null || v < 0 ? 0 : v)) : [0];
    for (let i = 0; i < p.length; i++) {
      const v = p[i];
      if (v === 0) { fg = 7; bg = 0; bold = false; blink = false; reverse = false; }
      else if (v === 1) bold = true;
      else if (v === 2 || v === 22) bold = false;
      else if (v === 5 || v === 6) blink = true;
      else if (v === 25) blink = false;
      else if (v === 7) reverse = true;
      else if (v === 27) reverse = false;
      else if (v >= 30 && v <= 37) fg = v - 30;
      else if (v === 39) fg = 7;
      else if (v >= 40 && v <= 47) bg = v - 40;
      else if (v === 49) bg = 0;
      else if (v >= 90 && v <= 97) { fg = v - 90; bold = true; }
      else if (v >= 100 && v <= 107) { bg = v - 100; blink = true; }
      else if ((v === 38 || v === 48) && p[i + 1] === 5) {
        const c = p[i + 2];
        if (c !== undefined && c >= 0 && c <= 15) {
          if (v === 38) { fg = c % 8; bold = c > 7; }
          else { bg = c % 8; blink = c > 7; }
        }
        i += 2;
      } else if ((v === 38 || v === 48) && p[i + 1] === 2) {
        i += 4;
      }
    }
  }

  function run(text, final) {
    const lead = text.charAt(0);
    if (lead === "?" || lead === "<" || lead === "=" || lead === ">") {
      if (text === "?25" && (final === "h" || final === "l")) {
        s.cursor = final === "h";
        s.dirty[s.y] = 1;
      }
      return;
    }
    const params = text === "" ? [] : text.split(";").map((t) => (/^[0-9]+$/.test(t) ? parseInt(t, 10) : null));
    const first = params.length ? params[0] : null;
    const n = first !== null && first > 0 ? first : 1;
    const second = params.length > 1 && params[1] !== null && params[1] > 0 ? params[1] : 1;
    const rowStart = s.y * cols;
    switch (final) {
      case "A": up(n); break;
      case "B": down(n); break;
      case "C": moveTo(s.x + n, s.y); break;
      case "D": moveTo(s.x - n, s.y); break;
      case "E": s.x = 0; down(n); break;
      case "F": s.x = 0; up(n); break;
      case "G": moveTo(n - 1, s.y); break;
      case "d": moveTo(s.x, n - 1); break;
      case "H": case "f": moveTo(second - 1, n - 1); break;
      case "J":
        if (first === 2) { clearAll(); moveTo(0, 0); }
        else if (first === 1) { blank(0, rowStart + s.x + 1); markRows(0, s.y); }
        else { blank(rowStart + s.x, size); markRows(s.y, rows - 1); }
        break;
      case "K":
        if (first === 2) blank(rowStart, rowStart + cols);
        else if (first === 1) blank(rowStart, rowStart + s.x + 1);
        else blank(rowStart + s.x, rowStart + cols);
        s.dirty[s.y] = 1;
        break;
      case "L":
        if (s.y >= top && s.y <= bottom) { scrollDown(s.y, bottom, n); s.x = 0; wrap = false; }
        break;
      case "M":
        if (s.y >= top && s.y <= bottom) { scrollUp(s.y, bottom, n); s.x = 0; wrap = false; }
        break;
      case "P": {
        const e = Math.min(n, cols - s.x);
        const at = rowStart + s.x, end = rowStart + cols;
        s.ch.copyWithin(at, at + e, end);
        s.at.copyWithin(at, at + e, end);
        blank(end - e, end);
        s.dirty[s.y] = 1; wrap = false;
        break;
      }
      case "@": {
        const e = Math.min(n, cols - s.x);
        const at = rowStart + s.x, end = rowStart + cols;
        s.ch.copyWithin(at + e, at, end - e);
        s.at.copyWithin(at + e, at, end - e);
        blank(at, at + e);
        s.dirty[s.y] = 1; wrap = false;
        break;
      }
      case "X": {
        const e = Math.min(n, cols - s.x);
        blank(rowStart + s.x, rowStart + s.x + e);
        s.dirty[s.y] = 1; wrap = false;
        break;
      }
      case "S": scrollUp(top, bottom, n); break;
      case "T": scrollDown(top, bottom, n); break;
      case "m": sgr(params); break;
      case "n":
        if (first === 6) reply("\x1b[" + (s.y + 1) + ";" + (s.x + 1) + "R");
        else if (first === 5) reply("\x1b[0n");
        break;
      case "r": {
        const t = n - 1;
        const want = params.length > 1 && params[1] !== null && params[1] > 0 ? params[1] : rows;
        const b = Math.min(want, rows) - 1;
        if (t < b) { top = t; bottom = b; } else { top = 0; bottom = rows - 1; }
        moveTo(0, 0);
        break;
      }
      case "s": savedX = s.x; savedY = s.y; break;
      case "u": moveTo(savedX, savedY); break;
      default: break;
    }
  }

  function feed(bytes) {
    const ox = s.x, oy = s.y;
    for (let k = 0; k < bytes.length; k++) {
      const b = bytes[k];
      if (state === TEXT) {
        switch (b) {
          case 0: case 7: break;
          case 8: if (s.x > 0) s.x--; wrap = false; break;
          case 9: s.x = Math.min(cols - 1, (Math.floor(s.x / 8) + 1) * 8); break;
          case 10: lineFeed(); wrap = false; break;
          case 12: clearAll(); moveTo(0, 0); break;
          case 13: s.x = 0; wrap = false; break;
          case 27: state = ESC; break;
          default: put(b); break;
        }
      } else if (state === ESC) {
        state = TEXT;
        switch (b) {
          case 0x5b: state = CSI; seq = ""; break;            // [
          case 0x37: savedX = s.x; savedY = s.y; break;       // 7
          case 0x38: moveTo(savedX, savedY); break;           // 8
          case 0x44: lineFeed(); wrap = false; break;         // D
          case 0x45: s.x = 0; lineFeed(); wrap = false; break; // E
          case 0x4d: reverseLineFeed(); wrap = false; break;  // M
          case 0x63: reset(); break;                          // c
          case 27: state = ESC; break;
          default: break;
        }
      } else {
        if (b >= 0x40 && b <= 0x7e) {
          state = TEXT;
          run(seq, String.fromCharCode(b));
        } else if (b >= 0x20 && b <= 0x3f) {
          if (seq.length < 64) seq += String.fromCharCode(b);
          else state = TEXT;
        } else if (b === 27) {
          state = ESC;
        } else {
          state = TEXT;
        }
      }
    }
    if (s.x !== ox || s.y !== oy) {
      if (oy < rows) s.dirty[oy] = 1;
      s.dirty[s.y] = 1;
    }
  }

  return s;
}

if (typeof module !== "undefined" && module.exports) module.exports = { makeScreen };
