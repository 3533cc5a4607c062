import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { FileRecord } from "../src/records";
import type { GroupActions, GroupPanelProps, RootScreenProps } from "../src/ui/components";
import { FILE_PAGE_SIZE, busyLabel } from "../src/ui/components";
import { FakeRealm, NativeTree, bundleText, type Command } from "./support/realm";
import { DEVICE, GROUP_ID, NEW_GROUP_ID, OTHER_DEVICE, WITNESS, group, key } from "./support/fixtures";

function screensRealm() {
  const realm = new FakeRealm({}, bundleText({ path: "test/support/harness-entry.tsx", globalName: "harness" }));
  return { realm, screens: realm.global("harness") };
}

const FILE_A: FileRecord = {
  id: "0123456789abcdef".repeat(4),
  name: "notes.txt",
  size: 1536,
  importedAt: 1700000000,
  device: OTHER_DEVICE,
  available: true,
};
const FILE_B: FileRecord = { ...FILE_A, id: "f".repeat(64), name: "photo.jpg", size: 3 * 1048576, available: false };

function recordingActions(log: string[]): GroupActions {
  return {
    file: (action, file) => log.push(`${action} ${file.name}`),
    removeMember: (member) => log.push(`removeMember ${member.slice(0, 3)}`),
    importFiles: () => log.push("importFiles"),
    copyGroupId: () => log.push("copyGroupId"),
    changePassphrase: () => log.push("changePassphrase"),
    refreshGroup: () => log.push("refreshGroup"),
    leaveGroup: () => log.push("leaveGroup"),
    forgetGroup: () => log.push("forgetGroup"),
    unlockNewPassphrase: () => log.push("unlockNewPassphrase"),
    joinResetGroup: () => log.push("joinResetGroup"),
  };
}

function panelProps(overrides: Partial<GroupPanelProps> = {}, log: string[] = []): GroupPanelProps {
  return {
    group: group({ epoch: 3, members: [DEVICE, OTHER_DEVICE, key("k")] }),
    device: DEVICE,
    peers: 2,
    stale: false,
    move: null,
    files: [FILE_A, FILE_B],
    expanded: null,
    onToggleFile: (id) => log.push("toggle " + id.slice(0, 4)),
    actions: recordingActions(log),
    ...overrides,
  };
}

async function mountPanel(props: GroupPanelProps) {
  const { realm, screens } = screensRealm();
  const { commands } = await realm.run(() => screens.mount(screens.createElement(screens.GroupPanel, props)));
  const tree = new NativeTree().apply(commands);
  return { realm, screens, tree, panel: tree.top()[0] };
}

function button(node: ReturnType<NativeTree["tree"]>, title: string, index = 0) {
  const found = NativeTree.flatten(node).filter((n) => n.kind === "macos_ns_button" && n.attributes.title === title);
  assert.ok(found[index], "no button " + title);
  return found[index];
}

describe("group panel", () => {
  test("lays out group, members, peers, files and actions in order", async () => {
    const { panel } = await mountPanel(panelProps());
    assert.deepEqual(NativeTree.labels(panel), [
      "text:Group " + GROUP_ID,
      "text:Epoch 3",
      "text:Members (3)",
      "text:dddddddddddd\u2026 (this device)",
      "text:eeeeeeeeeeee\u2026",
      "button:Remove",
      "text:kkkkkkkkkkkk\u2026",
      "button:Remove",
      "text:Peers online: 2",
      "text:Files (2)",
      "text:notes.txt \u00b7 1.5 KB \u00b7 Ready",
      "button:Download",
      "button:Details",
      "text:photo.jpg \u00b7 3.0 MB \u00b7 Syncing",
      "button:Download",
      "button:Details",
      "button:Import files",
      "button:Copy group id",
      "button:Change passphrase",
      "button:Refresh group",
      "button:Leave group",
      "button:Forget this group",
    ]);
  });

  test("a stale group offers unlocking instead of a passphrase change and no removal", async () => {
    const { panel } = await mountPanel(panelProps({ stale: true }));
    const labels = NativeTree.labels(panel);
    assert.ok(!labels.includes("button:Remove"));
    assert.ok(!labels.includes("button:Change passphrase"));
    assert.deepEqual(labels.slice(-6), [
      "button:Import files",
      "button:Copy group id",
      "button:Refresh group",
      "button:Leave group",
      "button:Forget this group",
      "button:Unlock new passphrase",
    ]);
  });

  test("a pending reset names the new group and offers to join it", async () => {
    const move = { group: group({ groupId: NEW_GROUP_ID }), witness: WITNESS };
    const { panel } = await mountPanel(panelProps({ move, files: [] }));
    assert.deepEqual(NativeTree.labels(panel).slice(-2), ["text:The group reset to " + NEW_GROUP_ID, "button:Join reset group"]);
  });

  test("an expanded file shows its details with their actions", async () => {
    const log: string[] = [];
    const { realm, screens, panel } = await mountPanel(panelProps({ expanded: FILE_A.id }, log));
    const press = (id: number) => realm.run(() => screens.sendEvent(id, "press"));
    const labels = NativeTree.labels(panel);
    const start = labels.indexOf("button:Hide details");
    assert.deepEqual(labels.slice(start, start + 13), [
      "button:Hide details",
      "text:Name: notes.txt",
      "text:Size: 1.5 KB",
      "text:Imported: 2023-11-14 22:13 UTC",
      "text:Device: eeeeeeeeeeee\u2026",
      "text:Status: Ready",
      "text:Id: 0123456789ab\u2026",
      "button:Rename",
      "button:Replace",
      "button:Copy",
      "button:Move to group",
      "button:Delete",
      "text:photo.jpg \u00b7 3.0 MB \u00b7 Syncing",
    ]);
    for (const title of ["Download", "Rename", "Replace", "Copy", "Move to group", "Delete", "Hide details"]) {
      await press(button(panel, title).id);
    }
    await press(button(panel, "Download", 1).id);
    await press(button(panel, "Remove", 1).id);
    for (const title of ["Import files", "Copy group id", "Change passphrase", "Refresh group", "Leave group", "Forget this group"]) {
      await press(button(panel, title).id);
    }
    assert.deepEqual(log, [
      "download notes.txt",
      "rename notes.txt",
      "replace notes.txt",
      "copy notes.txt",
      "move notes.txt",
      "remove notes.txt",
      "toggle 0123",
      "download photo.jpg",
      "removeMember kkk",
      "importFiles",
      "copyGroupId",
      "changePassphrase",
      "refreshGroup",
      "leaveGroup",
      "forgetGroup",
    ]);
  });

  test("expanding a file changes that row only; collapsing removes its details once", async () => {
    const props = panelProps();
    const { realm, screens, tree, panel } = await mountPanel(props);
    const details = button(panel, "Details");
    const expand = await realm.run(() => screens.update(screens.createElement(screens.GroupPanel, { ...props, expanded: FILE_A.id })));
    // No element of the panel is created again: only the details are new.
    const created = expand.commands.filter((c) => c.op === "create");
    assert.equal(created.length, 1 + 6 + 5);
    assert.ok(expand.commands.some((c: Command) => c.op === "attribute" && c.id === details.id && c.value === "Hide details"));
    tree.apply(expand.commands);
    const detailsStack = NativeTree.flatten(tree.top()[0]).find(
      (n) => n.kind === "macos_ns_stack_view" && n.children[0]?.attributes.text === "Name: notes.txt",
    )!;
    assert.equal(detailsStack.kind, "macos_ns_stack_view");

    const collapse = await realm.run(() => screens.update(screens.createElement(screens.GroupPanel, props)));
    const removed = collapse.commands.filter((c) => c.op === "remove").map((c) => c.id);
    const subtree = NativeTree.flatten(detailsStack).map((n) => n.id);
    // Children before their parent, each once.
    assert.deepEqual(new Set(removed), new Set(subtree));
    assert.equal(removed.length, subtree.length);
    assert.equal(removed.at(-1), detailsStack.id);
  });
});

describe("a long file list", () => {
  // Files whose row texts the test can tell apart, Ready and Syncing in turn.
  function manyFiles(count: number): FileRecord[] {
    return Array.from({ length: count }, (_, i) => ({
      ...FILE_A,
      id: i.toString(16).padStart(64, "0"),
      name: `file-${i}.txt`,
      available: i % 2 === 0,
    }));
  }
  const rowText = (file: FileRecord) => `text:${file.name} \u00b7 1.5 KB \u00b7 ${file.available ? "Ready" : "Syncing"}`;
  const rowsOf = (labels: string[]) => labels.filter((label) => label.includes(" \u00b7 "));

  test("100,000 files show one bounded page at a time, and paging reaches every file with its row text", async () => {
    const files = manyFiles(100_000);
    const { realm, screens, tree } = await mountPanel(panelProps({ files }));
    const shown: string[] = [];
    let previousPage = false;
    for (let page = 0; ; page++) {
      const panel = tree.top()[0];
      const labels = NativeTree.labels(panel);
      const rows = rowsOf(labels);
      const first = page * FILE_PAGE_SIZE;
      assert.equal(rows.length, Math.min(FILE_PAGE_SIZE, files.length - first));
      assert.ok(labels.includes("text:Files (100000)"));
      assert.ok(labels.includes(`text:Showing files ${first + 1}\u2013${first + rows.length} of 100000`), `page ${page}`);
      assert.equal(labels.includes("button:Previous page"), previousPage, `page ${page}`);
      shown.push(...rows);
      if (!labels.includes("button:Next page")) {
        break;
      }
      const next = button(panel, "Next page").id;
      tree.apply((await realm.run(() => screens.sendEvent(next, "press"))).commands);
      previousPage = true;
    }
    assert.deepEqual(shown, files.map(rowText));
    // Back one page, from the last.
    tree.apply((await realm.run(() => screens.sendEvent(button(tree.top()[0], "Previous page").id, "press"))).commands);
    assert.deepEqual(rowsOf(NativeTree.labels(tree.top()[0])), files.slice(99_900, 99_950).map(rowText));
  });

  test("a list that shrinks below the page shown falls back to its last page; a short list has no pager", async () => {
    const files = manyFiles(3 * FILE_PAGE_SIZE);
    const props = panelProps({ files });
    const { realm, screens, tree } = await mountPanel(props);
    for (let page = 0; page < 2; page++) {
      tree.apply((await realm.run(() => screens.sendEvent(button(tree.top()[0], "Next page").id, "press"))).commands);
    }
    const shrunk = files.slice(0, FILE_PAGE_SIZE + 1);
    tree.apply((await realm.run(() => screens.update(screens.createElement(screens.GroupPanel, { ...props, files: shrunk })))).commands);
    let labels = NativeTree.labels(tree.top()[0]);
    assert.deepEqual(rowsOf(labels), [rowText(shrunk[FILE_PAGE_SIZE])]);
    assert.ok(labels.includes(`text:Showing files ${FILE_PAGE_SIZE + 1}\u2013${FILE_PAGE_SIZE + 1} of ${FILE_PAGE_SIZE + 1}`));

    const short = files.slice(0, FILE_PAGE_SIZE);
    tree.apply((await realm.run(() => screens.update(screens.createElement(screens.GroupPanel, { ...props, files: short })))).commands);
    labels = NativeTree.labels(tree.top()[0]);
    assert.deepEqual(rowsOf(labels), short.map(rowText));
    assert.ok(!labels.some((label) => label.startsWith("text:Showing files") || label.endsWith(" page")));
  });
});

describe("root screen", () => {
  function rootProps(overrides: Partial<RootScreenProps> = {}): RootScreenProps {
    return {
      panel: null,
      busy: false,
      refreshing: false,
      starting: false,
      message: null,
      onCreate: () => {},
      onJoin: () => {},
      onQuit: () => {},
      ...overrides,
    };
  }

  test("busy indicator and status message come between the panel and the quit button", async () => {
    const { realm, screens } = screensRealm();
    const { commands } = await realm.run(() =>
      screens.mount(screens.createElement(screens.RootScreen, rootProps({ starting: true, message: "The group is ready." }))),
    );
    const [app] = new NativeTree().apply(commands).top();
    const kinds = NativeTree.flatten(app).map((n) => n.kind);
    assert.ok(kinds.includes("macos_ns_progress_indicator"));
    const indicator = NativeTree.flatten(app).find((n) => n.kind === "macos_ns_progress_indicator")!;
    assert.deepEqual(indicator.attributes, { animating: "true" });
    assert.deepEqual(NativeTree.labels(app).slice(-3), ["text:Starting sync\u2026", "text:The group is ready.", "button:Quit Skiv"]);
  });

  test("a group widens the window to 760", async () => {
    const { realm, screens } = screensRealm();
    const { commands } = await realm.run(() => screens.mount(screens.createElement(screens.RootScreen, rootProps({ panel: panelProps() }))));
    const [app] = new NativeTree().apply(commands).top();
    assert.equal(app.children[0].attributes.height, "760");
    assert.equal(app.children[0].attributes.width, "560");
  });

  test("the busy label prefers a user action, then a refresh, then the sync start", () => {
    const cases: Array<[boolean, boolean, boolean, string | null]> = [
      [false, false, false, null],
      [true, false, true, "Working\u2026"],
      [true, true, true, "Working\u2026"],
      [false, true, true, "Refreshing group\u2026"],
      [false, false, true, "Starting sync\u2026"],
    ];
    for (const [busy, refreshing, starting, label] of cases) {
      assert.equal(busyLabel(busy, refreshing, starting), label);
    }
  });
});
