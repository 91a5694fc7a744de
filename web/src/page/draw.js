// The drawing board: the strokes and the pen, painting them on the board,
// on a history entry's thumbnail and into the PNG that is sent.
//
// setupBoard wires the board once; its two callbacks are the board's only
// ties to the rest of the page: afterDraw (the strokes may have changed: the
// Send button follows) and shown (whether the board is on screen).
import { $ } from "./base.js";

export const board = {
  strokes: [],
  strokesDirty: false, // strokes not yet sent
  drawing: null, // the stroke under the finger
  pen: { color: "#000000", size: 4 },
};

let afterDraw = () => {};

export function strokeBox(strokes) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const s of strokes) {
    for (const [x, y] of s.points) {
      x0 = Math.min(x0, x - s.size);
      y0 = Math.min(y0, y - s.size);
      x1 = Math.max(x1, x + s.size);
      y1 = Math.max(y1, y + s.size);
    }
  }
  return { x0: x0 - 4, y0: y0 - 4, x1: x1 + 4, y1: y1 + 4 };
}

function paint(ctx, strokes, dx, dy) {
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  for (const s of strokes) {
    ctx.strokeStyle = s.color;
    ctx.fillStyle = s.color;
    ctx.lineWidth = s.size;
    const pts = s.points;
    if (pts.length === 1) {
      ctx.beginPath();
      ctx.arc(pts[0][0] - dx, pts[0][1] - dy, s.size / 2, 0, Math.PI * 2);
      ctx.fill();
      continue;
    }
    ctx.beginPath();
    ctx.moveTo(pts[0][0] - dx, pts[0][1] - dy);
    for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0] - dx, pts[i][1] - dy);
    ctx.stroke();
  }
}

export function renderPng(strokes) {
  if (!strokes.length) return Promise.resolve(null);
  const b = strokeBox(strokes);
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.ceil(b.x1 - b.x0));
  canvas.height = Math.max(1, Math.ceil(b.y1 - b.y0));
  paint(canvas.getContext("2d"), strokes, b.x0, b.y0);
  return new Promise((resolve) => {
    canvas.toBlob((blob) => {
      if (!blob) return resolve(null);
      blob.arrayBuffer().then((buf) => resolve(new Uint8Array(buf)), () => resolve(null));
    }, "image/png");
  });
}

// A small picture of a drawing for its history entry.
export function thumbnail(strokes) {
  const canvas = document.createElement("canvas");
  canvas.className = "thumb";
  const dpr = self.devicePixelRatio || 1;
  const w = 96, h = 64;
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(h * dpr);
  const b = strokeBox(strokes);
  const scale = Math.min(w / Math.max(1, b.x1 - b.x0), h / Math.max(1, b.y1 - b.y0), 1);
  const ctx = canvas.getContext("2d");
  if (!ctx) return canvas;
  const ox = (w - (b.x1 - b.x0) * scale) / 2, oy = (h - (b.y1 - b.y0) * scale) / 2;
  ctx.setTransform(dpr * scale, 0, 0, dpr * scale, dpr * ox, dpr * oy);
  paint(ctx, strokes, b.x0, b.y0);
  return canvas;
}

export function drawBoard() {
  const el = $("board");
  const rect = el.getBoundingClientRect();
  const dpr = self.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(rect.width * dpr));
  const h = Math.max(1, Math.round(rect.height * dpr));
  if (el.width !== w || el.height !== h) {
    el.width = w;
    el.height = h;
  }
  const ctx = el.getContext("2d");
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  paint(ctx, board.strokes, 0, 0);
  afterDraw();
}

function boardPoint(ev) {
  const r = $("board").getBoundingClientRect();
  return [Math.round((ev.clientX - r.left) * 10) / 10, Math.round((ev.clientY - r.top) * 10) / 10];
}

export function setupBoard(ties) {
  afterDraw = ties.afterDraw;
  const el = $("board");
  el.addEventListener("pointerdown", (ev) => {
    if (!ev.isPrimary || (ev.pointerType === "mouse" && ev.button !== 0)) return;
    ev.preventDefault();
    el.setPointerCapture(ev.pointerId);
    board.drawing = { color: board.pen.color, size: board.pen.size, points: [boardPoint(ev)] };
    board.strokes.push(board.drawing);
    board.strokesDirty = true;
    drawBoard();
  });
  el.addEventListener("pointermove", (ev) => {
    if (!board.drawing || !ev.isPrimary) return;
    board.drawing.points.push(boardPoint(ev));
    drawBoard();
  });
  const end = () => {
    board.drawing = null;
  };
  el.addEventListener("pointerup", end);
  el.addEventListener("pointercancel", end);
  $("undoStroke").onclick = () => {
    board.strokes.pop();
    board.strokesDirty = board.strokes.length > 0;
    drawBoard();
  };
  $("clearBoard").onclick = () => {
    board.strokes = [];
    board.strokesDirty = false;
    drawBoard();
  };
  for (const b of document.querySelectorAll(".swatch")) {
    b.onclick = () => {
      board.pen.color = b.dataset.color;
      drawPen();
    };
  }
  for (const b of document.querySelectorAll(".sizes button")) {
    b.onclick = () => {
      board.pen.size = Number(b.dataset.size);
      drawPen();
    };
  }
  drawPen();
  if (self.ResizeObserver) new ResizeObserver(() => ties.shown() && drawBoard()).observe(el);
}

function drawPen() {
  for (const b of document.querySelectorAll(".swatch")) b.setAttribute("aria-pressed", String(b.dataset.color === board.pen.color));
  for (const b of document.querySelectorAll(".sizes button")) b.setAttribute("aria-pressed", String(Number(b.dataset.size) === board.pen.size));
}
