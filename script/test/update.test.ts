import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { compareVersions, isVersion, parseVersion, runUpdates, type UpdateSettings } from "../src/update";
import { FakeHost, type Answer } from "./support/fake-host";

const SETTINGS: UpdateSettings = { id: "skiv", productName: "Skiv", manifestUrl: "http://127.0.0.1:9/macos/latest.json" };
const PENDING = "skiv-update-pending-v1";
const UNHEALTHY = "skiv-update-unhealthy-v1";
const REPLACE_FAILED = "skiv-update-replace-failed-v1";

const RUNNING = "1.4.0.27";
const NEXT = "1.4.0.28";
const STAGING = "/cache/desktop-update/" + NEXT;
const ARCHIVE = STAGING + "/Skiv-" + NEXT + ".app.zip";
const STAGED_BUNDLE = STAGING + "/unpacked/skiv.app";
const MANIFEST = { version: NEXT, url: "http://127.0.0.1:9/Skiv.app.zip", length: 3, signature_b64: "c2ln" };
const RECORD = { version: NEXT, bundle: STAGED_BUNDLE, residue: STAGING, archive: ARCHIVE, signature: "c2ln" };

// A host on which every update step succeeds, with a key-value store in memory; `answers`
// replaces single capabilities.
function world(answers: Record<string, Answer> = {}, stored: Record<string, string> = {}) {
  const store = new Map(Object.entries(stored));
  const host = new FakeHost({
    bootArguments: [],
    desktopAppVersion: RUNNING,
    keyValueGet: ({ key }: { key: string }) => store.get(key) ?? null,
    keyValueSet: ({ key, value }: { key: string; value: unknown }) => {
      if (typeof value === "string") store.set(key, value);
      else store.delete(key);
      return null;
    },
    fetchText: JSON.stringify(MANIFEST),
    cacheDir: "/cache",
    desktopUpdateDownload: true,
    readFileBase64: "QUJD",
    verifySignature: true,
    desktopUpdateRemove: true,
    desktopUpdateUnzip: true,
    desktopUpdatePayload: ({ unpacked }: { unpacked: string }) => unpacked + "/skiv.app",
    desktopUpdateBundleVersion: NEXT,
    desktopUpdateBinary: ({ bundle }: { bundle: string }) => bundle + "/Contents/MacOS/skiv",
    desktopUpdateRun: 0,
    desktopUpdateInstalledPayload: "/apps/Skiv.app",
    processId: 4242,
    desktopUpdateSpawn: true,
    desktopUpdateWaitForPid: true,
    desktopUpdateCopy: true,
    desktopUpdateReplace: true,
    skivStop: true,
    quit: null,
    ...answers,
  });
  return { host, store, names: () => host.calls.map((call) => call.name) };
}

async function run(w: ReturnType<typeof world>, settings: UpdateSettings = SETTINGS) {
  const result = await runUpdates(w.host, settings);
  assert.deepEqual(result, { ok: true, value: null });
  return w;
}

// Answers `value` the first time (the health check's binary) and null after.
function secondCallNull(value: unknown): Answer {
  let calls = 0;
  return () => (calls++ === 0 ? value : null);
}

function removed(w: ReturnType<typeof world>): string[] {
  return w.host.named("desktopUpdateRemove").map((payload) => payload.path);
}

describe("versions", () => {
  test("exactly four non-negative integer parts, compared from the left", () => {
    const cases: Array<[unknown, number[] | null]> = [
      ["1.4.0.27", [1, 4, 0, 27]],
      ["1..0.", [1, 0, 0, 0]],
      ["0.0.0.0", [0, 0, 0, 0]],
      ["1.2.3", null],
      ["1.2.3.4.5", null],
      ["0.0.0", null],
      ["1.2.3.-1", null],
      ["1.2.3.x", null],
      ["1.2.3.1.5", null],
      ["1.2.3.4.", null],
      ["1.2.3.Infinity", null],
      [null, null],
      [1234, null],
    ];
    for (const [text, parts] of cases) {
      assert.deepEqual(parseVersion(text), parts, String(text));
      assert.equal(isVersion(text), parts !== null, String(text));
    }
    const ordered = ["0.0.0.0", "0.0.0.9", "0.0.1.0", "1.9.0.0", "1.10.0.0", "1.10.0.1", "2.0.0.0"];
    for (let i = 0; i < ordered.length; i++) {
      for (let j = 0; j < ordered.length; j++) {
        assert.equal(Math.sign(compareVersions(ordered[i], ordered[j])), Math.sign(i - j), `${ordered[i]} ${ordered[j]}`);
      }
    }
    assert.equal(compareVersions("1..0.", "1.0.0.0"), 0);
  });
});

describe("update check and staging", () => {
  test("a newer release is downloaded, verified, unpacked, health-checked and recorded as pending", async () => {
    const w = await run(world());
    assert.deepEqual(w.names(), [
      "bootArguments",
      "keyValueGet",
      "fetchText",
      "desktopAppVersion",
      "keyValueGet",
      "keyValueGet",
      "cacheDir",
      "desktopUpdateDownload",
      "readFileBase64",
      "verifySignature",
      "desktopUpdateRemove",
      "desktopUpdateUnzip",
      "desktopUpdatePayload",
      "desktopUpdateBundleVersion",
      "desktopUpdateBinary",
      "desktopUpdateRun",
      "keyValueSet",
    ]);
    assert.deepEqual(w.host.named("fetchText"), [{ url: SETTINGS.manifestUrl }]);
    assert.deepEqual(w.host.named("desktopUpdateDownload"), [{ url: MANIFEST.url, path: ARCHIVE }]);
    assert.deepEqual(w.host.named("readFileBase64"), [{ path: ARCHIVE }]);
    assert.deepEqual(w.host.named("verifySignature"), [{ contentsBase64: "QUJD", signatureBase64: "c2ln" }]);
    assert.deepEqual(removed(w), [STAGING + "/unpacked"]);
    assert.deepEqual(w.host.named("desktopUpdateUnzip"), [{ archive: ARCHIVE, destination: STAGING + "/unpacked" }]);
    assert.deepEqual(w.host.named("desktopUpdateBundleVersion"), [{ bundle: STAGED_BUNDLE }]);
    assert.deepEqual(w.host.named("desktopUpdateRun"), [
      { binary: STAGED_BUNDLE + "/Contents/MacOS/skiv", args: ["--desktop-update-health"] },
    ]);
    assert.deepEqual(JSON.parse(w.store.get(PENDING)!), RECORD);
    assert.ok(!w.names().includes("quit"), "staging never quits");
  });

  test("nothing is downloaded unless the manifest names a newer, untried version", async () => {
    const manifest = (fields: Record<string, unknown>) => JSON.stringify({ ...MANIFEST, ...fields });
    const cases: Array<[string, Record<string, Answer>, Record<string, string>]> = [
      ["the same version", { fetchText: manifest({ version: RUNNING }) }, {}],
      ["an older version", { fetchText: manifest({ version: "1.4.0.9" }) }, {}],
      ["a three-part version", { fetchText: manifest({ version: "1.5.0" }) }, {}],
      ["a five-part version", { fetchText: manifest({ version: "1.4.0.28.1" }) }, {}],
      ["a running version of three parts", { desktopAppVersion: "1.4.0" }, {}],
      ["no running version", { desktopAppVersion: null }, {}],
      ["no manifest", { fetchText: null }, {}],
      ["a manifest that is not JSON", { fetchText: "{" }, {}],
      ["a manifest without length", { fetchText: JSON.stringify({ ...MANIFEST, length: undefined }) }, {}],
      ["a length that is not a number", { fetchText: manifest({ length: "3" }) }, {}],
      ["a url that is not text", { fetchText: manifest({ url: 7 }) }, {}],
      ["a manifest that is an array", { fetchText: "[]" }, {}],
      ["a version on the unhealthy list", {}, { [UNHEALTHY]: JSON.stringify(["1.0.0.0", NEXT]) }],
      ["a version whose replace failed twice", {}, { [REPLACE_FAILED]: JSON.stringify([NEXT, "1.0.0.0", NEXT]) }],
    ];
    for (const [name, answers, stored] of cases) {
      const w = await run(world(answers, stored));
      assert.ok(!w.names().includes("cacheDir"), name);
      assert.ok(!w.names().includes("desktopUpdateDownload"), name);
      assert.ok(!w.names().includes("keyValueSet"), name);
    }
    // Without a manifest URL there is nothing to fetch at all.
    const w = await run(world(), { ...SETTINGS, manifestUrl: null });
    assert.deepEqual(w.names(), ["bootArguments", "keyValueGet"]);
  });

  test("a version whose replace failed once, or whose unhealthy list is unreadable, is still staged", async () => {
    const storedCases: Array<Record<string, string>> = [
      { [REPLACE_FAILED]: JSON.stringify([NEXT]) },
      { [UNHEALTHY]: "{" },
      { [UNHEALTHY]: JSON.stringify([NEXT, 3]) },
      { [UNHEALTHY]: "" },
    ];
    for (const stored of storedCases) {
      const w = await run(world({}, stored));
      assert.deepEqual(JSON.parse(w.store.get(PENDING)!), RECORD, JSON.stringify(stored));
    }
  });

  test("each failing staging step stops without a pending record, cleaning up as it goes", async () => {
    const cases: Array<[string, Record<string, Answer>, string[], string[] | null]> = [
      // name, answers, paths removed, unhealthy list afterwards (null: untouched)
      ["no cache directory", { cacheDir: null }, [], null],
      ["a failed download", { desktopUpdateDownload: false }, [], null],
      ["an unreadable archive", { readFileBase64: null }, [ARCHIVE], null],
      ["a tampered archive or a wrong signature", { verifySignature: false }, [ARCHIVE], null],
      ["a malformed signature", { verifySignature: null }, [ARCHIVE], null],
      ["an archive that does not unpack", { desktopUpdateUnzip: false }, [STAGING + "/unpacked"], null],
      ["no bundle in the archive", { desktopUpdatePayload: null }, [STAGING + "/unpacked"], null],
      ["a bundle of another version", { desktopUpdateBundleVersion: "1.4.0.29" }, [STAGING + "/unpacked"], null],
      ["a bundle without a version", { desktopUpdateBundleVersion: null }, [STAGING + "/unpacked"], null],
      ["a failed health check", { desktopUpdateRun: 1 }, [STAGING + "/unpacked", STAGING], [NEXT]],
      ["a health check that could not start", { desktopUpdateRun: -1 }, [STAGING + "/unpacked", STAGING], [NEXT]],
    ];
    for (const [name, answers, paths, unhealthy] of cases) {
      const w = await run(world(answers));
      assert.equal(w.store.get(PENDING), undefined, name);
      assert.deepEqual(removed(w), paths, name);
      assert.deepEqual(w.store.has(UNHEALTHY) ? JSON.parse(w.store.get(UNHEALTHY)!) : null, unhealthy, name);
    }
    // An unhealthy release is appended to the list as it stands, and never tried again.
    const w = await run(world({ desktopUpdateRun: 1 }, { [UNHEALTHY]: JSON.stringify([NEXT, "0.0.0.1"]) }));
    assert.ok(!w.names().includes("desktopUpdateDownload"));
    const again = await run(world({ desktopUpdateRun: 1 }, { [UNHEALTHY]: JSON.stringify(["0.0.0.1"]) }));
    assert.deepEqual(JSON.parse(again.store.get(UNHEALTHY)!), ["0.0.0.1", NEXT]);
    const later = await run(world({}, Object.fromEntries(again.store)));
    assert.ok(!later.names().includes("desktopUpdateDownload"), "an unhealthy release is never downloaded again");
  });
});

describe("pending apply", () => {
  test("a healthy staged release is started in replace mode, then the data plane stops and the app quits", async () => {
    const w = await run(world({}, { [PENDING]: JSON.stringify(RECORD) }));
    assert.deepEqual(w.names(), [
      "bootArguments",
      "keyValueGet",
      "desktopAppVersion",
      "desktopUpdateBundleVersion",
      "desktopUpdateBinary",
      "desktopUpdateRun",
      "desktopUpdateInstalledPayload",
      "desktopUpdateBinary",
      "processId",
      "desktopUpdateSpawn",
      "keyValueSet",
      "skivStop",
      "quit",
    ]);
    assert.deepEqual(w.host.named("desktopUpdateSpawn"), [
      {
        binary: STAGED_BUNDLE + "/Contents/MacOS/skiv",
        args: ["--desktop-update-replace", "4242", "/apps/Skiv.app", STAGING, ARCHIVE, "c2ln"],
      },
    ]);
    assert.equal(w.store.get(PENDING), "", "the record is cleared by writing the empty text");
  });

  test("each pending record either claims the launch or is cleared and the check follows", async () => {
    const record = (fields: Record<string, unknown>) => JSON.stringify({ ...RECORD, ...fields });
    // name, stored record, answers, record afterwards, whether the update check ran, whether
    // the app quit
    const cases: Array<[string, string, Record<string, Answer>, string | undefined, boolean, boolean]> = [
      ["the empty text", "", { fetchText: null }, "", true, false],
      ["not JSON", "{", { fetchText: null }, "", true, false],
      ["a field that is not text", record({ archive: 3 }), { fetchText: null }, "", true, false],
      ["a missing field", JSON.stringify({ ...RECORD, signature: undefined }), { fetchText: null }, "", true, false],
      ["a version that is not newer", record({ version: RUNNING }), { fetchText: null }, "", true, false],
      ["an older version", record({ version: "1.3.9.99" }), { fetchText: null }, "", true, false],
      ["a record version of three parts", record({ version: "1.5.0" }), { fetchText: null }, "", true, false],
      ["a running version that is not one", JSON.stringify(RECORD), { desktopAppVersion: "x", fetchText: null }, "", true, false],
      ["a staged bundle without a version", JSON.stringify(RECORD), { desktopUpdateBundleVersion: null }, "", false, false],
      ["a staged bundle of another version", JSON.stringify(RECORD), { desktopUpdateBundleVersion: RUNNING }, "", false, false],
      ["no installed bundle", JSON.stringify(RECORD), { desktopUpdateInstalledPayload: null }, JSON.stringify(RECORD), false, false],
      ["no staged binary", JSON.stringify(RECORD), { desktopUpdateBinary: secondCallNull(STAGED_BUNDLE + "/Contents/MacOS/skiv") }, JSON.stringify(RECORD), false, false],
      ["a replace process that did not start", JSON.stringify(RECORD), { desktopUpdateSpawn: false }, JSON.stringify(RECORD), false, false],
    ];
    for (const [name, stored, answers, after, checked, quit] of cases) {
      const w = await run(world(answers, { [PENDING]: stored }));
      assert.equal(w.store.get(PENDING), after, name);
      assert.equal(w.names().includes("fetchText"), checked, name);
      assert.equal(w.names().includes("quit"), quit, name);
      assert.ok(!w.names().includes("desktopUpdateSpawn") || name.includes("did not start"), name);
    }
  });

  test("a staged release that fails its second health check is remembered, removed and forgotten", async () => {
    const w = await run(world({ desktopUpdateRun: 1 }, { [PENDING]: JSON.stringify(RECORD), [UNHEALTHY]: JSON.stringify([NEXT]) }));
    assert.deepEqual(JSON.parse(w.store.get(UNHEALTHY)!), [NEXT, NEXT], "appended even when present");
    assert.deepEqual(removed(w), [STAGING]);
    assert.equal(w.store.get(PENDING), "");
    assert.ok(!w.names().includes("desktopUpdateSpawn"));
    assert.ok(!w.names().includes("quit"));
    assert.ok(!w.names().includes("fetchText"));
  });
});

describe("launch modes", () => {
  const REPLACE_ARGS = ["--desktop-update-replace", "4242", "/apps/Skiv.app", STAGING, ARCHIVE, "c2ln"];

  test("a health-check launch does nothing else", async () => {
    const w = await run(world({ bootArguments: ["--desktop-update-health"] }, { [PENDING]: JSON.stringify(RECORD) }));
    assert.deepEqual(w.names(), ["bootArguments"]);
  });

  test("the replace launch verifies again, waits for the old process, swaps the bundle, starts the cleanup and quits", async () => {
    const w = await run(world({ bootArguments: REPLACE_ARGS }));
    assert.deepEqual(w.names(), [
      "bootArguments",
      "readFileBase64",
      "verifySignature",
      "desktopUpdateRemove",
      "desktopUpdateUnzip",
      "desktopUpdatePayload",
      "desktopUpdateWaitForPid",
      "desktopUpdateRemove",
      "desktopUpdateCopy",
      "desktopUpdateReplace",
      "desktopUpdateBinary",
      "desktopUpdateSpawn",
      "skivStop",
      "quit",
    ]);
    assert.deepEqual(w.host.named("verifySignature"), [{ contentsBase64: "QUJD", signatureBase64: "c2ln" }]);
    assert.deepEqual(removed(w), [STAGING + "/verified", "/apps/Skiv.app.update"]);
    assert.deepEqual(w.host.named("desktopUpdateUnzip"), [{ archive: ARCHIVE, destination: STAGING + "/verified" }]);
    assert.deepEqual(w.host.named("desktopUpdateWaitForPid"), [{ pid: 4242 }]);
    assert.deepEqual(w.host.named("desktopUpdateCopy"), [{ from: STAGING + "/verified/skiv.app", to: "/apps/Skiv.app.update" }]);
    assert.deepEqual(w.host.named("desktopUpdateReplace"), [{ replacement: "/apps/Skiv.app.update", installed: "/apps/Skiv.app" }]);
    assert.deepEqual(w.host.named("desktopUpdateBinary"), [{ bundle: "/apps/Skiv.app" }]);
    assert.deepEqual(w.host.named("desktopUpdateSpawn"), [
      { binary: "/apps/Skiv.app/Contents/MacOS/skiv", args: ["--desktop-update-cleanup", STAGING] },
    ]);
  });

  test("a failed replace continues as a normal launch, does not quit and is remembered", async () => {
    const cases: Array<[string, Record<string, Answer>]> = [
      ["a missing signature argument", { bootArguments: REPLACE_ARGS.slice(0, 5) }],
      ["missing staging, archive and signature arguments", { bootArguments: REPLACE_ARGS.slice(0, 3) }],
      ["an unreadable archive", { readFileBase64: null }],
      ["an archive that fails verification", { verifySignature: false }],
      ["an archive that does not unpack", { desktopUpdateUnzip: false }],
      ["no bundle in the archive", { desktopUpdatePayload: null }],
      ["a failed copy", { desktopUpdateCopy: false }],
      ["a failed swap", { desktopUpdateReplace: false }],
      ["no installed binary", { desktopUpdateBinary: null }],
    ];
    for (const [name, answers] of cases) {
      const w = await run(world({ bootArguments: REPLACE_ARGS, fetchText: null, ...answers }));
      assert.ok(!w.names().includes("quit"), name);
      assert.ok(!w.names().includes("skivStop"), name);
      assert.ok(w.names().includes("fetchText"), name + ": the update check follows");
      // The staging directory names the version; without it there is nothing to remember.
      const remembered = name.startsWith("missing staging") ? undefined : JSON.stringify([NEXT]);
      assert.equal(w.store.get(REPLACE_FAILED), remembered, name);
    }
    // A version that failed its replace on two launches is not downloaded a third time.
    const first = await run(world({ bootArguments: REPLACE_ARGS, verifySignature: false }));
    assert.ok(first.names().includes("desktopUpdateDownload"), "one failure may pass: staged again");
    const second = await run(world({ bootArguments: REPLACE_ARGS, verifySignature: false }, Object.fromEntries(first.store)));
    assert.deepEqual(JSON.parse(second.store.get(REPLACE_FAILED)!), [NEXT, NEXT]);
    assert.ok(!second.names().includes("desktopUpdateDownload"));
    const third = await run(world({}, Object.fromEntries(second.store)));
    assert.ok(!third.names().includes("desktopUpdateDownload"));
  });

  test("the cleanup launch removes the staging directory it is given, then continues", async () => {
    for (const [args, paths] of [
      [["--desktop-update-cleanup", STAGING], [STAGING]],
      [["--desktop-update-cleanup"], []],
    ] as Array<[string[], string[]]>) {
      const w = await run(world({ bootArguments: args, fetchText: JSON.stringify({ ...MANIFEST, version: RUNNING }) }));
      assert.deepEqual(removed(w), paths, args.join(" "));
      assert.ok(w.names().includes("fetchText"), args.join(" "));
      assert.ok(!w.names().includes("quit"));
    }
  });

  test("an unknown first argument or boot arguments that are not a list count as a normal launch", async () => {
    for (const args of [["--other"], "--desktop-update-health", null]) {
      const w = await run(world({ bootArguments: args, fetchText: null }));
      assert.ok(w.names().includes("fetchText"), JSON.stringify(args));
    }
  });
});

describe("failures", () => {
  test("an exception anywhere ends the run with an update error that is only returned", async () => {
    const cases: Array<[string, Record<string, Answer>]> = [
      ["a synchronous capability that throws", { keyValueGet: new Error("undecodable answer") }],
      ["an asynchronous capability that throws", { fetchText: new Error("no host") }],
      ["a replace step that throws", { bootArguments: ["--desktop-update-replace", "1", "/a", "/b", "/c", "d"], readFileBase64: new Error("gone") }],
    ];
    for (const [name, answers] of cases) {
      const w = world(answers);
      const result = await runUpdates(w.host, SETTINGS);
      assert.equal(result.ok, false, name);
      assert.equal((result as any).error.kind, "update", name);
      assert.ok(!w.names().includes("quit"), name);
    }
  });
});
