import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { inflateSync } from "node:zlib";

const imagesDir = new URL("../../images/", import.meta.url);

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Decodes an 8-bit RGBA, non-interlaced PNG; any other kind fails the test.
function readRgbaPng(name) {
  const bytes = readFileSync(new URL(name, imagesDir));
  assert.deepEqual([...bytes.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], `${name}: PNG signature`);
  let offset = 8;
  let header;
  const data = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const kind = bytes.toString("latin1", offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (kind === "IHDR") header = body;
    if (kind === "IDAT") data.push(body);
    offset += 12 + length;
  }
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  assert.deepEqual([header[8], header[9], header[12]], [8, 6, 0], `${name}: 8-bit RGBA, not interlaced`);

  const raw = inflateSync(Buffer.concat(data));
  const stride = width * 4;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i += 1) {
      const value = raw[y * (stride + 1) + 1 + i];
      const left = i >= 4 ? pixels[y * stride + i - 4] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const upLeft = y > 0 && i >= 4 ? pixels[(y - 1) * stride + i - 4] : 0;
      const predictor = [0, left, up, (left + up) >> 1, paeth(left, up, upLeft)][filter];
      pixels[y * stride + i] = (value + predictor) & 0xff;
    }
  }
  return { width, height, pixels };
}

function alphas({ pixels }) {
  return pixels.filter((_, i) => i % 4 === 3);
}

test("logo is a fully opaque 256 by 256 RGBA picture", () => {
  const logo = readRgbaPng("logo.png");
  assert.deepEqual([logo.width, logo.height], [256, 256]);
  assert.ok(alphas(logo).every((a) => a === 255));
});

test("page icon is a 32 by 32 grey-scale picture on a light ground with eight clear pixels", () => {
  const favicon = readRgbaPng("favicon.png");
  assert.deepEqual([favicon.width, favicon.height], [32, 32]);
  assert.equal(alphas(favicon).filter((a) => a === 0).length, 8);
  for (let i = 0; i < favicon.pixels.length; i += 4) {
    const [r, g, b] = favicon.pixels.subarray(i, i + 3);
    assert.ok(r === g && g === b, `pixel ${i / 4} is not grey`);
  }
  const centreOfTopEdge = favicon.pixels.subarray(16 * 4, 16 * 4 + 4);
  assert.ok(centreOfTopEdge[0] >= 0xe0 && centreOfTopEdge[3] === 255, "light, opaque ground");
});
