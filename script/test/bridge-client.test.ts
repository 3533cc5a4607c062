import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeRealm, bundleText } from "./support/realm";
import { DEVICE, GROUP_ID } from "./support/fixtures";

// A presence read started through the real bridge; `result()` is "pending" until it settles.
async function startPresenceRead() {
  const realm = new FakeRealm(
    { skivDeviceKey: DEVICE, unixTime: 1700000000, skivSign: "x".repeat(86) },
    bundleText({ path: "test/support/harness-entry.tsx", globalName: "harness" }),
  );
  const harness = realm.global("harness");
  const Client = harness.MatchmakerClient as unknown as new (url: string, host: unknown) => {
    readPresence(id: string): Promise<unknown>;
  };
  const client = new Client("http://127.0.0.1:9", harness.bridgeHost);
  let settled: unknown = "pending";
  await realm.run(() => {
    client.readPresence(GROUP_ID).then((r: unknown) => (settled = JSON.parse(JSON.stringify(r))));
  });
  return { realm, harness, result: () => settled };
}

// The matchmaker client on the real bridge: synchronous answers cross as JSON text, the HTTP
// request as an asynchronous capability answered later through resolveCapability.
test("a request crosses the bridge and its answer resolves the operation", async () => {
  const { realm, harness, result } = await startPresenceRead();
  assert.equal(result(), "pending");
  assert.deepEqual(
    realm.calls.map((call) => call.name),
    ["skivDeviceKey", "unixTime", "skivSign", "httpRequest"],
  );
  const request = realm.lastStarted("httpRequest")!;
  assert.equal((request.payload as { url: string }).url, `http://127.0.0.1:9/v1/groups/${GROUP_ID}/presence`);

  // An answer for another id changes nothing; the right one settles the operation.
  await realm.run(() => harness.resolveCapability(request.id! + 1, "null"));
  assert.equal(result(), "pending");
  const peers = [{ device: DEVICE, endpointId: "e1", addresses: ["[::1]:4433"], ttlSeconds: 60 }];
  await realm.run(() => harness.resolveCapability(request.id!, JSON.stringify({ status: 200, body: JSON.stringify({ peers }) })));
  assert.deepEqual(result(), { ok: true, value: peers });
});

// An asynchronous answer that is not JSON ends its request as no answer; the waiting operation
// never stays pending.
test("an answer that is not JSON settles its request as no answer", async () => {
  const { realm, harness, result } = await startPresenceRead();
  const request = realm.lastStarted("httpRequest")!;
  await realm.run(() => harness.resolveCapability(request.id!, "{not json"));
  assert.notEqual(result(), "pending");
  assert.equal((result() as { ok: boolean }).ok, false);
});
