import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ADDRESSES, ENDPOINT_ID, NEW_PASSPHRASE, PASSPHRASE, World, checkOf, file, fileId, newSigner } from "./support/world";
import type { Command } from "./support/realm";

async function withFiles() {
  const world = new World();
  const group = world.storedGroup();
  world.files = [file(1), file(2)];
  await world.boot();
  assert.deepEqual(rows(world), ["file-1.txt", "file-2.txt"]);
  return { world, group };
}

// File names in list order, from the rows' summaries.
function rows(world: World): string[] {
  return world
    .labels()
    .filter((label) => label.includes(" \u00b7 "))
    .map((label) => label.slice("text:".length).split(" \u00b7 ")[0]);
}

const FAILED = "The data plane answered something unexpected: ";

describe("file flows", () => {
  test("import replaces the list with the answer; cancelling lists nothing until the next pass", async () => {
    const { world } = await withFiles();
    const cases: Array<[unknown, string, string[]]> = [
      [[file(3), file(4, { name: "  spaced.pdf  " })], "Imported 2 file(s).", ["file-3.txt", "spaced.pdf"]],
      [[], "Imported 0 file(s).", []],
      [null, FAILED + "the files are not a list", []],
      [[file(5), { ...file(6), id: "A".repeat(64) }], FAILED + "the file id is not a blob hash", []],
    ];
    for (const [answer, text, names] of cases) {
      world.async.skivImport = () => answer;
      await world.press("Import files");
      assert.equal(world.message(), text);
      assert.deepEqual(rows(world), names, text);
    }
    await world.tick();
    assert.deepEqual(rows(world), ["file-1.txt", "file-2.txt"]);
  });

  test("a pass takes the file list only when its generation changed, and again after a flow replaced the list shown", async () => {
    const { world } = await withFiles();
    assert.equal(world.listings.at(-1), "files");
    await world.tick();
    assert.equal(world.listings.at(-1), "unchanged");
    assert.deepEqual(rows(world), ["file-1.txt", "file-2.txt"]);

    world.files = [file(3), ...world.files];
    await world.tick();
    assert.equal(world.listings.at(-1), "files");
    assert.deepEqual(rows(world), ["file-3.txt", "file-1.txt", "file-2.txt"]);

    // The import shows its answer, and the vault's listing keeps its generation here: the
    // next pass holds none, as the list shown is no longer the listing's, and takes it whole.
    world.async.skivImport = () => [file(4)];
    await world.press("Import files");
    assert.deepEqual(rows(world), ["file-4.txt"]);
    await world.tick();
    assert.deepEqual(world.named("skivFiles").at(-1), { generation: null });
    assert.equal(world.listings.at(-1), "files");
    assert.deepEqual(rows(world), ["file-3.txt", "file-1.txt", "file-2.txt"]);
    const before = world.stream.length;
    await world.tick();
    assert.equal(world.listings.at(-1), "unchanged");
    assert.deepEqual(world.stream.slice(before), [], "an unchanged vault renders nothing");

    // A shell that names no generation answers the bare list, and every pass takes it.
    world.sync.skivFiles = () => [file(3)];
    await world.tick();
    assert.deepEqual(rows(world), ["file-3.txt"]);
    world.sync.skivFiles = () => [file(1)];
    await world.tick();
    assert.deepEqual(world.named("skivFiles").at(-1), { generation: null });
    assert.deepEqual(rows(world), ["file-1.txt"]);
  });

  test("download saves under the file's name, or says why not", async () => {
    const { world } = await withFiles();
    const cases: Array<[unknown, string]> = [
      ["saved", "Downloaded file-2.txt."],
      ["cancelled", "Download cancelled."],
      ["failed", "The file could not be saved."],
      [null, "The file could not be saved."],
    ];
    for (const [answer, text] of cases) {
      world.async.skivDownload = () => answer;
      await world.press("Download", [], 1);
      assert.equal(world.message(), text);
    }
    assert.deepEqual(world.named("skivDownload")[0], { id: fileId(2), name: "file-2.txt" });
  });

  test("details toggle per file; rename trims and validates the new name", async () => {
    const { world } = await withFiles();
    await world.press("Details", [], 1);
    assert.ok(world.labels().includes("text:Name: file-2.txt"));
    await world.press("Details");
    assert.ok(world.labels().includes("text:Name: file-1.txt"));
    assert.ok(!world.labels().includes("text:Name: file-2.txt"), "one file's details at a time");
    const cases: Array<[string | null, unknown, string | null]> = [
      [null, true, null],
      ["   ", true, "the file name is empty or carries a forbidden character"],
      ["a/b.txt", true, "the file name is empty or carries a forbidden character"],
      ["ok.txt", false, FAILED + "the file could not be renamed"],
      ["  report final.pdf ", true, "Renamed to report final.pdf."],
    ];
    for (const [answer, renamed, text] of cases) {
      world.sync.skivRename = () => renamed;
      await world.press("Rename", [answer]);
      assert.equal(world.message(), text, String(answer));
    }
    assert.deepEqual(world.named("promptText").at(-1), {
      title: "Rename the file",
      message: "Enter a new name for the file.",
      placeholder: "File name",
      secure: false,
    });
    assert.deepEqual(world.named("skivRename"), [
      { id: fileId(1), name: "ok.txt" },
      { id: fileId(1), name: "report final.pdf" },
    ]);
    assert.deepEqual(rows(world), ["report final.pdf", "file-2.txt"]);
    await world.press("Hide details");
    assert.ok(!world.labels().includes("text:Name: report final.pdf"));
  });

  test("delete removes the file and shows its message in the same batch", async () => {
    const { world } = await withFiles();
    world.sync.skivDelete = () => false;
    await world.press("Details");
    await world.press("Delete");
    assert.equal(world.message(), FAILED + "the file could not be deleted");
    assert.deepEqual(rows(world), ["file-1.txt", "file-2.txt"]);
    world.sync.skivDelete = () => true;
    const commands: Command[] = await world.press("Delete");
    assert.ok(commands.some((c) => c.op === "attribute" && c.value === "Deleted file-1.txt."));
    assert.ok(commands.some((c) => c.op === "attribute" && c.value === "Files (1)"));
    assert.deepEqual(rows(world), ["file-2.txt"]);
    assert.ok(!world.labels().some((label) => label.startsWith("text:Name: ")), "the details collapsed");
    assert.deepEqual(world.named("skivDelete").at(-1), { id: fileId(1) });
  });

  test("replace puts the new record in the old one's place and expands it", async () => {
    const { world } = await withFiles();
    const cases: Array<[unknown, string, string[]]> = [
      ["cancelled", "Replace cancelled.", ["file-1.txt", "file-2.txt"]],
      [null, FAILED + "the file could not be replaced", ["file-1.txt", "file-2.txt"]],
      [{ ...file(7), device: "short" }, FAILED + "the file could not be replaced", ["file-1.txt", "file-2.txt"]],
      [file(7), "Replaced file-1.txt.", ["file-7.txt", "file-2.txt"]],
    ];
    await world.press("Details");
    for (const [answer, text, names] of cases) {
      world.async.skivReplace = () => answer;
      await world.press("Replace");
      assert.equal(world.message(), text);
      assert.deepEqual(rows(world), names);
    }
    assert.ok(world.labels().includes("text:Name: file-7.txt"));
  });

  test("copy puts the copy first", async () => {
    const { world } = await withFiles();
    await world.press("Details", [], 1);
    world.async.skivCopy = () => null;
    await world.press("Copy");
    assert.equal(world.message(), FAILED + "the file could not be copied");
    world.async.skivCopy = () => file(9, { name: "file-2.txt" });
    await world.press("Copy");
    assert.equal(world.message(), "Copied file-2.txt.");
    assert.deepEqual(rows(world), ["file-2.txt", "file-1.txt", "file-2.txt"]);
    assert.deepEqual(world.named("skivCopy"), [{ id: fileId(2) }, { id: fileId(2) }]);
  });

  test("move checks the target group and its passphrase before moving", async () => {
    const { world, group } = await withFiles();
    const other = newSigner().publicKey;
    const target = world.matchmaker.addGroup([other, world.device.publicKey], checkOf(NEW_PASSPHRASE), 3);
    const foreign = world.matchmaker.addGroup([other], checkOf(NEW_PASSPHRASE));
    const gone = world.matchmaker.addGroup([world.device.publicKey], checkOf(NEW_PASSPHRASE));
    world.matchmaker.reset(gone.groupId, other, gone.check);
    await world.press("Details");
    const cases: Array<[Array<string | null>, unknown, string | null]> = [
      [[null], true, null],
      [["nope"], true, "the group id is not 16 base64 bytes"],
      [["A".repeat(22)], true, "The matchmaker refused the request (404): no such group"],
      [[gone.groupId], true, "The matchmaker answered something unexpected: the group moved to a new id"],
      [[foreign.groupId], true, "The matchmaker refused the request (403): not a member"],
      [[target.groupId, null], true, null],
      [[target.groupId, "short"], true, "the passphrase needs at least 12 characters"],
      [[target.groupId, PASSPHRASE], true, "The passphrase does not match the target group."],
      [[target.groupId, NEW_PASSPHRASE], "wrong", "The passphrase does not match the group."],
      [[target.groupId, NEW_PASSPHRASE], false, FAILED + "the file could not be moved"],
      [[group.groupId, PASSPHRASE], true, "The file is already in this group."],
      [[" " + target.groupId + " ", NEW_PASSPHRASE], true, "Moved file-1.txt to " + target.groupId + "."],
    ];
    for (const [answers, moved, text] of cases) {
      world.async.skivMove = () => moved;
      await world.press("Move to group", answers);
      assert.equal(world.message(), text, answers.join(" / "));
    }
    const prompts = world.named("promptText");
    assert.deepEqual(prompts[0], { title: "Move the file", message: "Enter the id of the group to move the file to.", placeholder: "Group id", secure: false });
    const confirmations = new Set(prompts.filter((p) => p.secure).map((p) => p.message));
    assert.deepEqual([...confirmations], [
      "Enter the target group passphrase. The file is re-encrypted for that group.",
      "Enter the group passphrase to confirm the move within this group.",
    ]);
    assert.deepEqual(world.named("skivMove").at(-1), {
      id: fileId(1),
      targetGroupId: target.groupId,
      targetEpoch: 3,
      passcode: NEW_PASSPHRASE,
      check: checkOf(NEW_PASSPHRASE),
    });
    assert.deepEqual(rows(world), ["file-2.txt"]);
    assert.ok(!world.labels().some((label) => label.startsWith("text:Name: ")));
  });

  test("a target group that does not list this device is refused before any passphrase", async () => {
    const { world } = await withFiles();
    const foreign = world.matchmaker.addGroup([newSigner().publicKey], checkOf(NEW_PASSPHRASE));
    world.matchmaker.intercept = (method, path) =>
      method === "GET" && path === "/v1/groups/" + foreign.groupId
        ? { status: 200, body: JSON.stringify({ group: world.matchmaker.record(foreign) }) }
        : undefined;
    await world.press("Details");
    const prompts = world.named("promptText").length;
    await world.press("Move to group", [foreign.groupId]);
    assert.equal(world.message(), "This device is not a member of the target group.");
    assert.equal(world.named("promptText").length, prompts + 1);
    assert.deepEqual(world.named("skivMove"), []);
  });

  test("copy group id puts the id on the clipboard", async () => {
    const { world, group } = await withFiles();
    await world.press("Copy group id");
    assert.equal(world.message(), "The group id is on the clipboard.");
    assert.deepEqual(world.named("clipboardSet"), [{ text: group.groupId }]);
    world.sync.clipboardSet = () => false;
    await world.press("Copy group id");
    assert.equal(world.message(), "The group id could not be copied.");
  });

  test("quit stops the data plane, then quits", async () => {
    const { world } = await withFiles();
    const calls = world.realm.calls.length;
    await world.press("Quit Skiv");
    assert.deepEqual(world.namesSince(calls), ["skivStop", "quit"]);
  });

  test("a busy flow keeps the other flows out", async () => {
    const { world } = await withFiles();
    world.held.add("skivImport");
    await world.press("Import files");
    const calls = world.realm.calls.length;
    await world.press("Download");
    await world.press("Import files");
    await world.press("Change passphrase");
    await world.press("Leave group");
    await world.press("Refresh group");
    assert.deepEqual(world.namesSince(calls), []);
    world.held.delete("skivImport");
    world.async.skivImport = () => [];
    await world.drive();
    assert.equal(world.message(), "Imported 0 file(s).");
  });

  test("the sync pass hands the peers' endpoints to the data plane and counts them", async () => {
    const { world, group } = await withFiles();
    const peer = newSigner().publicKey;
    world.matchmaker.presence.set(group.groupId, [
      { device: peer, endpointId: "a".repeat(64), addresses: ["[::1]:4433", "10.0.0.2:4433"], ttlSeconds: 60 },
    ]);
    await world.tick();
    assert.deepEqual(world.named("skivPeers").at(-1), {
      peers: [{ endpointId: "a".repeat(64), addresses: ["[::1]:4433", "10.0.0.2:4433"] }],
    });
    assert.ok(world.labels().includes("text:Peers online: 1"));
    // This device published itself again, and its endpoint joins the list next time.
    await world.tick();
    assert.deepEqual(world.named("skivPeers").at(-1).peers.map((p: { endpointId: string }) => p.endpointId), ["a".repeat(64), ENDPOINT_ID]);
    assert.deepEqual(world.matchmaker.presence.get(group.groupId)!.at(-1)!.addresses, ADDRESSES);
  });

  test("a refused presence publication shows its text", async () => {
    const { world } = await withFiles();
    world.matchmaker.intercept = (method) => (method === "PUT" ? { status: 400, body: '{"error":"the presence carries no direct address"}' } : undefined);
    await world.tick();
    assert.equal(world.message(), "The matchmaker refused the request (400): the presence carries no direct address");
  });
});
