// The web terminal page: draws the screen model on the canvas in the VGA
// font, carries keys, composition and pasted text to the BBS as CP437
// bytes, and keeps the one WebSocket of the call.
(function () {
  const KS = window.KS;
  const PALETTE = ["#000000", "#aa0000", "#00aa00", "#aa5500", "#0000aa", "#aa00aa", "#00aaaa", "#aaaaaa",
                   "#555555", "#ff5555", "#55ff55", "#ffff55", "#5555ff", "#ff55ff", "#55ffff", "#ffffff"];
  // Text goes in messages of at most this many bytes, so a big paste
  // arrives instead of passing the server's message limit.
  const PIECE = 4096;
  const canvas = document.getElementById("term");
  const keys = document.getElementById("keys");
  const stage = document.getElementById("stage");
  const statusEl = document.getElementById("status");
  const button = document.getElementById("connect");
  const ctrlButton = document.getElementById("ctrl");
  const ctx = canvas.getContext("2d");

  let socket = null;
  let ctrlLatch = false;
  let composing = false;
  let composed = "";
  let skipInput = false;
  let blinkOn = true;
  let drawWaiting = false;

  const screen = makeScreen(KS.cols, KS.rows, send);
  canvas.width = KS.cols * 16;
  canvas.height = KS.rows * 32;
  const font = new Uint8Array(4096);
  for (let i = 0; i < 4096; i++) font[i] = parseInt(KS.font.substr(i * 2, 2), 16);
  const sheets = [];

  // All 256 glyphs in one colour, 16 to a row, each font pixel 2 x 2.
  function sheet(colour) {
    if (sheets[colour]) return sheets[colour];
    const c = document.createElement("canvas");
    c.width = 16 * 16;
    c.height = 16 * 32;
    const g = c.getContext("2d");
    const img = g.createImageData(c.width, c.height);
    const hex = PALETTE[colour];
    const r = parseInt(hex.substr(1, 2), 16), gr = parseInt(hex.substr(3, 2), 16), bl = parseInt(hex.substr(5, 2), 16);
    for (let glyph = 0; glyph < 256; glyph++) {
      const ox = (glyph % 16) * 16, oy = Math.floor(glyph / 16) * 32;
      for (let row = 0; row < 16; row++) {
        const bits = font[glyph * 16 + row];
        for (let col = 0; col < 8; col++) {
          if (!(bits & (0x80 >> col))) continue;
          for (let dy = 0; dy < 2; dy++)
            for (let dx = 0; dx < 2; dx++) {
              const p = ((oy + row * 2 + dy) * c.width + ox + col * 2 + dx) * 4;
              img.data[p] = r; img.data[p + 1] = gr; img.data[p + 2] = bl; img.data[p + 3] = 255;
            }
        }
      }
    }
    g.putImageData(img, 0, 0);
    sheets[colour] = c;
    return c;
  }

  function draw() {
    drawWaiting = false;
    const cols = screen.cols;
    for (let y = 0; y < screen.rows; y++) {
      if (!screen.dirty[y]) continue;
      screen.dirty[y] = 0;
      for (let x = 0; x < cols; x++) {
        const i = y * cols + x;
        const a = screen.at[i], c = screen.ch[i];
        ctx.fillStyle = PALETTE[a >> 4];
        ctx.fillRect(x * 16, y * 32, 16, 32);
        if (c !== 0 && c !== 32 && c !== 255)
          ctx.drawImage(sheet(a & 15), (c % 16) * 16, Math.floor(c / 16) * 32, 16, 32, x * 16, y * 32, 16, 32);
      }
      if (y === screen.y && screen.cursor && blinkOn) {
        const fg = screen.at[y * cols + screen.x] & 15;
        ctx.fillStyle = PALETTE[fg === 0 ? 7 : fg];
        ctx.fillRect(screen.x * 16, y * 32 + 13 * 2, 16, 4);
      }
    }
  }

  function requestDraw() {
    if (drawWaiting) return;
    drawWaiting = true;
    requestAnimationFrame(draw);
  }

  function fit() {
    const vv = window.visualViewport;
    if (vv) document.body.style.height = vv.height + "px";
    const w = KS.cols * 8, h = KS.rows * 16;
    let k = Math.min(stage.clientWidth / w, stage.clientHeight / h);
    if (!(k > 0)) k = 1;
    if (k > 1) k = Math.floor(k * 2) / 2;
    canvas.style.width = Math.floor(w * k) + "px";
    canvas.style.height = Math.floor(h * k) + "px";
    window.scrollTo(0, 0);
  }

  function setStatus(text, cls) {
    statusEl.textContent = text;
    statusEl.className = cls;
  }

  // Each character one byte (its code mod 256), in pieces of at most PIECE.
  function send(text) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    for (let at = 0; at < text.length; at += PIECE) {
      const part = text.substr(at, PIECE);
      const bytes = new Uint8Array(part.length);
      for (let i = 0; i < part.length; i++) bytes[i] = part.charCodeAt(i) & 255;
      socket.send(bytes);
    }
  }

  // Typed text as CP437: line ends as CR, the upper half through `high`.
  function sendText(text) {
    text = text.replace(/\r\n|\r|\n/g, "\r");
    let out = "";
    for (const c of text) {
      const code = c.codePointAt(0);
      if (code < 128) { out += c; continue; }
      const at = KS.high.indexOf(c);
      out += at >= 0 && c.length === 1 ? String.fromCharCode(128 + at) : "?";
    }
    send(out);
  }

  function controlCode(c) {
    if (c.length !== 1) return null;
    const code = c.toUpperCase().charCodeAt(0);
    return code >= 64 && code <= 95 ? String.fromCharCode(code - 64) : null;
  }

  // One typed character, through the Ctrl latch.
  function typed(text) {
    if (ctrlLatch && [...text].length === 1) {
      setLatch(false);
      const code = controlCode(text);
      if (code !== null) { send(code); return; }
    }
    sendText(text);
  }

  function setLatch(on) {
    ctrlLatch = on;
    ctrlButton.classList.toggle("on", on);
  }

  const ESC = "\x1b";
  const NAMED = {
    Enter: "\r", Backspace: "\b", Tab: "\t", Escape: ESC,
    ArrowUp: ESC + "[A", ArrowDown: ESC + "[B", ArrowRight: ESC + "[C", ArrowLeft: ESC + "[D",
    Home: ESC + "[H", End: ESC + "[K", PageUp: ESC + "[V", PageDown: ESC + "[U", Insert: ESC + "[@",
    Delete: ESC + "[3~",
    F1: ESC + "[11~", F2: ESC + "[12~", F3: ESC + "[13~", F4: ESC + "[14~", F5: ESC + "[15~",
    F6: ESC + "[17~", F7: ESC + "[18~", F8: ESC + "[19~", F9: ESC + "[20~", F10: ESC + "[21~",
  };
  const BAR = { esc: ESC, tab: "\t", left: ESC + "[D", up: ESC + "[A", down: ESC + "[B", right: ESC + "[C", enter: "\r" };

  function onKeyDown(e) {
    if (e.isComposing || e.keyCode === 229 || e.key === "Unidentified" || e.key === "Process" || e.key === "Dead") return;
    if (e.metaKey) return;
    let ctrl = e.ctrlKey, alt = e.altKey;
    if (ctrl && !alt) {
      if (e.shiftKey && e.key.length === 1) return;
      if (e.key === "ArrowLeft") { e.preventDefault(); send(ESC + "[1;5D"); return; }
      if (e.key === "ArrowRight") { e.preventDefault(); send(ESC + "[1;5C"); return; }
      const code = [...e.key].length === 1 ? controlCode(e.key) : null;
      if (code !== null) { e.preventDefault(); send(code); }
      return;
    }
    if (alt && !ctrl) return;
    if (e.shiftKey && e.key === "Insert") return;
    const seq = NAMED[e.key];
    if (seq !== undefined) { e.preventDefault(); send(seq); return; }
    if ([...e.key].length === 1) { e.preventDefault(); typed(e.key); return; }
  }

  // A composition change as the backspaces and letters from what was sent.
  function composeTo(text) {
    const before = [...composed], after = [...text];
    let same = 0;
    while (same < before.length && same < after.length && before[same] === after[same]) same++;
    let out = "\b".repeat(before.length - same);
    send(out);
    const rest = after.slice(same).join("");
    if (rest) sendText(rest);
    composed = text;
  }

  function onInput(e) {
    if (composing) return;
    if (skipInput) { skipInput = false; keys.value = ""; return; }
    const text = keys.value;
    keys.value = "";
    if (e.inputType === "deleteContentBackward") { send("\b"); return; }
    if (!text && (e.inputType === "insertLineBreak" || e.inputType === "insertParagraph")) { send("\r"); return; }
    if (text) {
      if ([...text].length === 1) typed(text);
      else sendText(text);
    }
  }

  function connect() {
    button.hidden = true;
    setStatus("Connecting...", "muted");
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/term/ws?cols=" +
                screen.cols + "&rows=" + screen.rows;
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (err) {
      setStatus("Could not connect.", "bad");
      button.hidden = false;
      return;
    }
    ws.binaryType = "arraybuffer";
    let opened = false;
    socket = ws;
    ws.onopen = function () {
      opened = true;
      setStatus("Connected", "ok");
      screen.feed([27, 99]);
      requestDraw();
      keys.focus();
    };
    ws.onmessage = function (m) {
      if (typeof m.data === "string") return;
      screen.feed(new Uint8Array(m.data));
      requestDraw();
    };
    ws.onclose = function () {
      if (socket !== ws) return;
      socket = null;
      setStatus(opened ? "Disconnected." : "Could not connect.", "bad");
      button.textContent = opened ? "Connect again" : "Try again";
      button.hidden = false;
    };
  }

  fit();
  requestDraw();
  setInterval(function () {
    blinkOn = !blinkOn;
    screen.dirty[screen.y] = 1;
    requestDraw();
  }, 500);
  window.addEventListener("resize", fit);
  if (window.visualViewport) {
    window.visualViewport.addEventListener("resize", fit);
    window.visualViewport.addEventListener("scroll", fit);
  }
  keys.addEventListener("keydown", onKeyDown);
  keys.addEventListener("compositionstart", function () { composing = true; composed = ""; });
  keys.addEventListener("compositionupdate", function (e) { composeTo(e.data || ""); });
  keys.addEventListener("compositionend", function (e) {
    composeTo(e.data || "");
    composing = false;
    composed = "";
    keys.value = "";
    skipInput = true;
    setTimeout(function () { skipInput = false; }, 0);
  });
  keys.addEventListener("input", onInput);
  // Pressing a key bar button never takes the focus from the input box.
  for (const kind of ["pointerdown", "mousedown"])
    document.getElementById("bar").addEventListener(kind, function (e) {
      if (e.target.closest("button")) e.preventDefault();
    });
  document.getElementById("bar").addEventListener("click", function (e) {
    const b = e.target.closest("button");
    if (!b) return;
    if (b === ctrlButton) setLatch(!ctrlLatch);
    else if (BAR[b.dataset.seq]) send(BAR[b.dataset.seq]);
  });
  document.getElementById("screen").addEventListener("click", function () { keys.focus(); });
  button.addEventListener("click", function () { connect(); keys.focus(); });
  // Leaving the page hangs up: a page kept in the browser's back-forward
  // cache would otherwise hold its node.
  window.addEventListener("pagehide", function () {
    if (socket) socket.close();
  });
  connect();
})();
