// The script's side of the host bridge: capability calls out, asynchronous answers and user
// events in.
import { flushTasks, hostCapability, hostStartCapability } from "./globals";
import { dispatchEvent } from "./render";

// Resolve functions of the promises waiting for asynchronous capability answers, by id.
export const pendingCapabilities = new Map<number, (answer: unknown) => void>();

// Capability answers are JSON text; the empty text also means no value. Text that is not JSON
// throws.
export function parseAnswer(text: unknown): unknown {
  if (text === "") {
    return null;
  }
  return JSON.parse(String(text));
}

function payloadText(payload: unknown): string {
  return JSON.stringify(payload === undefined ? null : payload);
}

export function capability(name: string, payload?: unknown): unknown {
  const call = hostCapability();
  if (!call) {
    return null;
  }
  return parseAnswer(call(name, payloadText(payload)));
}

export function startCapability(name: string, payload?: unknown): Promise<unknown> {
  const start = hostStartCapability();
  if (!start) {
    return Promise.resolve(null);
  }
  const id = start(name, payloadText(payload)) as number;
  return new Promise((resolve) => {
    pendingCapabilities.set(id, resolve);
  });
}

// An answer for an id this realm is not waiting for (for example one started by an earlier
// realm) is ignored.
export function resolveCapability(id: number, payload: string): void {
  const resolve = pendingCapabilities.get(id);
  if (!resolve) {
    return;
  }
  pendingCapabilities.delete(id);
  resolve(parseAnswer(payload));
  flushTasks();
}

export function sendEvent(id: number, event: string): void {
  dispatchEvent(id, event);
  flushTasks();
}
