// A capability host answering from a table and recording every call, for testing flows
// without the bridge.
import type { CapabilityHost } from "../../src/host/capabilities";

export type Answer = unknown | ((payload: any) => unknown);

export class FakeHost implements CapabilityHost {
  calls: Array<{ name: string; payload: unknown }> = [];

  constructor(public answers: Record<string, Answer> = {}) {}

  private answer(name: string, payload: unknown): unknown {
    this.calls.push({ name, payload });
    const answer = this.answers[name];
    if (answer instanceof Error) {
      throw answer;
    }
    return typeof answer === "function" ? (answer as (payload: unknown) => unknown)(payload) : (answer ?? null);
  }

  capability(name: string, payload?: unknown): unknown {
    return this.answer(name, payload);
  }

  startCapability(name: string, payload?: unknown): Promise<unknown> {
    return Promise.resolve().then(() => this.answer(name, payload));
  }

  named(name: string): Array<any> {
    return this.calls.filter((call) => call.name === name).map((call) => call.payload);
  }
}
