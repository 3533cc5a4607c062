// The globals the runtime prelude gives the script, and nothing more: the engine itself has no
// timers, console or performance clock. Timers run on the prelude's virtual clock.
declare function setTimeout(callback: () => void, delay?: number): number;
declare function clearTimeout(id: number | undefined): void;
declare function setImmediate(callback: () => void): number;
declare function clearImmediate(id: number | undefined): void;
declare function queueMicrotask(callback: () => void): void;
declare const performance: { now(): number };
// Only these three: any other console member throws.
declare const console: {
  log(...parts: unknown[]): void;
  warn(...parts: unknown[]): void;
  error(...parts: unknown[]): void;
};
