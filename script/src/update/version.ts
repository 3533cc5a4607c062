// Release versions: exactly four parts separated by ".", each a non-negative integer under the
// script's numeric conversion (an empty part counts as 0). Versions compare part by part from
// the left, the first differing part deciding.

export function parseVersion(text: unknown): number[] | null {
  if (typeof text !== "string") {
    return null;
  }
  const parts = text.split(".");
  if (parts.length !== 4) {
    return null;
  }
  const numbers = parts.map((part) => Number(part));
  if (!numbers.every((value) => Number.isInteger(value) && value >= 0)) {
    return null;
  }
  return numbers;
}

export function isVersion(text: unknown): text is string {
  return parseVersion(text) !== null;
}

// Negative, zero or positive as `a` is older than, equal to or newer than `b`; both must be
// versions.
export function compareVersions(a: string, b: string): number {
  const left = parseVersion(a)!;
  const right = parseVersion(b)!;
  for (let i = 0; i < 4; i++) {
    if (left[i] !== right[i]) {
      return left[i] < right[i] ? -1 : 1;
    }
  }
  return 0;
}
