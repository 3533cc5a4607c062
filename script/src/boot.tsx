// The application's boot entry, called once by the script host after the bundle is loaded.
import { App } from "./app";
import { capability } from "./host/bridge";
import { flushTasks } from "./host/globals";
import { renderRoot } from "./host/root";
import { runUpdates } from "./update";

export const HEALTH_CHECK_FLAG = "--desktop-update-health";

export type BootResult = { ok: true } | { ok: false; error: { kind: "render"; message: string } };

function firstBootArgument(): unknown {
  try {
    const args = capability("bootArguments", {});
    return Array.isArray(args) ? args[0] : null;
  } catch {
    return null;
  }
}

function startUpdates(): void {
  try {
    runUpdates().catch(() => {});
  } catch {
    // The update procedure never holds up the interface.
  }
}

// A failed first render fails the boot only in health-check mode, where the process's exit
// status tells the updater whether a new release works.
export function boot(): BootResult {
  const { failed } = renderRoot(<App />);
  startUpdates();
  flushTasks();
  if (failed && firstBootArgument() === HEALTH_CHECK_FLAG) {
    return { ok: false, error: { kind: "render", message: "the core failed to render" } };
  }
  return { ok: true };
}
