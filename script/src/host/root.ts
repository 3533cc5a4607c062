// Mounts an element tree on a fresh root container with the reconciler in mutation mode.
import type { ReactNode } from "react";
import Reconciler from "react-reconciler";
import { flushTasks } from "./globals";
import { createNode, hostConfig } from "./render";

// A concurrent root; the scheduler runs on the prelude's virtual timers, so it never
// time-slices and the first render completes within the flush below.
const CONCURRENT_ROOT = 1;

export function renderRoot(element: ReactNode): { failed: boolean } {
  const result = { failed: false };
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const reconciler = Reconciler(hostConfig as any);
  const container = createNode("root");
  const root = reconciler.createContainer(
    container,
    CONCURRENT_ROOT,
    null,
    false,
    null,
    "",
    (error: unknown) => {
      result.failed = true;
      console.error("the interface failed to render: " + describe(error));
    },
    () => {},
    () => {},
    () => {},
  );
  reconciler.updateContainer(element, root, null, null);
  flushTasks();
  return result;
}

function describe(error: unknown): string {
  const message = typeof error === "object" && error !== null ? (error as { message?: unknown }).message : undefined;
  return typeof message === "string" ? message : String(error);
}
