import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ADDRESSES, ENDPOINT_ID, NEW_PASSPHRASE, PASSPHRASE, World, checkOf, file, newSigner, signText } from "./support/world";
import { membershipStatement } from "../src/matchmaker/validate";
import { NativeTree } from "./support/realm";
import { FakeHost } from "./support/fake-host";
import { DEVICE, ENDPOINT, GROUP_ID, SIGNATURE, group } from "./support/fixtures";
import { GroupController, SYNC_FAILED_TEXT } from "../src/group/controller";
import { MatchmakerClient } from "../src/matchmaker/client";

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

describe("a stored group", () => {
  test("changing the passphrase moves the group to a new epoch and restarts the sync", async () => {
    const { world, group } = await withGroup();
    const calls = world.realm.calls.length;
    await world.press("Change passphrase", [NEW_PASSPHRASE, NEW_PASSPHRASE]);
    assert.deepEqual(
      world.named("promptText").map((p) => [p.title, p.message, p.placeholder, p.secure]),
      [
        ["Change the passphrase", "Choose a new passphrase of at least 12 characters. Every file key is re-wrapped at the new epoch.", "New passphrase", true],
        ["Change the passphrase", "Repeat the new passphrase.", "New passphrase", true],
      ],
    );
    assert.equal(world.message(), "The passphrase changed. The group is at a new epoch.");
    assert.equal(world.storedRecord()!.epoch, 2);
    assert.deepEqual(world.keychain.get(group.groupId), { epoch: 2, check: checkOf(NEW_PASSPHRASE) });
    assert.deepEqual(world.named("skivAdopt").at(-1), {
      oldGroupId: group.groupId,
      newGroupId: group.groupId,
      epoch: 2,
      passcode: NEW_PASSPHRASE,
      check: checkOf(NEW_PASSPHRASE),
    });
    assert.ok(world.labels().includes("text:Epoch 2"));
    // The old run's stop comes before the new run's start, once.
    const lifecycle = world.namesSince(calls).filter((name) => name === "skivStop" || name === "skivStart");
    assert.deepEqual(lifecycle, ["skivStop", "skivStart"]);
    assert.deepEqual(world.named("skivStart").at(-1), { groupId: group.groupId, epoch: 2 });
    assert.equal(world.pending("skivWatch").length, 1);
  });

  test("two different passphrases change nothing", async () => {
    const { world, group } = await withGroup();
    await world.press("Change passphrase", [NEW_PASSPHRASE, NEW_PASSPHRASE + "!"]);
    assert.equal(world.message(), "The passphrases do not match.");
    assert.equal(world.matchmaker.groups.get(group.groupId)!.epoch, 1);
    assert.equal(world.storedRecord()!.epoch, 1);
    assert.deepEqual(world.named("skivAdopt"), []);
  });

  test("a failed adoption keeps the new epoch, and the stale start asks to unlock it", async () => {
    const { world } = await withGroup();
    world.async.skivAdopt = () => false;
    await world.press("Change passphrase", [NEW_PASSPHRASE, NEW_PASSPHRASE]);
    assert.ok(world.shownTexts().includes("The group key could not be adopted."));
    assert.equal(world.storedRecord()!.epoch, 2);
    assert.equal(world.message(), "The group passphrase changed. Enter the new passphrase to continue.");
    assert.ok(world.hasButton("Unlock new passphrase"));
    assert.ok(!world.hasButton("Change passphrase"));
  });

  test("a group whose epoch rose elsewhere goes stale until its new passphrase is unlocked", async () => {
    const { world, group } = await withGroup({ others: [newSigner().publicKey] });
    const remote = world.matchmaker.groups.get(group.groupId)!;
    remote.epoch = 2;
    remote.check = checkOf(NEW_PASSPHRASE);
    await world.tick();
    assert.equal(world.storedRecord()!.epoch, 2);
    assert.deepEqual(world.named("skivStart").at(-1), { groupId: group.groupId, epoch: 2 });
    assert.equal(world.message(), "The group passphrase changed. Enter the new passphrase to continue.");
    assert.ok(world.hasButton("Unlock new passphrase"));
    assert.ok(!world.hasButton("Change passphrase"));
    assert.ok(!world.hasButton("Remove"), "no removal while stale");
    // A stale run neither passes nor watches.
    assert.equal(world.pending("skivWatch").length, 0);

    const unlocks: Array<[string, string | null]> = [
      ["short", "the passphrase needs at least 12 characters"],
      [PASSPHRASE, "The passphrase does not match the group."],
      [NEW_PASSPHRASE, "The new passphrase is stored."],
    ];
    for (const [answer, text] of unlocks) {
      await world.press("Unlock new passphrase", [answer]);
      assert.equal(world.message(), text, answer);
    }
    assert.deepEqual(world.named("promptText").at(-1), {
      title: "Unlock the new passphrase",
      message: "Enter the new group passphrase, at least 12 characters.",
      placeholder: "Passphrase",
      secure: true,
    });
    assert.deepEqual(world.keychain.get(group.groupId), { epoch: 2, check: checkOf(NEW_PASSPHRASE) });
    assert.ok(world.hasButton("Change passphrase"));
    assert.equal(world.named("skivStart").length, 3);
    assert.equal(world.pending("skivWatch").length, 1);
  });

  test("a stale start at launch shows the unlock button and starting clears", async () => {
    const world = new World();
    world.held.add("skivStart");
    world.storedGroup({ epoch: 2, keyEpoch: 1 });
    await world.boot();
    assert.equal(world.busyLabel(), "Starting sync\u2026");
    world.held.delete("skivStart");
    await world.drive();
    assert.equal(world.busyLabel(), null);
    assert.equal(world.message(), "The group passphrase changed. Enter the new passphrase to continue.");
    assert.ok(world.hasButton("Unlock new passphrase"));
  });

  test("a start without a stored key reports an unexpected endpoint and runs no pass", async () => {
    const world = new World();
    const group = world.storedGroup();
    world.keychain.delete(group.groupId);
    await world.boot();
    assert.equal(world.message(), "The data plane answered something unexpected: the endpoint is not valid");
    assert.equal(world.busyLabel(), null);
    assert.ok(world.hasButton("Change passphrase"), "not stale");
    assert.deepEqual(world.named("skivFiles"), []);
    assert.equal(world.pending("skivWatch").length, 0);
  });

  test("a run that finds a reset pending starts nothing and does not stay starting", async () => {
    const world = new World();
    const group = world.storedGroup({ epoch: 2, keyEpoch: 1 });
    await world.boot();
    assert.ok(world.hasButton("Unlock new passphrase"));
    world.matchmaker.reset(group.groupId, "x".repeat(43), group.check);
    await world.press("Refresh group");
    assert.equal(world.message(), "This group was reset.");
    const starts = world.named("skivStart").length;
    await world.press("Unlock new passphrase", [PASSPHRASE]);
    assert.equal(world.message(), "The new passphrase is stored.");
    assert.equal(world.named("skivStart").length, starts);
    assert.equal(world.busyLabel(), null);
    assert.ok(world.hasButton("Join reset group"));
  });

  test("removing a device resets the group to a new id when the key is adopted", async () => {
    const other = newSigner().publicKey;
    const { world, group } = await withGroup({ others: [other] });
    assert.ok(world.labels().includes("text:Members (2)"));
    await world.press("Remove", [PASSPHRASE]);
    assert.deepEqual(world.named("promptText").at(-1), {
      title: "Remove a device",
      message: "This resets the group id. Enter the group passphrase to keep the files.",
      placeholder: "Passphrase",
      secure: true,
    });
    const moved = world.storedRecord()!;
    assert.notEqual(moved.groupId, group.groupId);
    assert.deepEqual(moved.members, [world.device.publicKey]);
    assert.equal(world.message(), "The device is removed and the group id changed.");
    assert.ok(world.keychain.has(moved.groupId) && !world.keychain.has(group.groupId));
    assert.ok(world.labels().includes("text:Group " + moved.groupId));
    assert.ok(!world.hasButton("Join reset group"));
    assert.deepEqual(world.named("skivStart").at(-1), { groupId: moved.groupId, epoch: 1 });
  });

  test("a reset whose adoption fails waits for the reset group's passphrase", async () => {
    const other = newSigner().publicKey;
    const { world, group } = await withGroup({ others: [other] });
    world.files = [file(1)];
    await world.tick();
    const adopt = world.async.skivAdopt;
    world.async.skivAdopt = () => false;
    await world.press("Remove", [PASSPHRASE]);
    const newId = [...world.matchmaker.moves.values()][0].group.groupId;
    assert.equal(world.message(), "The group was reset. Enter its passphrase to continue.");
    assert.equal(world.storedRecord()!.groupId, group.groupId);
    assert.ok(world.labels().includes("text:The group reset to " + newId));
    assert.ok(world.labels().includes("text:Files (0)"));
    assert.ok(world.labels().includes("text:Peers online: 0"));
    assert.deepEqual(world.named("skivPeers").at(-1), { peers: [] });
    // Parked: the data plane stopped, which drops the waiting watch, and nothing runs.
    assert.equal(world.pending("skivWatch").length, 0);
    assert.equal(world.named("skivStop").length, 1);

    world.async.skivAdopt = adopt;
    const joins: Array<[string, string]> = [
      ["short", "the passphrase needs at least 12 characters"],
      [NEW_PASSPHRASE, "The passphrase does not match the group."],
      [PASSPHRASE, "The group is at its new id."],
    ];
    for (const [answer, text] of joins) {
      await world.press("Join reset group", [answer]);
      assert.equal(world.message(), text, answer);
    }
    assert.deepEqual(world.named("promptText").at(-1), {
      title: "Join the reset group",
      message: "Enter the group passphrase to keep the files.",
      placeholder: "Passphrase",
      secure: true,
    });
    assert.equal(world.storedRecord()!.groupId, newId);
    assert.ok(!world.hasButton("Join reset group"));
    assert.deepEqual(world.named("skivStart").at(-1), { groupId: newId, epoch: 1 });
    assert.ok(world.labels().includes("text:file-1.txt \u00b7 1.0 KB \u00b7 Ready"));
  });

  test("a presence read refused with 410 finds the reset; a 403 for a group that did not move changes nothing", async () => {
    const { world, group } = await withGroup();
    world.matchmaker.intercept = (method, path) =>
      method === "GET" && path.endsWith("/presence") ? { status: 403, body: '{"error":"not yet"}' } : undefined;
    let calls = world.realm.calls.length;
    await world.tick();
    assert.equal(world.message(), null);
    // The refresh read the group, the pass read it again and published this device.
    const requests = world.matchmaker.requests.slice(-4).map((r) => r.method + " " + r.path.replace(group.groupId, "G"));
    assert.deepEqual(requests, ["GET /v1/groups/G/presence", "GET /v1/groups/G", "GET /v1/groups/G", "PUT /v1/groups/G/presence"]);
    assert.ok(world.namesSince(calls).includes("skivFiles"));

    world.matchmaker.intercept = null;
    world.matchmaker.reset(group.groupId, "x".repeat(43), group.check);
    calls = world.realm.calls.length;
    await world.tick();
    assert.equal(world.message(), "This group was reset.");
    assert.ok(world.hasButton("Join reset group"));
    const names = world.namesSince(calls);
    assert.ok(names.includes("skivStop"));
    assert.ok(!names.includes("skivFiles"), "the pass stopped at the reset");
    assert.equal(world.matchmaker.requests.at(-1)!.method, "GET");
    assert.equal(world.pending("skivWatch").length, 0);
  });

  const refreshes: Array<[string, number, number]> = [
    ["the same epoch", 2, 2],
    ["a higher epoch", 3, 3],
    ["a lower epoch", 1, 2],
  ];
  for (const [name, remoteEpoch, shownEpoch] of refreshes) {
    test(`refreshing a group shown at ${name}`, async () => {
      const world = new World();
      const group = world.storedGroup({ epoch: 2 });
      world.matchmaker.groups.get(group.groupId)!.epoch = remoteEpoch;
      await world.boot();
      // The start-up refresh already took the group as the matchmaker shows it.
      assert.equal(world.storedRecord()!.epoch, shownEpoch);
      assert.ok(world.labels().includes("text:Epoch " + shownEpoch));
      world.held.add("httpRequest");
      const calls = world.realm.calls.length;
      await world.press("Refresh group");
      assert.equal(world.busyLabel(), "Refreshing group\u2026");
      await world.press("Refresh group");
      assert.equal(world.pending("httpRequest").length, 1, "one refresh at a time");
      world.held.delete("httpRequest");
      await world.drive();
      assert.equal(world.busyLabel(), null);
      assert.equal(world.message(), null);
      assert.equal(world.storedRecord()!.epoch, shownEpoch);
      assert.ok(world.namesSince(calls).includes("skivFiles"), "a sync pass follows the refresh");
    });
  }

  test("the start-up refresh shows its failure and accepts the same epoch", async () => {
    const world = new World();
    world.storedGroup();
    world.matchmaker.intercept = (method, path) => (method === "GET" && !path.endsWith("/presence") ? { status: 500, body: "" } : undefined);
    await world.boot();
    assert.equal(world.message(), "The matchmaker refused the request (500): no detail");
  });

  test("leaving tells the matchmaker, forgets the key and returns to the welcome screen", async () => {
    const { world, group } = await withGroup();
    world.sync.skivForgetGroup = () => false;
    await world.press("Leave group");
    assert.equal(world.message(), "The group key could not be removed from the keychain.");
    assert.ok(world.hasButton("Leave group"));
    world.matchmaker.intercept = () => ({ status: 404, body: '{"error":"no such group"}' });
    await world.press("Leave group");
    assert.equal(world.message(), "The matchmaker refused the request (404): no such group");
    world.matchmaker.intercept = null;
    world.sync.skivForgetGroup = ({ groupId }) => world.keychain.delete(groupId);
    const calls = world.realm.calls.length;
    await world.press("Leave group");
    assert.equal(world.message(), "This device left the group.");
    assert.equal(world.store.get("skiv.group"), "");
    assert.ok(!world.keychain.has(group.groupId));
    assert.ok(!world.matchmaker.groups.get(group.groupId)!.members.includes(world.device.publicKey));
    assert.ok(world.hasButton("Create group"));
    assert.equal(world.app().children[0].attributes.height, "320");
    assert.ok(world.namesSince(calls).includes("skivStop"));
  });

  test("forgetting works while a flow runs and discards the passphrase", async () => {
    const { world, group } = await withGroup();
    world.held.add("skivImport");
    await world.press("Import files");
    assert.equal(world.busyLabel(), "Working\u2026");
    await world.press("Forget this group");
    assert.equal(world.message(), "This device forgot the group. Its passphrase was discarded.");
    assert.equal(world.store.get("skiv.group"), "");
    assert.ok(!world.keychain.has(group.groupId));
    assert.ok(world.hasButton("Create group"));
  });

  test("a flow that resumes after the group was forgotten does not bring it back", async () => {
    const { world, group } = await withGroup();
    world.held.add("httpRequest");
    await world.press("Change passphrase", [NEW_PASSPHRASE, NEW_PASSPHRASE]);
    assert.equal(world.pending("httpRequest").length, 1);
    await world.press("Forget this group");
    world.held.delete("httpRequest");
    await world.drive();
    assert.equal(world.store.get("skiv.group"), "");
    assert.ok(world.hasButton("Create group"));
    assert.ok(!world.keychain.has(group.groupId));
    // Overtaken by Forget, the flow ends silently: Forget's text stays.
    assert.equal(world.message(), "This device forgot the group. Its passphrase was discarded.");
  });

  test("a pass for a group that is gone stops after its next await", async () => {
    const { world } = await withGroup();
    world.held.add("httpRequest");
    await world.tick();
    assert.equal(world.pending("httpRequest").length, 1);
    await world.press("Forget this group");
    const calls = world.realm.calls.length;
    world.held.delete("httpRequest");
    await world.drive();
    const after = world.namesSince(calls);
    assert.ok(!after.includes("httpRequest"), "no further matchmaker request");
    assert.ok(!after.includes("skivFiles") && !after.includes("skivPeers") && !after.includes("skivWatch"));
  });

  test("start and stop never overlap, and at most one watch is outstanding", async () => {
    const world = new World();
    const group = world.storedGroup();
    world.keychain.set(group.groupId, { epoch: 2, check: group.check });
    world.matchmaker.groups.get(group.groupId)!.epoch = 2;
    world.held.add("skivStart");
    await world.boot();
    // The start-up refresh raised the epoch while the first start was still running: the
    // old run's stop and the new run's start wait for it.
    assert.equal(world.storedRecord()!.epoch, 2);
    assert.deepEqual(world.named("skivStart"), [{ groupId: group.groupId, epoch: 1 }]);
    assert.deepEqual(world.named("skivStop"), []);
    const calls = world.realm.calls.length;
    await world.answer(world.pending("skivStart")[0], { endpointId: ENDPOINT_ID, addresses: ADDRESSES });
    assert.deepEqual(world.namesSince(calls), ["skivStop", "skivStart"]);
    assert.deepEqual(world.named("skivStart").at(-1), { groupId: group.groupId, epoch: 2 });
    world.held.delete("skivStart");
    await world.drive();
    for (let tick = 0; tick < 3; tick++) {
      assert.equal(world.pending("skivWatch").length, 1);
      await world.press("Refresh group");
      assert.equal(world.pending("skivWatch").length, 1);
      await world.tick();
    }
    assert.equal(world.named("skivWatch").length, 4);
    assert.equal(world.pending("skivWatch").length, 1);
  });
});

describe("real use: races and refused groups", () => {
  test("a member list that changed at the same epoch is saved and shown; an identical one changes nothing", async () => {
    const { world, group } = await withGroup();
    assert.ok(world.labels().includes("text:Members (1)"));
    const other = newSigner().publicKey;
    group.members.push(other);
    await world.tick();
    assert.ok(world.labels().includes("text:Members (2)"));
    assert.deepEqual(world.storedRecord()!.members, group.members);
    const stored = world.store.get("skiv.group");
    const sets = world.named("keyValueSet").length;
    await world.tick();
    assert.equal(world.store.get("skiv.group"), stored);
    assert.equal(world.named("keyValueSet").length, sets, "an identical list is not saved again");
  });

  test("a pass that lists the same files sends the shell nothing; a changed file changes its row only", async () => {
    const { world } = await withGroup();
    world.files = [file(1), file(2), file(3)];
    await world.tick();
    assert.ok(world.labels().includes("text:file-2.txt \u00b7 2.0 KB \u00b7 Ready"));
    const before = world.stream.length;
    // The shell answers with new but equal records, as it does on every pass.
    world.files = world.files.map((entry) => ({ ...entry }));
    await world.tick();
    assert.deepEqual(world.stream.slice(before), []);

    world.files = [file(1), file(2, { available: false }), file(3)];
    await world.tick();
    const summary = NativeTree.flatten(world.app()).find((n) => n.attributes.text === "file-2.txt \u00b7 2.0 KB \u00b7 Syncing")!;
    const row = NativeTree.flatten(world.app()).find((n) => n.children[0]?.id === summary.id)!;
    const sent = world.stream.slice(before);
    // The new text, and handlers for the new record on that row's buttons; nothing is created,
    // removed or placed, and no other row hears of it.
    assert.deepEqual(
      sent.filter((c) => c.op !== "setupEventListener"),
      [{ op: "attribute", id: summary.id, name: "text", value: "file-2.txt \u00b7 2.0 KB \u00b7 Syncing" }],
    );
    const rowIds = new Set(row.children.map((n) => n.id));
    const otherButtons = NativeTree.flatten(world.app()).filter((n) => n.kind === "macos_ns_button" && !rowIds.has(n.id));
    const rewired = new Set(sent.map((c) => c.id));
    assert.deepEqual(
      otherButtons.filter((n) => rewired.has(n.id)).map((n) => n.attributes.title),
      [],
    );
  });

  test("a device removed from its group stops asking, says so, keeps its files and offers Forget", async () => {
    const other = newSigner().publicKey;
    const { world, group } = await withGroup({ others: [other] });
    world.files = [world.files[0] ?? file(1)];
    await world.tick();
    group.members = [other];
    await world.tick();
    assert.equal(world.message(), "This device was removed from the group. It is no longer a member.");
    const labels = world.labels();
    assert.ok(labels.includes("text:file-1.txt \u00b7 1.0 KB \u00b7 Ready"), "the files stay listed");
    for (const gone of ["button:Remove", "button:Change passphrase", "button:Refresh group", "button:Leave group", "button:Import files"]) {
      assert.ok(!labels.includes(gone), gone);
    }
    assert.ok(!labels.some((label) => label.startsWith("text:Peers online")));
    assert.ok(world.hasButton("Forget this group"));
    assert.equal(world.pending("skivWatch").length, 0, "the sync loop stopped");
    const requests = world.matchmaker.requests.length;
    await world.drive();
    assert.equal(world.matchmaker.requests.length, requests, "no more refused requests");

    await world.press("Forget this group");
    assert.ok(world.hasButton("Create group"));
  });

  test("Forget during a key adoption ends the flow silently and leaves no key behind", async () => {
    const { world, group } = await withGroup();
    world.held.add("skivAdopt");
    await world.press("Change passphrase", [NEW_PASSPHRASE, NEW_PASSPHRASE]);
    assert.equal(world.pending("skivAdopt").length, 1);
    await world.press("Forget this group");
    const forgotten = "This device forgot the group. Its passphrase was discarded.";
    assert.equal(world.message(), forgotten);
    // The shell finishes the adoption and stores the new key; the flow must take it back.
    const adoption = world.pending("skivAdopt")[0];
    world.keychain.set(group.groupId, { epoch: 2, check: checkOf(NEW_PASSPHRASE) });
    await world.answer(adoption, true);
    assert.equal(world.message(), forgotten);
    assert.ok(!world.keychain.has(group.groupId), "no key of the forgotten group is left");
    assert.ok(world.hasButton("Create group"));
    assert.equal(world.storedRecord(), null);
  });

  test("a file action answered after Forget changes neither the list nor the message", async () => {
    const { world } = await withGroup();
    world.held.add("skivImport");
    await world.press("Import files");
    await world.press("Forget this group");
    const forgotten = world.message();
    await world.answer(world.pending("skivImport")[0], [file(2)]);
    assert.equal(world.message(), forgotten);
    assert.ok(!world.shownTexts().some((text) => text.startsWith("Imported")));
  });

  test("an answer that is not JSON ends the start in a message instead of leaving it spinning", async () => {
    const world = new World();
    world.storedGroup();
    world.held.add("skivStart");
    await world.boot();
    assert.equal(world.busyLabel(), "Starting sync\u2026");
    const start = world.pending("skivStart")[0];
    const { commands } = await world.realm.answer(start.id!, "{not json");
    world.tree.apply(commands);
    assert.equal(world.busyLabel(), null);
    assert.notEqual(world.message(), null);
  });
});

describe("a sync pass that throws", () => {
  // Every answer that crosses the bridge is JSON, decoded and validated field by field, so no
  // answer of the shell makes a pass throw; a record whose field cannot be read stands in for
  // a fault inside the pass.
  const unreadable = () => [
    {
      get id(): string {
        throw new Error("the record cannot be read");
      },
    },
  ];

  function controllerWith(files: Array<() => unknown>) {
    let watch: (answer: unknown) => void = () => {};
    const host = new FakeHost({
      keyValueGet: JSON.stringify(group()),
      skivVerify: true,
      skivDeviceKey: DEVICE,
      unixTime: 1765800000,
      skivSign: SIGNATURE,
      httpRequest: { status: 503, body: "" },
      skivStart: { endpointId: ENDPOINT, addresses: [] },
      skivFiles: () => (files.shift() ?? (() => []))(),
      skivWatch: () => new Promise((resolve) => (watch = resolve)),
    });
    const controller = new GroupController(host, new MatchmakerClient("http://127.0.0.1:9", host));
    return { host, controller, tick: () => watch(true) };
  }

  const settle = () => new Promise((done) => setImmediate(done));

  const cases: Array<[string, Array<() => unknown>, number]> = [
    ["in the first pass, while the start is shown", [unreadable], 0],
    ["in a pass after a watch answer", [() => [], unreadable], 1],
  ];
  for (const [name, files, watches] of cases) {
    test(`ends the loop with a message ${name}`, async () => {
      const { host, controller, tick } = controllerWith(files);
      controller.syncLoop(GROUP_ID, 1);
      assert.equal(controller.state.starting, true);
      await settle();
      if (watches > 0) {
        assert.equal(controller.state.message, null);
        tick();
        await settle();
      }
      assert.equal(controller.state.message, SYNC_FAILED_TEXT);
      assert.equal(controller.state.starting, false, "no start is left showing");
      assert.equal(host.named("skivWatch").length, watches, "no further watch");
    });
  }
});
