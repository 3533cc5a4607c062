// The script host's functions and the runtime prelude's flush, read from the global object at
// call time. Each may be missing (the script also runs without a host, for example in tests),
// so every reader checks that it is a function before calling it.

type HostFunctions = {
  __commit?: unknown;
  __capability?: unknown;
  __startCapability?: unknown;
  __flushTasks?: unknown;
};

function hostFunction(name: keyof HostFunctions): ((...args: unknown[]) => unknown) | null {
  const value = (globalThis as HostFunctions)[name];
  return typeof value === "function" ? (value as (...args: unknown[]) => unknown) : null;
}

export function hostCommit(): ((text: string) => void) | null {
  return hostFunction("__commit") as ((text: string) => void) | null;
}

export function hostCapability(): ((name: string, payload: string) => unknown) | null {
  return hostFunction("__capability") as ((name: string, payload: string) => unknown) | null;
}

export function hostStartCapability(): ((name: string, payload: string) => unknown) | null {
  return hostFunction("__startCapability") as ((name: string, payload: string) => unknown) | null;
}

// Runs every due timer of the prelude's virtual clock; without a prelude there is nothing to
// run.
export function flushTasks(): number {
  const flush = hostFunction("__flushTasks");
  return flush ? Number(flush()) : 0;
}
