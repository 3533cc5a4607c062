// The interface script's matchmaker client, unchanged, against the real skiv-matchmaker on a
// loopback port. Each device is a capability host with its own Ed25519 key (node's crypto)
// and an HTTP request capability over fetch; the client's own validation and signature checks
// must accept every answer the server gives.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { createPublicKey, generateKeyPairSync, randomBytes, sign, verify, type KeyObject } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { MatchmakerClient } from "../../../script/src/matchmaker/client";
import type { CapabilityHost } from "../../../script/src/host/capabilities";

let server: ChildProcess;
let baseUrl = "";
let dataDir = "";

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), "skiv-mm-data-"));
  server = spawn(process.env.SKIV_MATCHMAKER_BINARY!, ["--data", dataDir, "--port", "0", "--quiet"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  baseUrl = await new Promise<string>((resolve, reject) => {
    let text = "";
    server.stdout!.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      const match = /^listening on (\S+)\n/.exec(text);
      if (match) resolve("http://" + match[1]);
    });
    server.on("exit", (code) => reject(new Error("the matchmaker exited with " + code)));
  });
});

after(() => {
  server.kill("SIGTERM");
  rmSync(dataDir, { recursive: true, force: true });
});

class DeviceHost implements CapabilityHost {
  readonly key: string;
  private readonly secret: KeyObject;

  constructor() {
    const { publicKey, privateKey } = generateKeyPairSync("ed25519");
    this.key = publicKey.export({ format: "jwk" }).x!;
    this.secret = privateKey;
  }

  capability(name: string, payload?: unknown): unknown {
    const p = payload as Record<string, string>;
    switch (name) {
      case "skivDeviceKey":
        return this.key;
      case "unixTime":
        return Date.now() / 1000;
      case "skivSign":
        return sign(null, Buffer.from(p.message, "utf8"), this.secret).toString("base64url");
      case "skivVerify":
        try {
          const key = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: p.authority }, format: "jwk" });
          return verify(null, Buffer.from(p.message, "utf8"), key, Buffer.from(p.signature, "base64url"));
        } catch {
          return false;
        }
      default:
        return null;
    }
  }

  async startCapability(name: string, payload?: unknown): Promise<unknown> {
    if (name !== "httpRequest") return null;
    const { method, url, headers, body } = payload as { method: string; url: string; headers: Record<string, string>; body: string };
    try {
      const answer = await fetch(url, { method, headers, body: method === "GET" ? undefined : body });
      return { status: answer.status, body: await answer.text() };
    } catch {
      return null;
    }
  }
}

function device() {
  const host = new DeviceHost();
  return { key: host.key, client: new MatchmakerClient(baseUrl, host) };
}

const newCheck = () => randomBytes(32).toString("base64url");

function value<T>(result: { ok: true; value: T } | { ok: false; error: unknown }): T {
  assert.ok(result.ok, "expected success, got " + JSON.stringify(result.ok ? null : result.error));
  return result.value;
}

test("a group's whole life through the script's client", async () => {
  const a = device();
  const b = device();
  const removed = device();
  const check = newCheck();

  const created = value(await a.client.create(check));
  assert.deepEqual(created.members, [a.key]);
  const id = created.groupId;
  const authority = created.authority;
  value(await b.client.join(id, check));
  const full = value(await removed.client.join(id, check));
  assert.equal(full.members.length, 3);

  const read = value(await a.client.read(id, authority));
  assert.equal(read.kind, "group");
  assert.deepEqual(value(await b.client.readForeign(id)).members, full.members);

  value(await b.client.publishPresence(id, { endpointId: "ab".repeat(32), addresses: ["127.0.0.1:4433", "[::1]:4433"], ttlSeconds: 60 }));
  const peers = value(await a.client.readPresence(id));
  assert.deepEqual(peers.map((p) => p.device), [b.key]);
  assert.deepEqual(peers[0].addresses, ["127.0.0.1:4433", "[::1]:4433"]);

  const second = newCheck();
  const changed = value(await a.client.changeEpoch(id, 1, second, authority));
  assert.equal(changed.epoch, 2);
  const stale = await b.client.changeEpoch(id, 1, newCheck(), authority);
  assert.deepEqual(stale.ok ? null : stale.error, { kind: "status", status: 409, message: "the epoch is not the group's current epoch" });

  // Reset: the remaining member follows the move, verified against the authority it pinned.
  const move = value(await a.client.reset(id, removed.key, second, authority));
  assert.notEqual(move.group.groupId, id);
  assert.equal(move.group.epoch, 3);
  const seen = value(await b.client.read(id, authority));
  assert.equal(seen.kind, "moved");
  const presence = await b.client.readPresence(id);
  assert.equal(presence.ok ? 0 : (presence.error as { status?: number }).status, 410);

  // The removed device is refused, and the refusal is a status its sync loop reacts to.
  const refused = await removed.client.read(id, authority);
  assert.deepEqual(refused.ok ? null : refused.error, { kind: "status", status: 403, message: "this device is not a member of the group" });

  const newId = move.group.groupId;
  const left = value(await b.client.leave(newId, move.group.authority));
  assert.deepEqual(left.members, [a.key]);
});
