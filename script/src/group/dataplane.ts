// The vault and data-plane capabilities as the group controller uses them: every answer is
// validated and mapped to a result record, so nothing the shell answers reaches the state
// unchecked.
import type { FileRecord } from "../records";
import { fail, ok, type Result } from "../result";
import { askAsync, askSync, type CapabilityHost } from "../host/capabilities";
import { checkAddress, checkDeviceKey, checkEndpointId } from "../matchmaker/forms";
import { isObject, type Validated } from "../matchmaker/validate";

export type DataError =
  | { kind: "unavailable" }
  | { kind: "stale" }
  | { kind: "keys" }
  | { kind: "passphrase" }
  | { kind: "download" }
  | { kind: "response"; message: string };

export type DataResult<T> = Result<T, DataError>;

export function dataErrorText(error: DataError): string {
  switch (error.kind) {
    case "unavailable":
      return "The data plane is unavailable on this device.";
    case "stale":
      return "The group passphrase changed. Enter the new passphrase to continue.";
    case "keys":
      return "The group key could not be adopted.";
    case "passphrase":
      return "The passphrase does not match the group.";
    case "download":
      return "The file could not be saved.";
    case "response":
      return "The data plane answered something unexpected: " + error.message;
  }
}

// Where this device's peer-to-peer endpoint can be reached.
export interface Endpoint {
  endpointId: string;
  addresses: string[];
}

const FILE_ID = /^[0-9a-f]{64}$/;
export const FILE_NAME_FAILURE = "the file name is empty or carries a forbidden character";

// A file name is kept trimmed; it may not be empty nor carry "/" or NUL.
export function readFileName(text: string): Validated<string> {
  const name = text.trim();
  return name === "" || name.includes("/") || name.includes("\u0000") ? fail(FILE_NAME_FAILURE) : ok(name);
}

export function validateFile(value: unknown): Validated<FileRecord> {
  if (!isObject(value)) {
    return fail("the file is not an object");
  }
  const { id, name, size, importedAt, device, available } = value;
  if (typeof id !== "string" || typeof name !== "string") {
    return fail("the file carries no id or name");
  }
  if (!FILE_ID.test(id)) {
    return fail("the file id is not a blob hash");
  }
  const fileName = readFileName(name);
  if (!fileName.ok) {
    return fileName;
  }
  if (typeof size !== "number" || typeof importedAt !== "number") {
    return fail("the file carries no size or date");
  }
  if (typeof device !== "string") {
    return fail("the file carries no device");
  }
  if (typeof available !== "boolean") {
    return fail("the file carries no availability");
  }
  const deviceForm = checkDeviceKey(device);
  if (deviceForm !== null) {
    return fail(deviceForm);
  }
  return ok({ id, name: fileName.value, size, importedAt, device, available });
}

export function validateFileList(value: unknown): Validated<FileRecord[]> {
  if (!Array.isArray(value)) {
    return fail("the files are not a list");
  }
  const files: FileRecord[] = [];
  for (const entry of value) {
    const file = validateFile(entry);
    if (!file.ok) {
      return file;
    }
    files.push(file.value);
  }
  return ok(files);
}

// A listing of the vault's files: the list with the generation the data plane named it by (null
// from a shell that names none), or word that the generation the pass held is still current.
export type FileListing = { kind: "unchanged" } | { kind: "files"; files: FileRecord[]; generation: string | null };

// `held` is the generation the request carried: "unchanged" is only an answer to one.
export function validateFileListing(value: unknown, held: string | null): Validated<FileListing> {
  if (Array.isArray(value)) {
    const files = validateFileList(value);
    return files.ok ? ok({ kind: "files", files: files.value, generation: null }) : files;
  }
  if (!isObject(value) || typeof value.generation !== "string") {
    return fail("the files are not a list");
  }
  if (value.unchanged === true) {
    return held !== null && value.generation === held ? ok({ kind: "unchanged" }) : fail("the files are unchanged from no list held");
  }
  const files = validateFileList(value.files);
  return files.ok ? ok({ kind: "files", files: files.value, generation: value.generation }) : files;
}

// An endpoint may list no address yet; every address it lists must be a socket address.
export function validateEndpoint(value: unknown): Validated<Endpoint> {
  if (!isObject(value) || typeof value.endpointId !== "string" || !Array.isArray(value.addresses)) {
    return fail("the endpoint is not valid");
  }
  const idForm = checkEndpointId(value.endpointId);
  if (idForm !== null) {
    return fail(idForm);
  }
  const addresses = value.addresses as unknown[];
  if (!addresses.every((address) => typeof address === "string")) {
    return fail("the endpoint carries no address");
  }
  for (const address of addresses as string[]) {
    const form = checkAddress(address);
    if (form !== null) {
      return fail(form);
    }
  }
  return ok({ endpointId: value.endpointId, addresses: [...(addresses as string[])] });
}

function response(message: string): { ok: false; error: DataError } {
  return fail({ kind: "response", message });
}

function asData<T>(validated: Validated<T>): DataResult<T> {
  return validated.ok ? validated : response(validated.error);
}

export interface MoveTarget {
  groupId: string;
  epoch: number;
  passphrase: string;
  check: string;
}

export type ReplaceOutcome = { kind: "cancelled" } | { kind: "replaced"; file: FileRecord };

export class DataPlane {
  constructor(private readonly host: CapabilityHost) {}

  async start(groupId: string, epoch: number): Promise<DataResult<Endpoint>> {
    const answer = await askAsync(this.host, "skivStart", { groupId, epoch });
    if (isObject(answer) && answer.stale === true) {
      return fail({ kind: "stale" });
    }
    return asData(validateEndpoint(answer));
  }

  // Re-keys the vault from the old group's stored key to the key of the new group and epoch.
  async adopt(oldGroupId: string, newGroupId: string, epoch: number, passphrase: string, check: string): Promise<DataResult<null>> {
    const answer = await askAsync(this.host, "skivAdopt", { oldGroupId, newGroupId, epoch, passcode: passphrase, check });
    if (answer === true) {
      return ok(null);
    }
    return fail(answer === "wrong" ? { kind: "passphrase" } : { kind: "keys" });
  }

  stop(): void {
    askSync(this.host, "skivStop", {});
  }

  endpoint(): DataResult<Endpoint> {
    return asData(validateEndpoint(askSync(this.host, "skivEndpoint", {})));
  }

  files(): DataResult<FileRecord[]> {
    return asData(validateFileList(askSync(this.host, "skivFiles", {})));
  }

  // The files unless the listing is still generation `held`.
  filesSince(held: string | null): DataResult<FileListing> {
    return asData(validateFileListing(askSync(this.host, "skivFiles", { generation: held }), held));
  }

  async importFiles(): Promise<DataResult<FileRecord[]>> {
    return asData(validateFileList(await askAsync(this.host, "skivImport", {})));
  }

  async download(file: FileRecord): Promise<DataResult<"saved" | "cancelled">> {
    const answer = await askAsync(this.host, "skivDownload", { id: file.id, name: file.name });
    return answer === "saved" || answer === "cancelled" ? ok(answer) : fail({ kind: "download" });
  }

  rename(file: FileRecord, name: string): DataResult<null> {
    return askSync(this.host, "skivRename", { id: file.id, name }) === true ? ok(null) : response("the file could not be renamed");
  }

  remove(file: FileRecord): DataResult<null> {
    return askSync(this.host, "skivDelete", { id: file.id }) === true ? ok(null) : response("the file could not be deleted");
  }

  async copy(file: FileRecord): Promise<DataResult<FileRecord>> {
    const copy = validateFile(await askAsync(this.host, "skivCopy", { id: file.id }));
    return copy.ok ? copy : response("the file could not be copied");
  }

  async replace(file: FileRecord): Promise<DataResult<ReplaceOutcome>> {
    const answer = await askAsync(this.host, "skivReplace", { id: file.id });
    if (answer === "cancelled") {
      return ok({ kind: "cancelled" });
    }
    const replacement = validateFile(answer);
    return replacement.ok ? ok({ kind: "replaced", file: replacement.value }) : response("the file could not be replaced");
  }

  async move(file: FileRecord, target: MoveTarget): Promise<DataResult<null>> {
    const answer = await askAsync(this.host, "skivMove", {
      id: file.id,
      targetGroupId: target.groupId,
      targetEpoch: target.epoch,
      passcode: target.passphrase,
      check: target.check,
    });
    if (answer === true) {
      return ok(null);
    }
    return answer === "wrong" ? fail({ kind: "passphrase" }) : response("the file could not be moved");
  }

  handPeers(peers: Endpoint[]): void {
    askSync(this.host, "skivPeers", {
      peers: peers.map((peer) => ({ endpointId: peer.endpointId, addresses: peer.addresses })),
    });
  }
}
