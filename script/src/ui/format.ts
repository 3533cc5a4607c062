// How identifiers, sizes and dates read on screen.

const SHORT_LENGTH = 12;

// Long keys and ids show their first 12 characters and an ellipsis.
export function shorten(text: string): string {
  return text.length > SHORT_LENGTH ? text.slice(0, SHORT_LENGTH) + "\u2026" : text;
}

const KB = 1024;
const MB = 1048576;
const GB = 1073741824;

// toFixed picks the nearer of the two one-decimal values of the exact binary number, and the
// larger one on a tie: half up, as the sizes are shown.
export function formatSize(bytes: number): string {
  if (bytes < KB) {
    return `${bytes} B`;
  }
  if (bytes < MB) {
    return `${(bytes / KB).toFixed(1)} KB`;
  }
  if (bytes < GB) {
    return `${(bytes / MB).toFixed(1)} MB`;
  }
  return `${(bytes / GB).toFixed(1)} GB`;
}

// The largest instant a date can hold, in seconds since 1970.
const MAX_SECONDS = 8.64e12;

// Seconds since 1970 as "YYYY-MM-DD HH:MM" in UTC; years past 9999 keep the six-digit signed
// year of the ISO form and are cut at the same length.
export function formatDate(seconds: number): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0 || seconds > MAX_SECONDS) {
    return "unknown";
  }
  return new Date(seconds * 1000).toISOString().replace("T", " ").slice(0, 16);
}

export function fileStatus(available: boolean): string {
  return available ? "Ready" : "Syncing";
}
