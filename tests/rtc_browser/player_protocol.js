// What the test players share: the agent's player framing, just enough
// protobuf to write and read its messages by hand, and reading a shown
// picture's frame stamp and bar colours from a canvas, and the wall clock
// at a time of the page's timeline.

// --- the player framing: "QUAV", version, length, link side 3, major, minor.
function frame(major, minor, body) {
  const out = new Uint8Array(14 + body.length);
  const view = new DataView(out.buffer);
  out.set([0x51, 0x55, 0x41, 0x56], 0);
  view.setUint16(4, 0, true);
  view.setUint32(6, out.length, true);
  out[10] = 3;
  out[11] = major;
  view.setUint16(12, minor, true);
  out.set(body, 14);
  return out;
}
function header(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {major: bytes[11], minor: view.getUint16(12, true), body: bytes.subarray(14)};
}

// --- just enough protobuf.
function varint(value) {
  const out = [];
  while (value > 127) { out.push((value & 127) | 128); value = Math.floor(value / 128); }
  out.push(value);
  return out;
}
function field(number, value) {  // a number, or bytes / a string (length-delimited)
  if (typeof value === "number") return [...varint(number * 8), ...varint(value)];
  const bytes = typeof value === "string" ? new TextEncoder().encode(value) : value;
  return [...varint(number * 8 + 2), ...varint(bytes.length), ...bytes];
}
function fields(bytes) {  // field number -> last value (number or bytes)
  const found = {};
  let at = 0;
  const read = () => { let v = 0, scale = 1, b; do { b = bytes[at++]; v += (b & 127) * scale; scale *= 128; } while (b & 128); return v; };
  while (at < bytes.length) {
    const key = read();
    const wire = key & 7;
    if (wire === 0) found[key >> 3] = read();
    else if (wire === 2) { const n = read(); found[key >> 3] = bytes.subarray(at, at + n); at += n; }
    else if (wire === 1) at += 8;
    else if (wire === 5) at += 4;
    else break;
  }
  return found;
}

// --- what the picture shows: the 32-bit stamp in the top row of blocks and
// the four bars below.
function look(video, context) {
  const w = video.videoWidth, h = video.videoHeight;
  if (!w || !h) return null;
  // The first frame callback can come before the element holds a picture to
  // draw: the canvas then stays transparent, every block reads as 0, and
  // stamp 0 is the game's first frame, drawn seconds before.
  if (video.readyState < video.HAVE_CURRENT_DATA) return null;
  if (context.canvas.width !== w) { context.canvas.width = w; context.canvas.height = h; }
  context.drawImage(video, 0, 0, w, h);
  const block = Math.min(Math.max(Math.floor(w / 32), 1), 16);
  const row = context.getImageData(0, Math.floor(block / 2), 32 * block, 1).data;
  if (row[3] === 0) return null;  // nothing was drawn
  let stamp = 0;
  for (let bit = 0; bit < 32; ++bit) {
    const x = bit * block + Math.floor(block / 2);
    const luma = (row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2]) / 3;
    stamp = stamp * 2 + (luma > 128 ? 1 : 0);
  }
  const bars = [];
  for (let bar = 0; bar < 4; ++bar) {
    const px = context.getImageData(Math.floor((2 * bar + 1) * w / 8), Math.floor(h * 2 / 3), 1, 1).data;
    bars.push([px[0], px[1], px[2]]);
  }
  return {stamp, bars};
}

// --- the wall clock at a time of the page's performance timeline (a frame
// callback's time): the game writes its drawing times on the wall clock,
// which a busy host slews against the timeline (by up to half a
// millisecond a second), so the page's time origin plus the timeline's
// time drifts from it by as much over a run.
function wallClockAt(performanceTime) {
  return Date.now() - (performance.now() - performanceTime);
}
