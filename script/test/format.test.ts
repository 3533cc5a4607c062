import assert from "node:assert/strict";
import { test } from "node:test";
import { fileStatus, formatDate, formatSize, shorten } from "../src/ui/format";

test("shortening keeps 12 characters and adds an ellipsis", () => {
  const cases: Array<[string, string]> = [
    ["", ""],
    ["abcdefghijkl", "abcdefghijkl"],
    ["abcdefghijklm", "abcdefghijkl\u2026"],
    ["A".repeat(43), "A".repeat(12) + "\u2026"],
    // Counted in UTF-16 code units: six emoji are twelve units and stay whole.
    ["\u{1F600}".repeat(6), "\u{1F600}".repeat(6)],
  ];
  for (const [input, shown] of cases) {
    assert.equal(shorten(input), shown, JSON.stringify(input));
  }
});

test("sizes read in B, KB, MB and GB with one decimal rounded half up", () => {
  const cases: Array<[number, string]> = [
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1075, "1.0 KB"], // 1.0498...: below the half
    [1076, "1.1 KB"], // 1.0507...
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
    [1073741823, "1024.0 MB"],
    [1073741824, "1.0 GB"],
    [5 * 1073741824 + 536870912, "5.5 GB"],
    [1099511627776, "1024.0 GB"],
  ];
  for (const [bytes, shown] of cases) {
    assert.equal(formatSize(bytes), shown, String(bytes));
  }
});

test("one decimal rounds a tie of the exact binary value up", () => {
  // 0.25 KB steps are exact in binary: 1.25 and 2.75 are true ties and go up.
  assert.equal(formatSize(1280), "1.3 KB");
  assert.equal(formatSize(2816), "2.8 KB");
  assert.equal(formatSize(2.25 * 1048576), "2.3 MB");
});

test("dates read as UTC minutes, and anything outside the date range is unknown", () => {
  const cases: Array<[number, string]> = [
    [1, "1970-01-01 00:00"],
    [59, "1970-01-01 00:00"],
    [60, "1970-01-01 00:01"],
    [1700000000, "2023-11-14 22:13"],
    [1700000000.9, "2023-11-14 22:13"],
    [253402300799, "9999-12-31 23:59"],
    [253402300800, "+010000-01-01 00"],
    [8.64e12, "+275760-09-13 00"],
    [0, "unknown"],
    [-1, "unknown"],
    [NaN, "unknown"],
    [Infinity, "unknown"],
    [8.64e12 + 1, "unknown"],
  ];
  for (const [seconds, shown] of cases) {
    assert.equal(formatDate(seconds), shown, String(seconds));
  }
});

test("a file is Ready when available, else Syncing", () => {
  assert.equal(fileStatus(true), "Ready");
  assert.equal(fileStatus(false), "Syncing");
});
