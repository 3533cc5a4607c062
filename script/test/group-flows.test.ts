import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ADDRESSES, ENDPOINT_ID, NEW_PASSPHRASE, PASSPHRASE, World, checkOf, file, newSigner, signText } from "./support/world";
import { membershipStatement } from "../src/matchmaker/validate";

const CREATE_PROMPT = {
  title: "Create a group",
  message: "Choose a passphrase of at least 12 characters. It derives the group keys and never leaves this device.",
  placeholder: "Passphrase",
  secure: true,
};

async function welcome(): Promise<World> {
  const world = new World();
  await world.boot();
  assert.ok(world.hasButton("Create group"));
  return world;
}

async function withGroup(options: Parameters<World["storedGroup"]>[0] = {}) {
  const world = new World();
  const group = world.storedGroup(options);
  await world.boot();
  return { world, group };
}

describe("create and join", () => {
  test("creating a group stores its key and record, shows its panel and starts the sync", async () => {
    const world = await welcome();
    world.files = [file(1)];
    await world.press("Create group", [PASSPHRASE]);

    assert.deepEqual(world.named("promptText"), [CREATE_PROMPT]);
    const stored = world.storedRecord()!;
    assert.equal(stored.check, checkOf(PASSPHRASE));
    assert.deepEqual(stored.members, [world.device.publicKey]);
    assert.deepEqual(world.keychain.get(stored.groupId), { epoch: 1, check: checkOf(PASSPHRASE) });
    assert.equal(world.message(), "The group is ready.");
    assert.equal(world.busyLabel(), null);
    const labels = world.labels();
    assert.ok(labels.includes("text:Group " + stored.groupId));
    assert.ok(labels.includes("text:" + world.device.publicKey.slice(0, 12) + "\u2026 (this device)"));
    assert.ok(labels.includes("text:file-1.txt \u00b7 1.0 KB \u00b7 Ready"));
    assert.equal(world.app().children[0].attributes.height, "760");
    // The loop started the data plane for the new group, published this device and listed
    // the files; the next pass waits for the ticker.
    assert.deepEqual(world.named("skivStart"), [{ groupId: stored.groupId, epoch: 1 }]);
    assert.deepEqual(world.matchmaker.presence.get(stored.groupId), [
      { device: world.device.publicKey, endpointId: ENDPOINT_ID, addresses: ADDRESSES, ttlSeconds: 60 },
    ]);
    assert.equal(world.pending("skivWatch").length, 1);
    // The passphrase went to the keychain's derivations only, never to the matchmaker.
    assert.ok(world.matchmaker.requests.every((request) => !request.body.includes(PASSPHRASE)));
  });

  test("the busy label shows while the flow runs, and a cancelled prompt ends silently", async () => {
    const world = await welcome();
    await world.press("Create group");
    assert.equal(world.busyLabel(), "Working\u2026");
    // A second press while busy asks nothing more.
    await world.press("Create group");
    assert.equal(world.pending("promptText").length, 1);
    await world.answer(world.pending("promptText")[0], null);
    assert.equal(world.busyLabel(), null);
    assert.equal(world.message(), null);
    assert.equal(world.storedRecord(), null);
    assert.ok(world.hasButton("Create group"));
  });

  const createFailures: Array<[string, (world: World) => void, string]> = [
    ["a short passphrase", () => {}, "the passphrase needs at least 12 characters"],
    ["no passphrase check", (w) => (w.sync.skivCheck = () => null), "The passphrase check could not be derived."],
    ["a malformed check", (w) => (w.sync.skivCheck = () => "short"), "the passphrase check is not 32 base64 bytes"],
    [
      "a refusing matchmaker",
      (w) => (w.matchmaker.intercept = () => ({ status: 503, body: '{"error":"maintenance"}' })),
      "The matchmaker refused the request (503): maintenance",
    ],
    ["no matchmaker answer", (w) => (w.async.httpRequest = () => null), "The matchmaker could not be reached: the matchmaker did not answer"],
    [
      "a group signed by another key",
      (w) =>
        (w.async.httpRequest = (request) => {
          const answer = w.matchmaker.handle(request);
          const record = JSON.parse(answer.body);
          record.signature = signText(newSigner(), membershipStatement(record));
          return { status: answer.status, body: JSON.stringify(record) };
        }),
      "The matchmaker answered something unexpected: the member list is not signed by the group authority",
    ],
    ["a refusing keychain", (w) => (w.sync.skivGroupKey = () => false), "The group key could not be stored in the keychain."],
  ];
  for (const [name, setup, text] of createFailures) {
    test(`creating fails with ${name}`, async () => {
      const world = await welcome();
      setup(world);
      await world.press("Create group", [name === "a short passphrase" ? "eleven char" : PASSPHRASE]);
      assert.equal(world.message(), text);
      assert.equal(world.busyLabel(), null);
      assert.equal(world.storedRecord(), null);
      assert.ok(world.hasButton("Create group"));
      assert.deepEqual(world.named("skivStart"), []);
    });
  }

  test("joining checks the id, then the passphrase against the group", async () => {
    const world = await welcome();
    const other = newSigner().publicKey;
    const existing = world.matchmaker.addGroup([other], checkOf(PASSPHRASE));
    const cases: Array<[Array<string | null>, string | null]> = [
      [[null], null],
      [["not an id"], "the group id is not 16 base64 bytes"],
      [["  " + existing.groupId + " ", null], null],
      [[existing.groupId, "short"], "the passphrase needs at least 12 characters"],
      [["A".repeat(22), PASSPHRASE], "The matchmaker refused the request (404): no such group"],
      [[existing.groupId, NEW_PASSPHRASE], "The matchmaker refused the request (403): the passphrase check does not match"],
    ];
    for (const [answers, text] of cases) {
      await world.press("Join group", answers);
      assert.equal(world.message(), text, answers.join(" / "));
      assert.equal(world.storedRecord(), null);
    }
    const before = world.named("promptText").length;
    await world.press("Join group", [" " + existing.groupId + "\n", PASSPHRASE]);
    assert.deepEqual(world.named("promptText").slice(before), [
      { title: "Join a group", message: "Enter the group id you were given.", placeholder: "Group id", secure: false },
      {
        title: "Join a group",
        message: "Enter the group passphrase, at least 12 characters. It never leaves this device.",
        placeholder: "Passphrase",
        secure: true,
      },
    ]);
    assert.equal(world.message(), "Joined the group.");
    assert.deepEqual(world.storedRecord()!.members, [other, world.device.publicKey]);
    assert.deepEqual(world.keychain.get(existing.groupId), { epoch: 1, check: checkOf(PASSPHRASE) });
    assert.ok(world.labels().includes("text:Members (2)"));
    assert.deepEqual(world.named("skivStart"), [{ groupId: existing.groupId, epoch: 1 }]);
  });
});
