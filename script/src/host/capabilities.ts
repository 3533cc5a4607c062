// The way flows reach the shell's capabilities. The bridge is the real one; tests hand in
// their own.
import { capability, startCapability } from "./bridge";

export interface CapabilityHost {
  // A synchronous capability: the decoded answer at once. Throws on an answer that is not
  // JSON.
  capability(name: string, payload?: unknown): unknown;
  // An asynchronous capability: a promise of the decoded answer.
  startCapability(name: string, payload?: unknown): Promise<unknown>;
}

export const bridgeHost: CapabilityHost = { capability, startCapability };

// A synchronous capability whose undecodable answer counts as no answer, so that callers
// never see an exception.
export function askSync(host: CapabilityHost, name: string, payload?: unknown): unknown {
  try {
    return host.capability(name, payload);
  } catch {
    return null;
  }
}

// An asynchronous capability whose failure to start counts as no answer.
export async function askAsync(host: CapabilityHost, name: string, payload?: unknown): Promise<unknown> {
  try {
    return await host.startCapability(name, payload);
  } catch {
    return null;
  }
}
