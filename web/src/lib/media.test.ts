import { readFileSync, statSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { iconUrl, logoUrl, sounds } from "./media";

const media = resolve(import.meta.dirname, "../media");

// The MPEG audio frame header after the ID3v2 tag: version, layer, rate, mode.
function firstFrame(bytes: Buffer): { version: number; layer: number; rate: number; stereo: boolean } {
  expect(bytes.subarray(0, 3).toString("latin1")).toBe("ID3");
  expect(bytes[3]).toBe(4); // ID3v2.4
  const size = (bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9];
  const at = 10 + size;
  expect(bytes[at]).toBe(0xff);
  expect(bytes[at + 1] & 0xe0).toBe(0xe0);
  const version = (bytes[at + 1] >> 3) & 3; // 3: MPEG-1
  const layer = (bytes[at + 1] >> 1) & 3; // 1: Layer III
  const rates = [44100, 48000, 32000];
  return { version, layer, rate: rates[(bytes[at + 2] >> 2) & 3], stereo: bytes[at + 3] >> 6 !== 3 };
}

describe("media files", () => {
  it.each(Object.keys(sounds))("%s is MPEG-1 Layer III, 48 kHz stereo, with an ID3v2.4 tag", (name) => {
    const frame = firstFrame(readFileSync(resolve(media, `${name}.mp3`)));
    expect(frame).toEqual({ version: 3, layer: 1, rate: 48000, stereo: true });
  });

  it("has the logo as SVG and the icon as a 256 px RGBA PNG", () => {
    expect(readFileSync(resolve(media, "omvi-logo.svg"), "utf8")).toMatch(/^<svg [^>]*viewBox="0 0 32 32"/);
    const png = readFileSync(resolve(media, "128x128@2x.png"));
    expect(png.subarray(1, 4).toString("latin1")).toBe("PNG");
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[25]]).toEqual([256, 256, 6]);
    expect(statSync(resolve(media, "128x128@2x.png")).size).toBeGreaterThan(1000);
  });

  it("exports a path for every file", () => {
    for (const url of [logoUrl, iconUrl, ...Object.values(sounds)]) expect(typeof url).toBe("string");
    expect(logoUrl).toContain("omvi-logo");
  });
});
