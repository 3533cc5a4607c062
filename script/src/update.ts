// The self-update procedure. It runs in the background from boot; nothing waits for it and the
// user never sees it: every failing step simply ends the run.
//
// An update passes through four launches. A normal launch finds a newer release in the
// manifest, downloads, verifies, unpacks and health-checks it and records it as pending. The
// next normal launch health-checks the staged bundle again and starts it in replace mode, then
// quits. The replace-mode process verifies the archive once more, waits for the old process to
// end, swaps the installed bundle and starts it in cleanup mode, then quits. The cleanup-mode
// process removes the staging directory and continues as a normal launch.
import { descriptor } from "./descriptor";
import { bridgeHost, type CapabilityHost } from "./host/capabilities";
import { fail, ok, type Result } from "./result";
import { compareVersions, isVersion } from "./update/version";

export { compareVersions, isVersion, parseVersion } from "./update/version";

export const HEALTH_FLAG = "--desktop-update-health";
export const REPLACE_FLAG = "--desktop-update-replace";
export const CLEANUP_FLAG = "--desktop-update-cleanup";

// A version whose replace step failed this many times is not downloaded again: one failure may
// be passing (a full disk, the old process slow to end), a second one means the release cannot
// be installed here.
export const REPLACE_ATTEMPTS = 2;

export interface UpdateSettings {
  // Product id: prefix of the key-value keys.
  id: string;
  // Product name: used in the archive's file name.
  productName: string;
  // Where the manifest of the newest release is; null when this build has none.
  manifestUrl: string | null;
}

export const buildUpdateSettings: UpdateSettings = {
  id: descriptor.id,
  productName: descriptor.productName,
  manifestUrl: descriptor.updateManifestUrl,
};

export interface Manifest {
  version: string;
  url: string;
  length: number;
  signature_b64: string;
}

export interface PendingRecord {
  version: string;
  bundle: string;
  residue: string;
  archive: string;
  signature: string;
}

export type UpdateError = { kind: "update"; message: string };

function parseJson(text: unknown): unknown {
  if (typeof text !== "string") {
    return null;
  }
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The manifest's shape; anything else is no manifest.
export function parseManifest(text: unknown): Manifest | null {
  const value = parseJson(text);
  if (
    !isObject(value) ||
    typeof value.version !== "string" ||
    typeof value.url !== "string" ||
    typeof value.length !== "number" ||
    typeof value.signature_b64 !== "string"
  ) {
    return null;
  }
  return { version: value.version, url: value.url, length: value.length, signature_b64: value.signature_b64 };
}

export function parsePendingRecord(text: unknown): PendingRecord | null {
  const value = parseJson(text);
  if (!isObject(value)) {
    return null;
  }
  const fields = ["version", "bundle", "residue", "archive", "signature"] as const;
  if (!fields.every((field) => typeof value[field] === "string")) {
    return null;
  }
  return {
    version: value.version as string,
    bundle: value.bundle as string,
    residue: value.residue as string,
    archive: value.archive as string,
    signature: value.signature as string,
  };
}

// A stored list of version texts; anything that is not an array of text counts as empty.
export function parseVersionList(text: unknown): string[] {
  const value = parseJson(text);
  if (!Array.isArray(value) || !value.every((entry) => typeof entry === "string")) {
    return [];
  }
  return value as string[];
}

function lastComponent(path: string): string {
  const parts = path.split("/").filter((part) => part !== "");
  return parts.length > 0 ? parts[parts.length - 1] : "";
}

class UpdateRun {
  constructor(
    private readonly host: CapabilityHost,
    private readonly settings: UpdateSettings,
  ) {}

  private get pendingKey(): string {
    return this.settings.id + "-update-pending-v1";
  }

  private get unhealthyKey(): string {
    return this.settings.id + "-update-unhealthy-v1";
  }

  private get replaceFailedKey(): string {
    return this.settings.id + "-update-replace-failed-v1";
  }

  private sync(name: string, payload: unknown = {}): unknown {
    return this.host.capability(name, payload);
  }

  private async ask(name: string, payload: unknown = {}): Promise<unknown> {
    return this.host.startCapability(name, payload);
  }

  private remove(path: string): Promise<unknown> {
    return this.ask("desktopUpdateRemove", { path });
  }

  private readList(key: string): string[] {
    return parseVersionList(this.sync("keyValueGet", { key }));
  }

  private appendTo(key: string, version: string): void {
    const list = this.readList(key);
    list.push(version);
    this.sync("keyValueSet", { key, value: JSON.stringify(list) });
  }

  private clearPending(): void {
    this.sync("keyValueSet", { key: this.pendingKey, value: "" });
  }

  private runningVersion(): string {
    const answer = this.sync("desktopAppVersion");
    return typeof answer === "string" ? answer : "0.0.0";
  }

  // The data plane is stopped before the process hands over, so that no sync is left running
  // on the vault when the new binary takes over.
  private quit(): void {
    this.sync("skivStop");
    this.sync("quit");
  }

  async run(): Promise<void> {
    const answer = this.sync("bootArguments");
    const args = Array.isArray(answer) ? (answer as unknown[]) : [];
    if (await this.handleMode(args)) {
      return;
    }
    if (await this.applyPending()) {
      return;
    }
    await this.check();
  }

  // True when the mode claims the launch.
  private async handleMode(args: unknown[]): Promise<boolean> {
    const flag = args[0];
    if (flag === HEALTH_FLAG) {
      return true;
    }
    if (flag === REPLACE_FLAG) {
      if (await this.replace(args.slice(1, 6))) {
        this.quit();
        return true;
      }
      this.rememberFailedReplace(args[3]);
      return false;
    }
    if (flag === CLEANUP_FLAG) {
      if (typeof args[1] === "string") {
        await this.remove(args[1]);
      }
      return false;
    }
    return false;
  }

  // The staging directory is named after the version it holds.
  private rememberFailedReplace(residue: unknown): void {
    if (typeof residue !== "string") {
      return;
    }
    const version = lastComponent(residue);
    if (isVersion(version)) {
      this.appendTo(this.replaceFailedKey, version);
    }
  }

  private async replace(args: unknown[]): Promise<boolean> {
    if (args.length < 5 || !args.every((arg) => typeof arg === "string")) {
      return false;
    }
    const [pid, installed, residue, archive, signature] = args as string[];
    const contentsBase64 = await this.ask("readFileBase64", { path: archive });
    if (contentsBase64 === null) {
      return false;
    }
    if ((await this.ask("verifySignature", { contentsBase64, signatureBase64: signature })) !== true) {
      return false;
    }
    const verified = residue + "/verified";
    await this.remove(verified);
    if ((await this.ask("desktopUpdateUnzip", { archive, destination: verified })) !== true) {
      return false;
    }
    const payload = this.sync("desktopUpdatePayload", { unpacked: verified });
    if (typeof payload !== "string") {
      return false;
    }
    await this.ask("desktopUpdateWaitForPid", { pid: Number(pid) });
    const update = installed + ".update";
    await this.remove(update);
    if ((await this.ask("desktopUpdateCopy", { from: payload, to: update })) !== true) {
      return false;
    }
    if ((await this.ask("desktopUpdateReplace", { replacement: update, installed })) !== true) {
      return false;
    }
    const binary = this.sync("desktopUpdateBinary", { bundle: installed });
    if (binary === null) {
      return false;
    }
    await this.ask("desktopUpdateSpawn", { binary, args: [CLEANUP_FLAG, residue] });
    return true;
  }

  private async healthy(bundle: unknown): Promise<boolean> {
    const binary = this.sync("desktopUpdateBinary", { bundle });
    return (await this.ask("desktopUpdateRun", { binary, args: [HEALTH_FLAG] })) === 0;
  }

  // True when a pending update claims the launch (no update check follows).
  private async applyPending(): Promise<boolean> {
    const stored = this.sync("keyValueGet", { key: this.pendingKey });
    if (stored === null || stored === "") {
      return false;
    }
    const record = parsePendingRecord(stored);
    if (record === null) {
      this.clearPending();
      return false;
    }
    const running = this.runningVersion();
    if (!isVersion(running) || !isVersion(record.version) || compareVersions(record.version, running) <= 0) {
      this.clearPending();
      return false;
    }

    if (this.sync("desktopUpdateBundleVersion", { bundle: record.bundle }) !== record.version) {
      this.clearPending();
      return true;
    }
    if (!(await this.healthy(record.bundle))) {
      this.appendTo(this.unhealthyKey, record.version);
      await this.remove(record.residue);
      this.clearPending();
      return true;
    }
    const installed = this.sync("desktopUpdateInstalledPayload");
    const binary = this.sync("desktopUpdateBinary", { bundle: record.bundle });
    if (installed === null || binary === null) {
      return true;
    }
    const pid = this.sync("processId");
    const spawned = await this.ask("desktopUpdateSpawn", {
      binary,
      args: [
        REPLACE_FLAG,
        String(typeof pid === "number" ? pid : 0),
        installed,
        record.residue,
        record.archive,
        record.signature,
      ],
    });
    if (spawned === true) {
      this.clearPending();
      this.quit();
    }
    return true;
  }

  private async check(): Promise<void> {
    if (this.settings.manifestUrl === null) {
      return;
    }
    const text = await this.ask("fetchText", { url: this.settings.manifestUrl });
    if (text === null) {
      return;
    }
    const manifest = parseManifest(text);
    if (manifest === null) {
      return;
    }
    const running = this.runningVersion();
    if (!isVersion(running) || !isVersion(manifest.version) || compareVersions(manifest.version, running) <= 0) {
      return;
    }
    if (this.readList(this.unhealthyKey).includes(manifest.version)) {
      return;
    }
    const failedReplaces = this.readList(this.replaceFailedKey).filter((entry) => entry === manifest.version);
    if (failedReplaces.length >= REPLACE_ATTEMPTS) {
      return;
    }
    await this.stage(manifest);
  }

  private async stage(manifest: Manifest): Promise<void> {
    const cache = await this.ask("cacheDir");
    if (typeof cache !== "string") {
      return;
    }
    const version = manifest.version;
    const directory = cache + "/desktop-update/" + version;
    const archive = directory + "/" + this.settings.productName + "-" + version + ".app.zip";
    if ((await this.ask("desktopUpdateDownload", { url: manifest.url, path: archive })) !== true) {
      return;
    }
    const contentsBase64 = await this.ask("readFileBase64", { path: archive });
    if (contentsBase64 === null) {
      await this.remove(archive);
      return;
    }
    if ((await this.ask("verifySignature", { contentsBase64, signatureBase64: manifest.signature_b64 })) !== true) {
      await this.remove(archive);
      return;
    }
    const unpacked = directory + "/unpacked";
    await this.remove(unpacked);
    if ((await this.ask("desktopUpdateUnzip", { archive, destination: unpacked })) !== true) {
      return;
    }
    const bundle = this.sync("desktopUpdatePayload", { unpacked });
    if (typeof bundle !== "string") {
      return;
    }
    if (this.sync("desktopUpdateBundleVersion", { bundle }) !== version) {
      return;
    }
    if (!(await this.healthy(bundle))) {
      this.appendTo(this.unhealthyKey, version);
      await this.remove(directory);
      return;
    }
    const record: PendingRecord = {
      version,
      bundle,
      residue: directory,
      archive,
      signature: manifest.signature_b64,
    };
    this.sync("keyValueSet", { key: this.pendingKey, value: JSON.stringify(record) });
  }
}

// One run of the procedure. Any exception ends it with an error record that nobody shows.
export async function runUpdates(
  host: CapabilityHost = bridgeHost,
  settings: UpdateSettings = buildUpdateSettings,
): Promise<Result<null, UpdateError>> {
  try {
    await new UpdateRun(host, settings).run();
    return ok(null);
  } catch (error) {
    return fail({ kind: "update", message: error instanceof Error ? error.message : String(error) });
  }
}
