import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { capability, parseAnswer, resolveCapability, sendEvent, startCapability } from "../src/host/bridge";
import { createNode, hostConfig, listenerTable, type HostNode } from "../src/host/render";

// The host functions, installed on the global object the way the script host does.
let commands: Array<Record<string, unknown>> = [];
let texts: string[] = [];
let flushes = 0;
const g = globalThis as Record<string, unknown>;

beforeEach(() => {
  commands = [];
  texts = [];
  flushes = 0;
  g.__commit = (text: string) => {
    texts.push(text);
    commands.push(JSON.parse(text) as Record<string, unknown>);
  };
  g.__flushTasks = () => {
    flushes += 1;
    return 0;
  };
  delete g.__capability;
  delete g.__startCapability;
});

function instance(type: string, props: Record<string, unknown>): HostNode {
  return hostConfig.createInstance(type, props);
}

describe("commands", () => {
  test("a window emits create, its attributes in property order, then its listeners", () => {
    const onClose = () => {};
    const window = instance("macos_ns_window", {
      title: "Skiv",
      width: 560,
      missing: undefined,
      onClose,
      height: 320,
      visible: true,
      hidden: null,
      children: [],
    });
    assert.deepEqual(texts, [
      `{"op":"create","id":${window.id},"kind":"macos_ns_window"}`,
      `{"op":"attribute","id":${window.id},"name":"title","value":"Skiv"}`,
      `{"op":"attribute","id":${window.id},"name":"width","value":"560"}`,
      `{"op":"attribute","id":${window.id},"name":"height","value":"320"}`,
      `{"op":"attribute","id":${window.id},"name":"visible","value":"true"}`,
      `{"op":"attribute","id":${window.id},"name":"hidden","value":"null"}`,
      `{"op":"setupEventListener","id":${window.id},"event":"close","listening":true}`,
    ]);
    assert.equal(listenerTable.get(window.id)?.get("close"), onClose);
  });

  test("a text instance is created, then given its text", () => {
    const text = hostConfig.createTextInstance("Hello");
    assert.deepEqual(commands, [
      { op: "create", id: text.id, kind: "#text" },
      { op: "attribute", id: text.id, name: "text", value: "Hello" },
    ]);
    hostConfig.commitTextUpdate(text, "Hello", "Bye");
    assert.equal(text.text, "Bye");
    assert.deepEqual(commands[2], { op: "attribute", id: text.id, name: "text", value: "Bye" });
  });

  test("node ids only grow and are never reused", () => {
    const a = createNode("x");
    const b = createNode("x");
    assert.equal(b.id, a.id + 1);
  });

  test("without __commit nothing is emitted and nothing throws", () => {
    delete g.__commit;
    const node = instance("macos_ns_button", { title: "A", onPress: () => {} });
    hostConfig.removeChild(createNode("root"), node);
    assert.deepEqual(commands, []);
  });
});

describe("updates", () => {
  test("a changed title is one attribute, then each listener is dropped and set again", () => {
    const button = instance("macos_ns_button", { title: "A", onPress: () => {} });
    commands = [];
    const onPress = () => {};
    hostConfig.commitUpdate(button, "macos_ns_button", { title: "A", onPress: () => {} }, { title: "B", onPress });
    assert.deepEqual(commands, [
      { op: "attribute", id: button.id, name: "title", value: "B" },
      { op: "setupEventListener", id: button.id, event: "press", listening: false },
      { op: "setupEventListener", id: button.id, event: "press", listening: true },
    ]);
    assert.equal(listenerTable.get(button.id)?.get("press"), onPress);
    assert.deepEqual(button.props, { title: "B", onPress });
  });

  const cases: Array<[string, Record<string, unknown>, Record<string, unknown>, Array<Record<string, unknown>>]> = [
    ["an unchanged property sends nothing", { width: 560, children: ["a"] }, { width: 560, children: ["b"] }, []],
    ["a dropped property is cleared", { width: 560, title: "T" }, { title: "T" }, [{ name: "width", value: "" }]],
    ["a property turned undefined sends its text", { width: 560 }, { width: undefined }, [{ name: "width", value: "undefined" }]],
    ["a number turned into its text is a change", { width: 560 }, { width: "560" }, [{ name: "width", value: "560" }]],
    ["new properties come before cleared ones", { a: 1, b: 2 }, { c: 3, b: 2 }, [{ name: "c", value: "3" }, { name: "a", value: "" }]],
    ["a handler turned into a value is an attribute", { onPress: () => {} }, { onPress: "x" }, [{ name: "onPress", value: "x" }]],
  ];
  for (const [name, oldProps, newProps, attributes] of cases) {
    test(name, () => {
      const node = instance("macos_ns_window", oldProps);
      commands = [];
      hostConfig.commitUpdate(node, "macos_ns_window", oldProps, newProps);
      assert.deepEqual(
        commands.filter((command) => command.op === "attribute"),
        attributes.map((attribute) => ({ op: "attribute", id: node.id, ...attribute })),
      );
    });
  }

  test("a removed handler is only dropped; an 'on' key of any value is dropped", () => {
    const node = instance("macos_ns_window", { onClose: () => {}, onward: 1 });
    commands = [];
    hostConfig.commitUpdate(node, "macos_ns_window", { onClose: () => {}, onward: 1 }, { onward: 1 });
    assert.deepEqual(commands, [
      { op: "setupEventListener", id: node.id, event: "close", listening: false },
      { op: "setupEventListener", id: node.id, event: "ward", listening: false },
    ]);
    assert.equal(listenerTable.has(node.id), false);
  });

  test("hiding and unhiding are attributes", () => {
    const node = instance("macos_ns_button", { title: "A" });
    const text = hostConfig.createTextInstance("t");
    commands = [];
    hostConfig.hideInstance(node);
    hostConfig.unhideInstance(node);
    hostConfig.hideTextInstance(text);
    hostConfig.unhideTextInstance(text);
    assert.deepEqual(commands.map((c) => [c.id, c.name, c.value]), [
      [node.id, "hidden", "true"],
      [node.id, "hidden", "false"],
      [text.id, "hidden", "true"],
      [text.id, "hidden", "false"],
    ]);
  });
});

describe("child lists", () => {
  function parentWith(count: number) {
    const parent = instance("macos_ns_stack_view", {});
    const children = Array.from({ length: count }, () => instance("macos_ns_button", { title: "x" }));
    for (const child of children) hostConfig.appendInitialChild(parent, child);
    commands = [];
    return { parent, children };
  }
  const ids = (nodes: HostNode[]) => nodes.map((n) => n.id);

  test("every change sends the whole new list", () => {
    const parent = instance("macos_ns_stack_view", {});
    const [a, b] = [instance("macos_ns_button", {}), instance("macos_ns_button", {})];
    commands = [];
    hostConfig.appendInitialChild(parent, a);
    hostConfig.appendInitialChild(parent, b);
    assert.deepEqual(commands, [
      { op: "setChildren", parent: parent.id, children: [a.id] },
      { op: "setChildren", parent: parent.id, children: [a.id, b.id] },
    ]);
  });

  test("appending a present child moves it to the end", () => {
    const { parent, children: [a, b, c] } = parentWith(3);
    hostConfig.appendChild(parent, a);
    assert.deepEqual(parent.children, [b, c, a]);
    assert.deepEqual(commands, [{ op: "setChildren", parent: parent.id, children: ids([b, c, a]) }]);
  });

  test("insertBefore moves a child before its reference, or to the end when the reference is absent", () => {
    const { parent, children: [a, b, c] } = parentWith(3);
    hostConfig.insertBefore(parent, c, a);
    assert.deepEqual(ids(parent.children), ids([c, a, b]));
    const stranger = instance("macos_ns_button", {});
    const d = instance("macos_ns_button", {});
    hostConfig.insertBefore(parent, d, stranger);
    assert.deepEqual(ids(parent.children), ids([c, a, b, d]));
    // A child that is its own reference is taken out first, so it lands at the end.
    hostConfig.insertInContainerBefore(parent, a, a);
    assert.deepEqual(ids(parent.children), ids([c, b, d, a]));
  });

  test("removing a subtree lists the parent first, then removes children before parents, once", () => {
    const root = instance("macos_ns_stack_view", {});
    const a = instance("macos_ns_stack_view", {});
    const b = instance("macos_ns_stack_view", { onPress: () => {} });
    const c = instance("macos_ns_button", { onPress: () => {} });
    const d = hostConfig.createTextInstance("d");
    hostConfig.appendInitialChild(b, c);
    hostConfig.appendInitialChild(b, d);
    hostConfig.appendInitialChild(a, b);
    hostConfig.appendChildToContainer(root, a);
    commands = [];
    hostConfig.removeChild(root, a);
    assert.deepEqual(commands, [
      { op: "setChildren", parent: root.id, children: [] },
      { op: "remove", id: c.id },
      { op: "remove", id: d.id },
      { op: "remove", id: b.id },
      { op: "remove", id: a.id },
    ]);
    assert.equal(listenerTable.has(b.id), false);
    assert.equal(listenerTable.has(c.id), false);
    commands = [];
    hostConfig.detachDeletedInstance(b);
    hostConfig.detachDeletedInstance(a);
    hostConfig.removeChildFromContainer(root, a);
    assert.deepEqual(commands, [{ op: "setChildren", parent: root.id, children: [] }]);
  });

  test("clearing the container removes each child and sends an empty list", () => {
    const container = createNode("root");
    const [a, b] = [instance("macos_ns_window", {}), instance("macos_ns_window", {})];
    hostConfig.appendChildToContainer(container, a);
    hostConfig.appendChildToContainer(container, b);
    commands = [];
    hostConfig.clearContainer(container);
    assert.deepEqual(commands, [
      { op: "remove", id: a.id },
      { op: "remove", id: b.id },
      { op: "setChildren", parent: container.id, children: [] },
    ]);
    assert.deepEqual(container.children, []);
  });
});

describe("bridge", () => {
  test("an event reaches its handler, then the timers run", () => {
    let pressed = 0;
    const button = instance("macos_ns_button", { onPress: () => (pressed += 1) });
    sendEvent(button.id, "press");
    assert.deepEqual([pressed, flushes], [1, 1]);
    // No handler for the id or the event: only the flush.
    sendEvent(button.id, "close");
    sendEvent(999999, "press");
    assert.deepEqual([pressed, flushes], [1, 3]);
  });

  test("capabilities send their payload as JSON and decode the answer", () => {
    const sent: Array<[string, string]> = [];
    const answers = ['"text"', "", "null", '{"a":[1]}'];
    g.__capability = (name: string, payload: string) => {
      sent.push([name, payload]);
      return answers.shift();
    };
    assert.equal(capability("one", { key: "skiv.group" }), "text");
    assert.equal(capability("two"), null);
    assert.equal(capability("three", undefined), null);
    assert.deepEqual(capability("four", [1, "a"]), { a: [1] });
    assert.deepEqual(sent, [
      ["one", '{"key":"skiv.group"}'],
      ["two", "null"],
      ["three", "null"],
      ["four", '[1,"a"]'],
    ]);
    g.__capability = () => "{not json";
    assert.throws(() => capability("broken", {}), SyntaxError);
    delete g.__capability;
    assert.equal(capability("absent", {}), null);
  });

  test("parseAnswer reads the empty text as null and throws on text that is not JSON", () => {
    assert.equal(parseAnswer(""), null);
    assert.equal(parseAnswer("true"), true);
    assert.equal(parseAnswer('"wrong"'), "wrong");
    assert.throws(() => parseAnswer("wrong"), SyntaxError);
  });

  test("an asynchronous answer resolves its promise once and flushes; an unknown id does nothing", async () => {
    const started: Array<[string, string]> = [];
    let nextId = 41;
    g.__startCapability = (name: string, payload: string) => {
      started.push([name, payload]);
      return nextId++;
    };
    const first = startCapability("httpRequest", { method: "GET" });
    const second = startCapability("promptText");
    assert.deepEqual(started, [
      ["httpRequest", '{"method":"GET"}'],
      ["promptText", "null"],
    ]);
    resolveCapability(7, "true");
    assert.equal(flushes, 0);
    resolveCapability(42, '"typed"');
    resolveCapability(41, '{"status":204,"body":""}');
    assert.equal(flushes, 2);
    assert.deepEqual(await Promise.all([first, second]), [{ status: 204, body: "" }, "typed"]);
    resolveCapability(41, "false");
    assert.equal(flushes, 2);
  });

  test("an answer that is not JSON rejects its request once, so no caller waits for ever", async () => {
    g.__startCapability = () => 77;
    const outcomes: string[] = [];
    void startCapability("promptText", {}).then(
      () => outcomes.push("resolved"),
      (error: unknown) => outcomes.push("rejected " + (error instanceof SyntaxError)),
    );
    resolveCapability(77, "{");
    resolveCapability(77, "true");
    await new Promise((done) => setImmediate(done));
    assert.deepEqual(outcomes, ["rejected true"]);
  });

  test("without the host function an asynchronous capability resolves to null", async () => {
    assert.equal(await startCapability("httpRequest", {}), null);
  });
});
