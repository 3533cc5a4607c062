// The self-update procedure. It runs in the background from boot; nothing waits for it and
// its failures are ignored. Until releases are published it has nothing to do.
export async function runUpdates(): Promise<void> {}
