import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { DataPlane, dataErrorText, validateEndpoint, validateFile, validateFileList, validateFileListing } from "../src/group/dataplane";
import { FakeHost } from "./support/fake-host";
import { DEVICE, GROUP_ID } from "./support/fixtures";

const FILE = {
  id: "0123456789abcdef".repeat(4),
  name: "notes.txt",
  size: 10,
  importedAt: 1700000000,
  device: DEVICE,
  available: false,
};

describe("file records", () => {
  test("each field is checked in order and the first failure names it", () => {
    const cases: Array<[string, unknown, string]> = [
      ["not an object", [FILE], "the file is not an object"],
      ["null", null, "the file is not an object"],
      ["no id", { ...FILE, id: 7 }, "the file carries no id or name"],
      ["no name", { ...FILE, name: null }, "the file carries no id or name"],
      ["an upper-case id", { ...FILE, id: FILE.id.toUpperCase() }, "the file id is not a blob hash"],
      ["a short id", { ...FILE, id: FILE.id.slice(1) }, "the file id is not a blob hash"],
      ["a blank name", { ...FILE, name: " \t " }, "the file name is empty or carries a forbidden character"],
      ["a slash", { ...FILE, name: "a/b" }, "the file name is empty or carries a forbidden character"],
      ["a NUL", { ...FILE, name: "a\u0000b" }, "the file name is empty or carries a forbidden character"],
      // The name is checked before the size, the size before the device.
      ["a bad name and no size", { ...FILE, name: "/", size: "1" }, "the file name is empty or carries a forbidden character"],
      ["a text size", { ...FILE, size: "10" }, "the file carries no size or date"],
      ["no date", { ...FILE, importedAt: undefined }, "the file carries no size or date"],
      ["no device", { ...FILE, device: null }, "the file carries no device"],
      ["no availability", { ...FILE, available: "yes" }, "the file carries no availability"],
      ["a malformed device", { ...FILE, device: "d".repeat(42) }, "the device key is not 32 base64 bytes"],
    ];
    for (const [name, value, message] of cases) {
      assert.deepEqual(validateFile(value), { ok: false, error: message }, name);
    }
  });

  test("a valid record keeps its trimmed name; a list fails on its first bad element", () => {
    assert.deepEqual(validateFile({ ...FILE, name: "  my notes.txt \n", extra: 1 }), {
      ok: true,
      value: { ...FILE, name: "my notes.txt" },
    });
    assert.deepEqual(validateFileList({ files: [] }), { ok: false, error: "the files are not a list" });
    assert.deepEqual(validateFileList([FILE, { ...FILE, size: null }, { ...FILE, id: "x" }]), {
      ok: false,
      error: "the file carries no size or date",
    });
    assert.deepEqual(validateFileList([]), { ok: true, value: [] });
  });
});

describe("file listings", () => {
  test("a listing is a list with its generation, a bare list, or unchanged from the generation held", () => {
    const cases: Array<[string, unknown, string | null, unknown]> = [
      ["a list with its generation", { generation: "7.2.1", files: [FILE] }, null, { kind: "files", files: [FILE], generation: "7.2.1" }],
      ["a new generation while one is held", { generation: "8.2.1", files: [] }, "7.2.1", { kind: "files", files: [], generation: "8.2.1" }],
      ["a bare list (a shell without generations)", [FILE], "7.2.1", { kind: "files", files: [FILE], generation: null }],
      ["unchanged from the generation held", { generation: "7.2.1", unchanged: true }, "7.2.1", { kind: "unchanged" }],
      ["unchanged with no generation held", { generation: "7.2.1", unchanged: true }, null, "the files are unchanged from no list held"],
      ["unchanged from another generation", { generation: "8.2.1", unchanged: true }, "7.2.1", "the files are unchanged from no list held"],
      ["no generation", { files: [FILE] }, null, "the files are not a list"],
      ["a numeric generation", { generation: 7, files: [FILE] }, null, "the files are not a list"],
      ["no list", { generation: "7.2.1" }, null, "the files are not a list"],
      ["a bad record", { generation: "7.2.1", files: [{ ...FILE, size: null }] }, null, "the file carries no size or date"],
      ["null", null, null, "the files are not a list"],
    ];
    for (const [name, value, held, expected] of cases) {
      const result = validateFileListing(value, held);
      assert.deepEqual(result.ok ? result.value : result.error, expected, name);
    }
  });
});

describe("endpoints", () => {
  test("the endpoint and each address are checked", () => {
    const cases: Array<[unknown, string | null]> = [
      [{ endpointId: "ab", addresses: [] }, null],
      [{ endpointId: "ab", addresses: ["[::1]:4433", "192.168.1.2:1"] }, null],
      [null, "the endpoint is not valid"],
      [{ endpointId: 1, addresses: [] }, "the endpoint is not valid"],
      [{ endpointId: "ab" }, "the endpoint is not valid"],
      [{ endpointId: "a b", addresses: [] }, "the endpoint id is empty or carries whitespace"],
      [{ endpointId: "", addresses: [] }, "the endpoint id is empty or carries whitespace"],
      [{ endpointId: "ab", addresses: ["1.2.3.4:5", 7] }, "the endpoint carries no address"],
      [{ endpointId: "ab", addresses: [":80"] }, "the address carries no port"],
      [{ endpointId: "ab", addresses: ["localhost:80"] }, "the address is not a socket address"],
    ];
    for (const [value, message] of cases) {
      const result = validateEndpoint(value);
      assert.deepEqual(result.ok ? null : result.error, message, JSON.stringify(value));
    }
  });
});

describe("data-plane answers", () => {
  test("each call maps the shell's answers to results", async () => {
    const host = new FakeHost();
    const plane = new DataPlane(host);
    const cases: Array<[string, unknown, () => Promise<unknown> | unknown, unknown]> = [
      ["skivStart", { stale: true }, () => plane.start(GROUP_ID, 2), { kind: "stale" }],
      ["skivStart", { stale: "true", endpointId: "x", addresses: [] }, () => plane.start(GROUP_ID, 2), { endpointId: "x", addresses: [] }],
      ["skivStart", null, () => plane.start(GROUP_ID, 2), { kind: "response", message: "the endpoint is not valid" }],
      ["skivAdopt", true, () => plane.adopt(GROUP_ID, GROUP_ID, 2, "p", "c"), null],
      ["skivAdopt", "wrong", () => plane.adopt(GROUP_ID, GROUP_ID, 2, "p", "c"), { kind: "passphrase" }],
      ["skivAdopt", "failed", () => plane.adopt(GROUP_ID, GROUP_ID, 2, "p", "c"), { kind: "keys" }],
      ["skivAdopt", new Error("gone"), () => plane.adopt(GROUP_ID, GROUP_ID, 2, "p", "c"), { kind: "keys" }],
      ["skivFiles", new SyntaxError("not json"), () => plane.files(), { kind: "response", message: "the files are not a list" }],
      ["skivMove", "true", () => plane.move(FILE, { groupId: GROUP_ID, epoch: 1, passphrase: "p", check: "c" }), { kind: "response", message: "the file could not be moved" }],
      ["skivReplace", { ...FILE, id: "z" }, () => plane.replace(FILE), { kind: "response", message: "the file could not be replaced" }],
      ["skivReplace", FILE, () => plane.replace(FILE), { kind: "replaced", file: FILE }],
      ["skivDownload", "failed", () => plane.download(FILE), { kind: "download" }],
    ];
    for (const [name, answer, call, expected] of cases) {
      host.answers[name] = answer;
      const result = (await call()) as { ok: boolean; value?: unknown; error?: unknown };
      assert.deepEqual(result.ok ? result.value : result.error, expected, `${name} ${JSON.stringify(answer)}`);
    }
    assert.deepEqual(host.named("skivAdopt")[0], { oldGroupId: GROUP_ID, newGroupId: GROUP_ID, epoch: 2, passcode: "p", check: "c" });
  });

  test("every data-plane error kind has its text", () => {
    assert.deepEqual(
      (["unavailable", "stale", "keys", "passphrase", "download"] as const).map((kind) => dataErrorText({ kind })),
      [
        "The data plane is unavailable on this device.",
        "The group passphrase changed. Enter the new passphrase to continue.",
        "The group key could not be adopted.",
        "The passphrase does not match the group.",
        "The file could not be saved.",
      ],
    );
    assert.equal(dataErrorText({ kind: "response", message: "x" }), "The data plane answered something unexpected: x");
  });
});
