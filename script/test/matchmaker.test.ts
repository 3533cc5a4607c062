import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { MatchmakerClient, requestSigningText, statusMessage } from "../src/matchmaker/client";
import { errorText, type MatchmakerError } from "../src/matchmaker/errors";
import { membershipStatement, validateGroup, validatePresence } from "../src/matchmaker/validate";
import type { GroupRecord } from "../src/records";
import { FakeHost, type Answer } from "./support/fake-host";
import {
  AUTHORITY,
  CHECK,
  DEVICE,
  ENDPOINT,
  GROUP_ID,
  NEW_AUTHORITY,
  NEW_GROUP_ID,
  OTHER_CHECK,
  OTHER_DEVICE,
  SIGNATURE,
  WITNESS,
  group,
} from "./support/fixtures";

const BASE = "https://mm.test";
const DEVICE_SIGNATURE = "x".repeat(86);

// Signatures verify only for the (statement, signature, authority) triples listed.
function verifier(valid: Array<[GroupRecord, string, string]>) {
  return ({ message, signature, authority }: { message: string; signature: string; authority: string }) =>
    valid.some(([g, s, a]) => membershipStatement(g) === message && s === signature && a === authority);
}

function setup(http: Answer, extra: Record<string, Answer> = {}, base: string | null = BASE) {
  const host = new FakeHost({
    skivDeviceKey: DEVICE,
    unixTime: 1700000000,
    skivSign: DEVICE_SIGNATURE,
    skivVerify: verifier([[group(), SIGNATURE, AUTHORITY]]),
    httpRequest: http,
    ...extra,
  });
  return { host, client: new MatchmakerClient(base, host) };
}

const reply = (status: number, body: unknown) => () => ({ status, body: typeof body === "string" ? body : JSON.stringify(body) });

describe("signed requests", () => {
  test("the device signs method, path, timestamp and body, and the headers follow in order", async () => {
    const { host, client } = setup(reply(200, { peers: [] }), { unixTime: 1700000000.75 });
    assert.deepEqual(await client.readPresence(GROUP_ID), { ok: true, value: [] });
    const path = "/v1/groups/" + GROUP_ID + "/presence";
    // A GET's body is empty: four lines, the last one empty.
    assert.deepEqual(host.named("skivSign"), [{ message: "GET\n" + path + "\n1700000000\n" }]);
    const [request] = host.named("httpRequest");
    assert.deepEqual(request, {
      method: "GET",
      url: BASE + path,
      headers: {
        "content-type": "application/json",
        "x-skiv-device": DEVICE,
        "x-skiv-timestamp": "1700000000",
        "x-skiv-signature": DEVICE_SIGNATURE,
      },
      body: "",
    });
    assert.deepEqual(Object.keys(request.headers), ["content-type", "x-skiv-device", "x-skiv-timestamp", "x-skiv-signature"]);
    assert.deepEqual(Object.keys(request), ["method", "url", "headers", "body"]);
  });

  test("a body is signed exactly as it is sent", async () => {
    const { host, client } = setup(reply(200, group({ epoch: 2 })), {
      skivVerify: verifier([[group({ epoch: 2 }), SIGNATURE, AUTHORITY]]),
    });
    await client.changeEpoch(GROUP_ID, 1, CHECK, AUTHORITY);
    const [request] = host.named("httpRequest");
    assert.equal(request.body, `{"epoch":1,"check":"${CHECK}"}`);
    assert.equal(host.named("skivSign")[0].message, requestSigningText("POST", `/v1/groups/${GROUP_ID}/epoch`, "1700000000", request.body));
  });

  test("a group id that is not a plain path segment is escaped, not spliced into the path", async () => {
    const { host, client } = setup(reply(404, ""));
    await client.readPresence("../x?y=1#z");
    assert.equal(host.named("httpRequest")[0].url, BASE + "/v1/groups/..%2Fx%3Fy%3D1%23z/presence");
  });

  const failures: Array<[string, Record<string, Answer>, MatchmakerError]> = [
    ["no device key", { skivDeviceKey: null }, { kind: "device" }],
    ["a malformed device key", { skivDeviceKey: "short" }, { kind: "device" }],
    ["an undecodable device key answer", { skivDeviceKey: new SyntaxError("bad json") }, { kind: "device" }],
    ["no clock", { unixTime: "1700000000" }, { kind: "network", message: "the clock is unavailable" }],
    ["no signature", { skivSign: null }, { kind: "device" }],
    ["no answer", { httpRequest: null }, { kind: "network", message: "the matchmaker did not answer" }],
    ["an answer without a status", { httpRequest: { body: "" } }, { kind: "network", message: "the matchmaker did not answer" }],
    ["an answer without a body", { httpRequest: { status: 200, body: null } }, { kind: "network", message: "the matchmaker did not answer" }],
    ["a request that cannot start", { httpRequest: new Error("host gone") }, { kind: "network", message: "the matchmaker did not answer" }],
  ];
  for (const [name, answers, error] of failures) {
    test(`${name} fails the request as ${error.kind}`, async () => {
      const { host, client } = setup(reply(200, { peers: [] }), answers);
      assert.deepEqual(await client.readPresence(GROUP_ID), { ok: false, error });
      if (error.kind === "device" || (error.kind === "network" && error.message === "the clock is unavailable")) {
        assert.equal(host.named("httpRequest").length, 0);
      }
    });
  }

  test("without a matchmaker every request is unconfigured and nothing is asked", async () => {
    const { host, client } = setup(reply(200, {}), {}, null);
    const results = await Promise.all([
      client.create(CHECK),
      client.join(GROUP_ID, CHECK),
      client.read(GROUP_ID, AUTHORITY),
      client.readForeign(GROUP_ID),
      client.leave(GROUP_ID, AUTHORITY),
      client.changeEpoch(GROUP_ID, 1, CHECK, AUTHORITY),
      client.reset(GROUP_ID, OTHER_DEVICE, CHECK, AUTHORITY),
      client.publishPresence(GROUP_ID, { endpointId: ENDPOINT, addresses: [], ttlSeconds: 60 }),
      client.readPresence(GROUP_ID),
    ]);
    for (const result of results) {
      assert.deepEqual(result, { ok: false, error: { kind: "unconfigured" } });
    }
    assert.deepEqual(host.calls, []);
  });
});

describe("status and parsing", () => {
  test("status messages prefer the body's error text, then the body, then no detail", () => {
    const cases: Array<[string, string]> = [
      ['{"error":"unknown group"}', "unknown group"],
      ['{"error":""}', '{"error":""}'],
      ['{"error":5}', '{"error":5}'],
      ['["error"]', '["error"]'],
      ["gateway timeout", "gateway timeout"],
      ["", "no detail"],
    ];
    for (const [body, message] of cases) {
      assert.equal(statusMessage(body), message, body);
    }
  });

  test("an unexpected status is a status error, even a success status", async () => {
    const { client } = setup(reply(200, group()));
    assert.deepEqual(await client.create(CHECK), {
      ok: false,
      error: { kind: "status", status: 200, message: JSON.stringify(group()) },
    });
    const refused = setup(reply(403, { error: "not a member" })).client;
    assert.deepEqual(await refused.readPresence(GROUP_ID), {
      ok: false,
      error: { kind: "status", status: 403, message: "not a member" },
    });
  });

  test("an answer that is not JSON or fails validation is a response error", async () => {
    assert.deepEqual(await setup(reply(200, "<html>")).client.readPresence(GROUP_ID), {
      ok: false,
      error: { kind: "response", message: "the answer is not JSON" },
    });
    assert.deepEqual(await setup(reply(200, { peers: [{}] })).client.readPresence(GROUP_ID), {
      ok: false,
      error: { kind: "response", message: "the presence carries no device" },
    });
    assert.deepEqual(await setup(reply(201, { ...group(), epoch: 0 })).client.create(CHECK), {
      ok: false,
      error: { kind: "response", message: "the group carries no epoch" },
    });
  });

  test("error texts", () => {
    const cases: Array<[MatchmakerError, string]> = [
      [{ kind: "unconfigured" }, "No matchmaker is configured for this environment."],
      [{ kind: "device" }, "The device key is unavailable."],
      [{ kind: "keychain", message: "The group key could not be stored in the keychain." }, "The group key could not be stored in the keychain."],
      [{ kind: "check", message: "The passphrase check could not be derived." }, "The passphrase check could not be derived."],
      [{ kind: "clipboard" }, "The group id could not be copied."],
      [{ kind: "network", message: "the matchmaker did not answer" }, "The matchmaker could not be reached: the matchmaker did not answer"],
      [{ kind: "status", status: 410, message: "gone" }, "The matchmaker refused the request (410): gone"],
      [{ kind: "response", message: "the answer is not JSON" }, "The matchmaker answered something unexpected: the answer is not JSON"],
    ];
    for (const [error, text] of cases) {
      assert.equal(errorText(error), text);
    }
  });
});

describe("operations", () => {
  const other = group({ groupId: NEW_GROUP_ID, authority: NEW_AUTHORITY, members: [DEVICE] });
  const moveVerifier = verifier([
    [group(), SIGNATURE, AUTHORITY],
    [other, SIGNATURE, NEW_AUTHORITY],
    [other, WITNESS, AUTHORITY],
  ]);

  test("each operation sends its method, path, body and expected status", async () => {
    const presence = { endpointId: ENDPOINT, addresses: ["1.2.3.4:5"], ttlSeconds: 60 };
    const cases: Array<[string, (c: MatchmakerClient) => Promise<unknown>, number, unknown, string, string, string]> = [
      ["create", (c) => c.create(CHECK), 201, group(), "POST", "/v1/groups", `{"check":"${CHECK}"}`],
      ["join", (c) => c.join(GROUP_ID, CHECK), 200, group(), "POST", `/v1/groups/${GROUP_ID}/join`, `{"check":"${CHECK}"}`],
      ["read", (c) => c.read(GROUP_ID, AUTHORITY), 200, { group: group() }, "GET", `/v1/groups/${GROUP_ID}`, ""],
      ["read foreign", (c) => c.readForeign(GROUP_ID), 200, { group: group() }, "GET", `/v1/groups/${GROUP_ID}`, ""],
      ["leave", (c) => c.leave(GROUP_ID, AUTHORITY), 200, group(), "POST", `/v1/groups/${GROUP_ID}/leave`, ""],
      ["change epoch", (c) => c.changeEpoch(GROUP_ID, 1, CHECK, AUTHORITY), 200, group(), "POST", `/v1/groups/${GROUP_ID}/epoch`, `{"epoch":1,"check":"${CHECK}"}`],
      ["reset", (c) => c.reset(GROUP_ID, OTHER_DEVICE, CHECK, AUTHORITY), 200, { group: other, witness: WITNESS }, "POST", `/v1/groups/${GROUP_ID}/reset`, `{"device":"${OTHER_DEVICE}","check":"${CHECK}"}`],
      ["publish presence", (c) => c.publishPresence(GROUP_ID, presence), 204, "", "PUT", `/v1/groups/${GROUP_ID}/presence`, `{"endpointId":"${ENDPOINT}","addresses":["1.2.3.4:5"],"ttlSeconds":60}`],
      ["read presence", (c) => c.readPresence(GROUP_ID), 200, { peers: [] }, "GET", `/v1/groups/${GROUP_ID}/presence`, ""],
    ];
    for (const [name, run, status, body, method, path, sent] of cases) {
      const good = setup(reply(status, body), { skivVerify: moveVerifier });
      const result = (await run(good.client)) as { ok: boolean };
      assert.equal(result.ok, true, name + ": " + JSON.stringify(result));
      const [request] = good.host.named("httpRequest");
      assert.deepEqual([request.method, request.url, request.body], [method, BASE + path, sent], name);
      // Any other status is refused, with the status kept.
      const refused = (await run(setup(reply(status === 200 ? 201 : 200, "{}")).client)) as { ok: boolean; error: MatchmakerError };
      assert.equal(refused.ok, false, name);
      assert.equal(refused.error.kind, "status", name);
    }
  });

  test("create and join accept only a signed group with the check sent", async () => {
    const unsigned = setup(reply(201, group()), { skivVerify: false }).client;
    assert.deepEqual(await unsigned.create(CHECK), {
      ok: false,
      error: { kind: "response", message: "the member list is not signed by the group authority" },
    });
    // Only an exact true verifies.
    const truthy = setup(reply(201, group()), { skivVerify: "true" }).client;
    assert.equal((await truthy.create(CHECK)).ok, false);
    const otherCheck = setup(reply(201, group()), {}).client;
    assert.deepEqual(await otherCheck.create(OTHER_CHECK), {
      ok: false,
      error: { kind: "response", message: "the group carries a different passphrase check" },
    });
    const elsewhere = setup(reply(200, group())).client;
    assert.deepEqual(await elsewhere.join(NEW_GROUP_ID, CHECK), {
      ok: false,
      error: { kind: "response", message: "the group answer is not for this group" },
    });
    assert.deepEqual(await setup(reply(200, group())).client.join(GROUP_ID, OTHER_CHECK), {
      ok: false,
      error: { kind: "response", message: "the group carries a different passphrase check" },
    });
  });

  test("create signs the group with the group's own authority", async () => {
    const { host, client } = setup(reply(201, group()));
    await client.create(CHECK);
    assert.deepEqual(host.named("skivVerify"), [{ message: membershipStatement(group()), signature: SIGNATURE, authority: AUTHORITY }]);
  });

  test("a read pins the group to its id and authority", async () => {
    const ok = await setup(reply(200, { group: group() })).client.read(GROUP_ID, AUTHORITY);
    assert.deepEqual(ok, { ok: true, value: { kind: "group", group: group() } });
    // A group signed by some other authority is refused, even when its own signature holds.
    const swapped = group({ authority: NEW_AUTHORITY });
    const foreign = setup(reply(200, { group: swapped }), { skivVerify: verifier([[swapped, SIGNATURE, NEW_AUTHORITY]]) });
    assert.deepEqual(await foreign.client.read(GROUP_ID, AUTHORITY), {
      ok: false,
      error: { kind: "response", message: "the group answer is not for this group" },
    });
    assert.deepEqual(await setup(reply(200, { group: group() })).client.read(NEW_GROUP_ID, AUTHORITY), {
      ok: false,
      error: { kind: "response", message: "the group answer is not for this group" },
    });
    assert.deepEqual(await setup(reply(200, { group: group() }), { skivVerify: false }).client.read(GROUP_ID, AUTHORITY), {
      ok: false,
      error: { kind: "response", message: "the member list is not signed by the group authority" },
    });
  });

  test("a move is trusted only when the pinned authority witnessed it", async () => {
    const moved = { group: other, witness: WITNESS };
    const good = setup(reply(200, { moved }), { skivVerify: moveVerifier });
    assert.deepEqual(await good.client.read(GROUP_ID, AUTHORITY), { ok: true, value: { kind: "moved", move: moved } });
    assert.deepEqual(good.host.named("skivVerify"), [
      { message: membershipStatement(other), signature: SIGNATURE, authority: NEW_AUTHORITY },
      { message: membershipStatement(other), signature: WITNESS, authority: AUTHORITY },
    ]);
    // Witnessed by the new authority only: a matchmaker could have made it up.
    const selfWitnessed = setup(reply(200, { moved }), { skivVerify: verifier([[other, SIGNATURE, NEW_AUTHORITY], [other, WITNESS, NEW_AUTHORITY]]) });
    assert.deepEqual(await selfWitnessed.client.read(GROUP_ID, AUTHORITY), {
      ok: false,
      error: { kind: "response", message: "the reset is not signed by the previous group authority" },
    });
    const unsignedGroup = setup(reply(200, { group: other, witness: WITNESS }), { skivVerify: verifier([[other, WITNESS, AUTHORITY]]) });
    assert.deepEqual(await unsignedGroup.client.reset(GROUP_ID, OTHER_DEVICE, CHECK, AUTHORITY), {
      ok: false,
      error: { kind: "response", message: "the member list is not signed by the group authority" },
    });
  });

  test("a foreign read needs the asked id and the group's own signature, and refuses a move", async () => {
    const foreign = setup(reply(200, { group: other }), { skivVerify: moveVerifier });
    assert.deepEqual(await foreign.client.readForeign(NEW_GROUP_ID), { ok: true, value: other });
    assert.deepEqual(await foreign.client.readForeign(GROUP_ID), {
      ok: false,
      error: { kind: "response", message: "the group answer is not for this group" },
    });
    const moved = setup(reply(200, { moved: { group: other, witness: WITNESS } }), { skivVerify: moveVerifier });
    assert.deepEqual(await moved.client.readForeign(GROUP_ID), {
      ok: false,
      error: { kind: "response", message: "the group moved to a new id" },
    });
  });

  test("change epoch pins the new check", async () => {
    const next = group({ epoch: 2, check: OTHER_CHECK });
    const good = setup(reply(200, next), { skivVerify: verifier([[next, SIGNATURE, AUTHORITY]]) });
    assert.deepEqual(await good.client.changeEpoch(GROUP_ID, 1, OTHER_CHECK, AUTHORITY), { ok: true, value: next });
    assert.deepEqual(await good.client.changeEpoch(GROUP_ID, 1, CHECK, AUTHORITY), {
      ok: false,
      error: { kind: "response", message: "the group carries a different passphrase check" },
    });
  });

  test("read presence keeps the records in the order received", async () => {
    const a = { device: DEVICE, endpointId: "a", addresses: ["1.1.1.1:1"], ttlSeconds: 60 };
    const b = { device: OTHER_DEVICE, endpointId: "b", addresses: ["[::1]:2"], ttlSeconds: 60 };
    assert.deepEqual(await setup(reply(200, { peers: [b, a] })).client.readPresence(GROUP_ID), { ok: true, value: [b, a] });
  });
});

describe("helper operations", () => {
  test("the passphrase check must be derived and well-formed", () => {
    const cases: Array<[Answer, unknown]> = [
      [CHECK, { ok: true, value: CHECK }],
      [null, { ok: false, error: { kind: "check", message: "The passphrase check could not be derived." } }],
      [5, { ok: false, error: { kind: "check", message: "The passphrase check could not be derived." } }],
      ["short", { ok: false, error: { kind: "check", message: "the passphrase check is not 32 base64 bytes" } }],
    ];
    for (const [answer, result] of cases) {
      const host = new FakeHost({ skivCheck: answer });
      assert.deepEqual(new MatchmakerClient(BASE, host).passphraseCheck("correct horse battery"), result);
      assert.deepEqual(host.calls, [{ name: "skivCheck", payload: { passcode: "correct horse battery" } }]);
    }
  });

  test("keychain and clipboard steps succeed only on an exact true", () => {
    for (const answer of [true, false, null, "true", 1]) {
      const host = new FakeHost({ skivGroupKey: answer, skivForgetGroup: answer, clipboardSet: answer });
      const client = new MatchmakerClient(BASE, host);
      const good = answer === true;
      assert.deepEqual(
        client.storeGroupKey("correct horse battery", GROUP_ID, 3),
        good ? { ok: true, value: null } : { ok: false, error: { kind: "keychain", message: "The group key could not be stored in the keychain." } },
      );
      assert.deepEqual(
        client.forgetGroupKey(GROUP_ID),
        good ? { ok: true, value: null } : { ok: false, error: { kind: "keychain", message: "The group key could not be removed from the keychain." } },
      );
      assert.deepEqual(client.copyText(GROUP_ID), good ? { ok: true, value: null } : { ok: false, error: { kind: "clipboard" } });
      assert.deepEqual(host.calls.map((call) => [call.name, call.payload]), [
        ["skivGroupKey", { passcode: "correct horse battery", groupId: GROUP_ID, epoch: 3 }],
        ["skivForgetGroup", { groupId: GROUP_ID }],
        ["clipboardSet", { text: GROUP_ID }],
      ]);
    }
  });

  test("ask answers the entered text, or null for anything else", async () => {
    for (const [answer, result] of [["pw", "pw"], ["", ""], [null, null], [5, null]] as Array<[unknown, string | null]>) {
      const host = new FakeHost({ promptText: answer });
      assert.equal(await new MatchmakerClient(BASE, host).ask("Join group", "Enter the group id.", "Group id", false), result);
      assert.deepEqual(host.calls[0].payload, { title: "Join group", message: "Enter the group id.", placeholder: "Group id", secure: false });
    }
  });
});

describe("validating long lists", () => {
  // An answer may carry far more members or addresses than a call can take as arguments: it is
  // judged like any other, not thrown out by the engine.
  const count = 600_000;
  test("a group with very many members is validated and its first bad member named", () => {
    const members = new Array<string>(count).fill(DEVICE);
    const good = validateGroup({ ...group(), members });
    assert.ok(good.ok);
    assert.equal(good.value.members.length, count);
    members[count - 1] = "not a key";
    const bad = validateGroup({ ...group(), members });
    assert.deepEqual(bad, { ok: false, error: "the device key is not 32 base64 bytes" });
  });
  test("a presence with very many addresses is validated", () => {
    const addresses = new Array<string>(count).fill("127.0.0.1:4433");
    const presence = { device: DEVICE, endpointId: ENDPOINT, addresses, ttlSeconds: 60 };
    const good = validatePresence(presence);
    assert.ok(good.ok);
    assert.equal(good.value.addresses.length, count);
    addresses[count - 1] = "nowhere";
    assert.equal(validatePresence(presence).ok, false);
  });
});
