import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { membershipStatement } from "../src/matchmaker/validate";
import { FakeRealm, NativeTree } from "./support/realm";
import { AUTHORITY, DEVICE, GROUP_ID, OTHER_DEVICE, SIGNATURE, group } from "./support/fixtures";

const WELCOME = [
  "text:Skiv",
  "text:Create a private group, or join one with its id.",
  "button:Create group",
  "button:Join group",
  "button:Quit Skiv",
];

describe("boot", () => {
  test("with no group stored, the welcome screen arrives in one entry", async () => {
    const realm = new FakeRealm({ keyValueGet: null });
    const { result, commands } = await realm.boot();
    assert.deepEqual(result, { ok: true });
    assert.deepEqual(realm.logs, []);
    // The boot arguments (is this a health check?), the stored group, then this device's key,
    // read once at the first render; then the update procedure's first steps (this build has
    // no manifest, so there is nothing to check).
    assert.deepEqual(realm.calls, [
      { name: "bootArguments", payload: {} },
      { name: "keyValueGet", payload: { key: "skiv.group" } },
      { name: "skivDeviceKey", payload: {} },
      { name: "bootArguments", payload: {} },
      { name: "keyValueGet", payload: { key: "skiv-update-pending-v1" } },
    ]);

    const [app] = new NativeTree().apply(commands).top();
    assert.equal(app.kind, "macos_ns_application");
    assert.deepEqual(app.attributes, { activationPolicy: "regular" });
    const [window] = app.children;
    assert.equal(window.kind, "macos_ns_window");
    assert.deepEqual(window.attributes, { title: "Skiv", width: "560", height: "320", visible: "true" });
    assert.deepEqual(window.listeners, ["close"]);
    assert.deepEqual(window.children.map((c) => c.kind), ["macos_ns_scroll_view"]);
    assert.deepEqual(NativeTree.labels(app), WELCOME);
    for (const button of NativeTree.flatten(app).filter((n) => n.kind === "macos_ns_button")) {
      assert.deepEqual(button.listeners, ["press"], button.attributes.title);
    }

    // The window's own commands: create, its attributes in order, its listener.
    const windowCommands = commands.filter((c) => c.id === window.id);
    assert.deepEqual(windowCommands, [
      { op: "create", id: window.id, kind: "macos_ns_window" },
      { op: "attribute", id: window.id, name: "title", value: "Skiv" },
      { op: "attribute", id: window.id, name: "width", value: "560" },
      { op: "attribute", id: window.id, name: "height", value: "320" },
      { op: "attribute", id: window.id, name: "visible", value: "true" },
      { op: "setupEventListener", id: window.id, event: "close", listening: true },
    ]);
    // The root container is node 1 and is never created; the application hangs from it.
    assert.ok(!commands.some((c) => c.op === "create" && c.id === 1));
    assert.deepEqual(commands.at(-1), { op: "setChildren", parent: 1, children: [app.id] });
    // Nothing more happens once settled.
    assert.deepEqual((await realm.run(() => undefined)).commands, []);
  });

  test("the quit button and closing the window both quit", async () => {
    for (const label of ["button:Quit Skiv", "close"]) {
      const realm = new FakeRealm({ keyValueGet: null, quit: null });
      const tree = new NativeTree().apply((await realm.boot()).commands);
      const [app] = tree.top();
      const target =
        label === "close"
          ? app.children[0]
          : NativeTree.flatten(app).find((n) => n.kind === "macos_ns_button" && n.attributes.title === "Quit Skiv")!;
      const { commands } = await realm.sendEvent(target.id, label === "close" ? "close" : "press");
      assert.deepEqual(commands, []);
      assert.deepEqual(realm.calls.at(-1), { name: "quit", payload: {} });
    }
  });

  test("a stored group is shown only when it is well-formed and signed by its authority", async () => {
    const stored = group({ members: [OTHER_DEVICE, DEVICE] });
    const verify = ({ message, signature, authority }: Record<string, string>) =>
      message === membershipStatement(stored) && signature === SIGNATURE && authority === AUTHORITY;
    const cases: Array<[string, unknown, boolean]> = [
      ["a signed group", JSON.stringify(stored), true],
      ["the empty text", "", false],
      ["text that is not JSON", "{", false],
      ["a malformed group", JSON.stringify({ ...stored, epoch: 0 }), false],
      ["a group with a bad signature", JSON.stringify({ ...stored, signature: "t".repeat(86) }), false],
      ["a group whose members were changed", JSON.stringify({ ...stored, members: [DEVICE] }), false],
    ];
    for (const [name, entry, shown] of cases) {
      const realm = new FakeRealm({ keyValueGet: entry, skivVerify: verify, skivDeviceKey: DEVICE });
      const { commands } = await realm.boot();
      const [app] = new NativeTree().apply(commands).top();
      const [window] = app.children;
      assert.equal(window.attributes.height, shown ? "760" : "320", name);
      const labels = NativeTree.labels(app);
      if (shown) {
        assert.deepEqual(labels.slice(0, 7), [
          "text:Skiv",
          "text:Group " + GROUP_ID,
          "text:Epoch 1",
          "text:Members (2)",
          "text:" + "eeeeeeeeeeee\u2026",
          "button:Remove",
          "text:" + "dddddddddddd\u2026 (this device)",
        ]);
      } else {
        assert.deepEqual(labels, WELCOME, name);
      }
    }
  });

  test("a failed first render fails the boot only in health-check mode", async () => {
    for (const [args, result] of [
      [["--desktop-update-health"], { ok: false, error: { kind: "render", message: "the core failed to render" } }],
      [[], { ok: true }],
      [["--desktop-update-cleanup"], { ok: true }],
    ] as Array<[string[], unknown]>) {
      const realm = new FakeRealm({ keyValueGet: null, bootArguments: args });
      // A host that refuses to create anything makes the first render fail for good (a
      // single failure would be retried and recovered).
      const context = realm.context as Record<string, unknown>;
      const commit = context.__commit as (text: string) => void;
      context.__commit = (text: string) => {
        if (text.startsWith('{"op":"create"')) {
          throw new Error("refused");
        }
        commit(text);
      };
      assert.deepEqual((await realm.boot()).result, result, args.join(" "));
      assert.deepEqual(realm.logs, ["error: the interface failed to render: refused"]);
    }
  });

  test("a health check renders the stored group but starts no sync, asks no matchmaker and runs no update", async () => {
    const stored = group();
    const entries: Record<string, unknown> = { "skiv.group": JSON.stringify(stored) };
    for (const [args, syncs] of [
      [["--desktop-update-health"], false],
      [[], true],
    ] as Array<[string[], boolean]>) {
      const realm = new FakeRealm({
        keyValueGet: ({ key }: { key: string }) => entries[key] ?? null,
        skivVerify: true,
        skivDeviceKey: DEVICE,
        bootArguments: args,
      });
      const { result, commands } = await realm.boot();
      assert.deepEqual(result, { ok: true });
      const [app] = new NativeTree().apply(commands).top();
      assert.equal(NativeTree.labels(app)[1], "text:Group " + GROUP_ID, args.join(" "));
      const names = realm.calls.map((call) => call.name);
      assert.equal(names.includes("skivStart"), syncs, JSON.stringify(args));
      if (!syncs) {
        // Only the render's own reads and the boot arguments; nothing of the update procedure.
        assert.deepEqual([...new Set(names)].sort(), ["bootArguments", "keyValueGet", "skivDeviceKey", "skivVerify"]);
        assert.ok(!realm.calls.some((call) => call.name === "keyValueGet" && (call.payload as any).key !== "skiv.group"));
      }
    }
  });

  test("the bundle defines mless with the bridge members", () => {
    const realm = new FakeRealm({});
    for (const member of ["boot", "sendEvent", "resolveCapability", "capability", "startCapability"]) {
      assert.equal(typeof realm.mless[member], "function", member);
    }
  });
});
