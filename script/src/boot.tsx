// The application's boot entry, called once by the script host after the bundle is loaded.
import { App } from "./app";
import { capability } from "./host/bridge";
import { flushTasks } from "./host/globals";
import { renderRoot } from "./host/root";
import { HEALTH_FLAG, runUpdates } from "./update";

export const HEALTH_CHECK_FLAG = HEALTH_FLAG;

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
// status tells the updater whether a new release works. A health check only needs that first
// render: it starts no sync, so the vault and endpoint key of the running application that
// launched it are left alone.
export function boot(): BootResult {
  const healthCheck = firstBootArgument() === HEALTH_CHECK_FLAG;
  const { failed } = renderRoot(<App sync={!healthCheck} />);
  startUpdates();
  flushTasks();
  if (failed && healthCheck) {
    return { ok: false, error: { kind: "render", message: "the core failed to render" } };
  }
  return { ok: true };
}
