// Test entry bundled like the real script: mounts any element on a root of the render host and
// swaps it later, so that screens can be rendered and updated on their own; and gives the
// matchmaker client on the real bridge.
import { useState, type ReactNode } from "react";
import { renderRoot } from "../../src/host/root";

export * from "../../src/ui/components";
export { createElement } from "react";
export { resolveCapability, sendEvent } from "../../src/host/bridge";
export { bridgeHost } from "../../src/host/capabilities";
export { MatchmakerClient } from "../../src/matchmaker/client";

let swap: ((element: ReactNode) => void) | null = null;

function Holder({ initial }: { initial: ReactNode }) {
  const [element, setElement] = useState<ReactNode>(initial);
  swap = (next) => setElement(() => next);
  return <>{element}</>;
}

export function mount(element: ReactNode): { failed: boolean } {
  return renderRoot(<Holder initial={element} />);
}

export function update(element: ReactNode): void {
  swap!(element);
}
