// The script's side of the host bridge: capability calls out, asynchronous answers and user
// events in.
import { flushTasks, hostCapability, hostStartCapability } from "./globals";
import { dispatchEvent } from "./render";

// The promises waiting for asynchronous capability answers, by id.
export const pendingCapabilities = new Map<number, { resolve: (answer: unknown) => void; reject: (error: unknown) => void }>();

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
  return new Promise((resolve, reject) => {
    pendingCapabilities.set(id, { resolve, reject });
  });
}

// An answer for an id this realm is not waiting for (for example one started by an earlier
// realm) is ignored.
// An answer that is not JSON rejects its request (callers read that as no answer), so that no
// caller waits for ever.
export function resolveCapability(id: number, payload: string): void {
  const pending = pendingCapabilities.get(id);
  if (!pending) {
    return;
  }
  pendingCapabilities.delete(id);
  let answer: unknown;
  try {
    answer = parseAnswer(payload);
  } catch (error) {
    console.error("capability answer " + id + " is not JSON");
    pending.reject(error);
    flushTasks();
    return;
  }
  pending.resolve(answer);
  flushTasks();
}

export function sendEvent(id: number, event: string): void {
  dispatchEvent(id, event);
  flushTasks();
}
