// The world around the real bundle for flow scenarios: a matchmaker that signs its group
// records with real Ed25519 keys and checks the device's request signatures, a keychain, a
// key-value store and a vault answering the capabilities, prompts answered from a queue, and
// the realm's asynchronous calls answered as they come, except those a test holds.
import { createHash, createPublicKey, generateKeyPairSync, randomBytes, sign, verify, type KeyObject } from "node:crypto";
import { membershipStatement } from "../../src/matchmaker/validate";
import type { FileRecord, GroupRecord, Presence } from "../../src/records";
import { FakeRealm, NativeTree, TEST_MATCHMAKER_URL, type Command, type TreeNode } from "./realm";

export interface Signer {
  publicKey: string;
  privateKey: KeyObject;
}

export function newSigner(): Signer {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  return { publicKey: publicKey.export({ format: "jwk" }).x as string, privateKey };
}

export function signText(signer: Signer, text: string): string {
  return sign(null, Buffer.from(text, "utf8"), signer.privateKey).toString("base64url");
}

export function verifyText(message: string, signature: string, authority: string): boolean {
  try {
    const key = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: authority }, format: "jwk" });
    const bytes = Buffer.from(signature, "base64url");
    return bytes.length === 64 && verify(null, Buffer.from(message, "utf8"), key, bytes);
  } catch {
    return false;
  }
}

// The passphrase check as the test's keychain derives it: 43 characters of base64url.
export function checkOf(passphrase: string): string {
  return createHash("sha256").update("check\n" + passphrase).digest("base64url");
}

export const PASSPHRASE = "correct horse battery";
export const NEW_PASSPHRASE = "staple 12345 purple";
export const ENDPOINT_ID = "e".repeat(64);
export const ADDRESSES = ["127.0.0.1:4433"];

export function fileId(n: number): string {
  return n.toString(16).padStart(64, "0");
}

export interface MatchmakerGroup {
  groupId: string;
  epoch: number;
  members: string[];
  check: string;
  authority: Signer;
}

interface HttpRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string;
}

type HttpAnswer = { status: number; body: string };

const json = (status: number, value: unknown): HttpAnswer => ({ status, body: JSON.stringify(value) });
const refuse = (status: number, error: string): HttpAnswer => json(status, { error });

// The matchmaker's side of the wire: groups with their authorities, resets, presence.
export class FakeMatchmaker {
  groups = new Map<string, MatchmakerGroup>();
  moves = new Map<string, { group: GroupRecord; witness: string }>();
  presence = new Map<string, Presence[]>();
  requests: Array<{ method: string; path: string; body: string; device: string }> = [];
  // Answers a request before the model does, when it returns an answer.
  intercept: ((method: string, path: string) => HttpAnswer | undefined) | null = null;

  record(group: MatchmakerGroup): GroupRecord {
    const record = {
      groupId: group.groupId,
      epoch: group.epoch,
      members: [...group.members],
      authority: group.authority.publicKey,
      check: group.check,
      signature: "",
    };
    record.signature = signText(group.authority, membershipStatement(record));
    return record;
  }

  addGroup(members: string[], check: string, epoch = 1): MatchmakerGroup {
    const group = { groupId: randomBytes(16).toString("base64url"), epoch, members, check, authority: newSigner() };
    this.groups.set(group.groupId, group);
    return group;
  }

  // Removes a device: the group moves to a new id and authority, witnessed by the old one.
  reset(id: string, device: string, check: string): { group: GroupRecord; witness: string } {
    const old = this.groups.get(id)!;
    const next = this.addGroup(
      old.members.filter((member) => member !== device),
      check,
      old.epoch,
    );
    const group = this.record(next);
    const move = { group, witness: signText(old.authority, membershipStatement(group)) };
    this.groups.delete(id);
    this.moves.set(id, move);
    return move;
  }

  handle(request: HttpRequest): HttpAnswer {
    const path = request.url.slice(TEST_MATCHMAKER_URL.length);
    const device = request.headers["x-skiv-device"];
    const signed = [request.method, path, request.headers["x-skiv-timestamp"], request.body].join("\n");
    this.requests.push({ method: request.method, path, body: request.body, device });
    if (!request.url.startsWith(TEST_MATCHMAKER_URL) || !verifyText(signed, request.headers["x-skiv-signature"], device)) {
      return refuse(401, "the request is not signed by its device");
    }
    const intercepted = this.intercept?.(request.method, path);
    if (intercepted) {
      return intercepted;
    }
    const body = request.body === "" ? {} : (JSON.parse(request.body) as Record<string, any>);
    if (request.method === "POST" && path === "/v1/groups") {
      return json(201, this.record(this.addGroup([device], body.check)));
    }
    const match = /^\/v1\/groups\/([^/]+)(?:\/(join|leave|epoch|reset|presence))?$/.exec(path);
    if (!match) {
      return refuse(404, "no such route");
    }
    const [, id, action] = match;
    const group = this.groups.get(id);
    if (!group) {
      if (this.moves.has(id)) {
        return action === undefined ? json(200, { moved: this.moves.get(id) }) : refuse(410, "the group moved");
      }
      return refuse(404, "no such group");
    }
    const member = group.members.includes(device);
    switch (`${request.method} ${action ?? ""}`) {
      case "GET ":
        return member ? json(200, { group: this.record(group) }) : refuse(403, "not a member");
      case "POST join":
        if (body.check !== group.check) {
          return refuse(403, "the passphrase check does not match");
        }
        if (!member) {
          group.members.push(device);
        }
        return json(200, this.record(group));
      case "POST leave":
        group.members = group.members.filter((entry) => entry !== device);
        return json(200, this.record(group));
      case "POST epoch":
        if (body.epoch !== group.epoch) {
          return refuse(409, "the epoch moved on");
        }
        group.epoch += 1;
        group.check = body.check;
        return json(200, this.record(group));
      case "POST reset":
        return json(200, this.reset(id, body.device, body.check));
      case "PUT presence": {
        const others = (this.presence.get(id) ?? []).filter((entry) => entry.device !== device);
        this.presence.set(id, [...others, { device, endpointId: body.endpointId, addresses: body.addresses, ttlSeconds: body.ttlSeconds }]);
        return { status: 204, body: "" };
      }
      case "GET presence":
        return member ? json(200, { peers: this.presence.get(id) ?? [] }) : refuse(403, "not a member");
    }
    return refuse(404, "no such route");
  }
}

export const HOLD = Symbol("hold");
type Handler = (payload: any) => unknown;

export class World {
  device = newSigner();
  matchmaker = new FakeMatchmaker();
  store = new Map<string, string>();
  // The keychain's group keys: the epoch and the check of the passphrase they came from.
  keychain = new Map<string, { epoch: number; check: string }>();
  // The vault's files. As the shell does, the listing names its generation: each assignment
  // of the list is a new one, and a pass that holds the current one is told "unchanged".
  private vaultFiles: FileRecord[] = [];
  private generation = 0;
  get files(): FileRecord[] {
    return this.vaultFiles;
  }
  set files(files: FileRecord[]) {
    this.vaultFiles = files;
    this.generation += 1;
  }
  // What each listing answered: the whole list, "unchanged", or a bare list (no generation
  // asked for).
  listings: Array<"files" | "unchanged" | "bare"> = [];
  prompts: Array<string | null> = [];
  // Names of asynchronous capabilities left unanswered until a test answers them.
  held = new Set<string>(["skivWatch"]);
  sync: Record<string, Handler>;
  async: Record<string, Handler>;
  realm!: FakeRealm;
  tree = new NativeTree();
  // Every command of every entry since boot.
  stream: Command[] = [];
  private answered = new Set<number>();

  constructor() {
    this.sync = {
      keyValueGet: ({ key }) => this.store.get(key) ?? null,
      keyValueSet: ({ key, value }) => {
        if (typeof value === "string") this.store.set(key, value);
        else this.store.delete(key);
        return null;
      },
      skivDeviceKey: () => this.device.publicKey,
      skivSign: ({ message }) => signText(this.device, message),
      unixTime: () => 1765800000,
      skivVerify: ({ message, signature, authority }) => verifyText(message, signature, authority),
      skivCheck: ({ passcode }) => checkOf(passcode),
      skivGroupKey: ({ passcode, groupId, epoch }) => {
        this.keychain.set(groupId, { epoch, check: checkOf(passcode) });
        return true;
      },
      skivForgetGroup: ({ groupId }) => {
        this.keychain.delete(groupId);
        this.stopTicker();
        return true;
      },
      skivStop: () => {
        this.stopTicker();
        return null;
      },
      skivEndpoint: () => ({ endpointId: ENDPOINT_ID, addresses: ADDRESSES }),
      skivFiles: (payload) => {
        if (payload === null || typeof payload !== "object" || !("generation" in payload)) {
          this.listings.push("bare");
          return this.files;
        }
        const generation = "g" + this.generation;
        if (payload.generation === generation) {
          this.listings.push("unchanged");
          return { generation, unchanged: true };
        }
        this.listings.push("files");
        return { generation, files: this.files };
      },
      skivRename: () => true,
      skivDelete: () => true,
      skivPeers: () => null,
      clipboardSet: () => true,
      quit: () => null,
    };
    this.async = {
      httpRequest: (request) => this.matchmaker.handle(request),
      promptText: () => (this.prompts.length > 0 ? this.prompts.shift() : HOLD),
      skivStart: ({ groupId, epoch }) => {
        const key = this.keychain.get(groupId);
        if (!key) return null;
        return key.epoch !== epoch ? { stale: true } : { endpointId: ENDPOINT_ID, addresses: ADDRESSES };
      },
      skivAdopt: ({ oldGroupId, newGroupId, epoch, passcode, check }) => {
        if (!this.keychain.has(oldGroupId)) return false;
        if (checkOf(passcode) !== check) return "wrong";
        this.keychain.set(newGroupId, { epoch, check });
        if (newGroupId !== oldGroupId) this.keychain.delete(oldGroupId);
        return true;
      },
    };
  }

  // The shell's ticker drops a waiting watch when the data plane stops; it is never answered.
  stopTicker(): void {
    for (const call of this.pending("skivWatch")) {
      this.answered.add(call.id!);
    }
  }

  // A group this device already belongs to, stored as if it had joined before this launch.
  storedGroup(options: { others?: string[]; epoch?: number; keyEpoch?: number } = {}): MatchmakerGroup {
    const members = [this.device.publicKey, ...(options.others ?? [])];
    const group = this.matchmaker.addGroup(members, checkOf(PASSPHRASE), options.epoch ?? 1);
    this.store.set("skiv.group", JSON.stringify(this.matchmaker.record(group)));
    this.keychain.set(group.groupId, { epoch: options.keyEpoch ?? group.epoch, check: group.check });
    return group;
  }

  storedRecord(): GroupRecord | null {
    const text = this.store.get("skiv.group");
    return text ? (JSON.parse(text) as GroupRecord) : null;
  }

  private capabilityAnswer(name: string, payload: unknown): unknown {
    const handler = this.sync[name];
    return handler ? handler(payload) : null;
  }

  async boot(): Promise<void> {
    const answers = new Proxy({}, { get: (_, name: string) => (payload: unknown) => this.capabilityAnswer(name, payload) });
    this.realm = new FakeRealm(answers);
    this.apply((await this.realm.boot()).commands);
    await this.drive();
  }

  private apply(commands: Command[]): void {
    this.tree.apply(commands);
    this.stream.push(...commands);
  }

  // Unanswered asynchronous calls of that name, oldest first.
  pending(name?: string) {
    return this.realm.calls.filter((call) => call.id !== undefined && !this.answered.has(call.id) && (!name || call.name === name));
  }

  // Answers one pending call with a JSON value, then everything that follows from it.
  async answer(call: { id?: number }, value: unknown): Promise<void> {
    this.answered.add(call.id!);
    this.apply((await this.realm.answer(call.id!, JSON.stringify(value ?? null))).commands);
    await this.drive();
  }

  // Answers every pending call that is not held, oldest first, until none is left.
  async drive(): Promise<void> {
    for (let round = 0; round < 500; round++) {
      const next = this.pending().find((call) => !this.held.has(call.name) && this.async[call.name] !== undefined && this.answerable(call));
      if (!next) return;
      const value = this.async[next.name](next.payload);
      this.answered.add(next.id!);
      this.apply((await this.realm.answer(next.id!, JSON.stringify(value ?? null))).commands);
    }
    throw new Error("the scenario does not come to rest");
  }

  private answerable(call: { name: string }): boolean {
    return call.name !== "promptText" || this.prompts.length > 0;
  }

  // The shell's ticker: answers the one pending watch, which runs the next sync pass.
  async tick(): Promise<void> {
    const watches = this.pending("skivWatch");
    if (watches.length !== 1) throw new Error(`${watches.length} watches are pending`);
    await this.answer(watches[0], true);
  }

  app(): TreeNode {
    return this.tree.top()[0];
  }

  labels(): string[] {
    return NativeTree.labels(this.app());
  }

  // The content stack of the window: title, panel, busy indicator, message, quit button.
  private rootStack(): TreeNode {
    return this.app().children[0].children[0].children[0];
  }

  message(): string | null {
    const children = this.rootStack().children;
    const beforeQuit = children[children.length - 2];
    return beforeQuit.kind === "macos_ns_text_field" ? beforeQuit.attributes.text : null;
  }

  busyLabel(): string | null {
    const indicator = this.rootStack().children.find((child) => child.children[0]?.kind === "macos_ns_progress_indicator");
    return indicator ? indicator.children[1].attributes.text : null;
  }

  button(title: string, index = 0): TreeNode {
    const found = NativeTree.flatten(this.app()).filter((n) => n.kind === "macos_ns_button" && n.attributes.title === title);
    if (!found[index]) throw new Error("no button " + title + " in " + this.labels().join(", "));
    return found[index];
  }

  hasButton(title: string): boolean {
    return this.labels().includes("button:" + title);
  }

  // Presses a button and lets everything that follows run, answering prompts from `prompts`.
  async press(title: string, prompts: Array<string | null> = [], index = 0): Promise<Command[]> {
    this.prompts.push(...prompts);
    const { commands } = await this.realm.sendEvent(this.button(title, index).id, "press");
    this.apply(commands);
    await this.drive();
    return commands;
  }

  // The texts of every text field the render stream ever showed.
  shownTexts(): string[] {
    return this.stream.filter((c) => c.op === "attribute" && c.name === "text").map((c) => c.value as string);
  }

  named(name: string): any[] {
    return this.realm.calls.filter((call) => call.name === name).map((call) => call.payload);
  }

  // Capability names in call order, from the given call index on.
  namesSince(index: number): string[] {
    return this.realm.calls.slice(index).map((call) => call.name);
  }
}

export function file(n: number, overrides: Partial<FileRecord> = {}): FileRecord {
  return {
    id: fileId(n),
    name: `file-${n}.txt`,
    size: 1024 * n,
    importedAt: 1765800000,
    device: "d".repeat(43),
    available: true,
    ...overrides,
  };
}
