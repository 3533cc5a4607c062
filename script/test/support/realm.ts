// A stand-in for the core's script host: a fresh global realm holding the runtime prelude and
// the real bundle, host functions that record render commands and log lines and answer
// capabilities from a table, and the host's settle loop.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import vm from "node:vm";
import * as esbuild from "esbuild";
import { bundleOptions, settingsFrom } from "../../tools/bundle-options.mjs";

// The script folder; the test runner writes it in, since the tests run from compiled copies.
declare const __SCRIPT_ROOT__: string;
export const scriptRoot = __SCRIPT_ROOT__;
export const preludeText = readFileSync(resolve(scriptRoot, "prelude.js"), "utf8");

export const TEST_MATCHMAKER_URL = "http://127.0.0.1:9";

const cachedBundles = new Map<string, string>();

// The bundle exactly as the build makes it, pointed at a loopback matchmaker; or, given a test
// entry, that entry bundled the same way under its own global name.
export function bundleText(entry?: { path: string; globalName: string }): string {
  const cacheKey = entry ? entry.path : "";
  let text = cachedBundles.get(cacheKey);
  if (text === undefined) {
    const settings = settingsFrom({ "matchmaker-url": TEST_MATCHMAKER_URL });
    const options = bundleOptions(scriptRoot, settings);
    if (entry) {
      options.entryPoints = [resolve(scriptRoot, entry.path)];
      options.globalName = entry.globalName;
    }
    const result = esbuild.buildSync({ ...options, write: false });
    text = result.outputFiles![0].text;
    cachedBundles.set(cacheKey, text);
  }
  return text;
}

export type Command = Record<string, unknown> & { op: string };
export type Answer = unknown | ((payload: unknown) => unknown);

export interface CapabilityCall {
  name: string;
  payload: unknown;
  id?: number;
}

// The engine runs promise jobs only when asked; here they run on the event loop, which one
// macrotask turn drains.
function drainPromiseJobs(): Promise<void> {
  return new Promise((done) => setImmediate(done));
}

const SETTLE_ROUNDS = 11;

export class FakeRealm {
  readonly context: vm.Context;
  commands: Command[] = [];
  logs: string[] = [];
  calls: CapabilityCall[] = [];
  private nextAsyncId = 1;

  // `answers` maps capability names to answers (JSON values) or functions of the payload.
  // Asynchronous capabilities are answered only when a test calls `answer`.
  constructor(public answers: Record<string, Answer> = {}, code: string = bundleText()) {
    this.context = vm.createContext({});
    const g = this.context as Record<string, unknown>;
    g.__commit = (text: string) => {
      this.commands.push(JSON.parse(String(text)) as Command);
    };
    g.__consoleLog = (level: unknown, ...parts: unknown[]) => {
      this.logs.push(`${String(level)}: ${parts.map(String).join(" ")}`);
    };
    g.log = (...parts: unknown[]) => {
      this.logs.push(parts.map(String).join(" "));
    };
    g.__capability = (name: string, payload: string) => {
      const parsed = JSON.parse(String(payload)) as unknown;
      this.calls.push({ name: String(name), payload: parsed });
      return JSON.stringify(this.answerFor(String(name), parsed) ?? null);
    };
    g.__startCapability = (name: string, payload: string) => {
      const id = this.nextAsyncId++;
      this.calls.push({ name: String(name), payload: JSON.parse(String(payload)) as unknown, id });
      return id;
    };
    vm.runInContext(preludeText, this.context);
    vm.runInContext(code, this.context);
  }

  private answerFor(name: string, payload: unknown): unknown {
    const answer = this.answers[name];
    return typeof answer === "function" ? (answer as (payload: unknown) => unknown)(payload) : answer;
  }

  global(name: string): Record<string, (...args: any[]) => any> {
    return (this.context as Record<string, unknown>)[name] as Record<string, (...args: any[]) => any>;
  }

  get mless(): Record<string, (...args: any[]) => any> {
    return this.global("mless");
  }

  // Runs any call inside the realm as one entry operation.
  run(call: () => unknown) {
    return this.enter(call);
  }

  // Runs promise jobs and timers until a flush runs nothing, at most 11 rounds.
  async settle(): Promise<void> {
    const flush = (this.context as Record<string, unknown>).__flushTasks as () => number;
    for (let round = 0; round < SETTLE_ROUNDS; round++) {
      await drainPromiseJobs();
      if (flush() === 0) {
        return;
      }
    }
    throw new Error("the tasks did not settle");
  }

  // One entry operation: its result and the commands it produced.
  private async enter(call: () => unknown): Promise<{ result: unknown; commands: Command[] }> {
    this.commands = [];
    const result = call();
    await this.settle();
    // Results are objects of the realm; copied into this one they compare like any other.
    return { result: result === undefined ? undefined : (JSON.parse(JSON.stringify(result)) as unknown), commands: this.commands };
  }

  boot() {
    return this.enter(() => this.mless.boot());
  }

  sendEvent(id: number, event: string) {
    return this.enter(() => this.mless.sendEvent(id, event));
  }

  answer(id: number, payload: string) {
    return this.enter(() => this.mless.resolveCapability(id, payload));
  }

  // The pending asynchronous call of that name that was started last.
  lastStarted(name: string): CapabilityCall | undefined {
    return [...this.calls].reverse().find((call) => call.name === name && call.id !== undefined);
  }
}

// Renders a command list as the native tree it builds: kind, attributes and children, from a
// root id. Handy to assert a whole screen at once.
export interface TreeNode {
  id: number;
  kind: string;
  attributes: Record<string, string>;
  listeners: string[];
  children: TreeNode[];
}

export class NativeTree {
  nodes = new Map<number, TreeNode>();
  children = new Map<number, number[]>();

  apply(commands: Command[]): this {
    for (const command of commands) {
      switch (command.op) {
        case "create":
          this.nodes.set(command.id as number, {
            id: command.id as number,
            kind: command.kind as string,
            attributes: {},
            listeners: [],
            children: [],
          });
          break;
        case "attribute":
          this.nodes.get(command.id as number)!.attributes[command.name as string] = command.value as string;
          break;
        case "setChildren":
          this.children.set(command.parent as number, command.children as number[]);
          break;
        case "setupEventListener": {
          const node = this.nodes.get(command.id as number)!;
          node.listeners = node.listeners.filter((event) => event !== command.event);
          if (command.listening) {
            node.listeners.push(command.event as string);
          }
          break;
        }
        case "remove":
          this.nodes.delete(command.id as number);
          break;
      }
    }
    return this;
  }

  tree(id: number): TreeNode {
    const node = this.nodes.get(id)!;
    return { ...node, children: (this.children.get(id) ?? []).map((child) => this.tree(child)) };
  }

  // The top-level elements: the children of the root container (id 1).
  top(): TreeNode[] {
    return (this.children.get(1) ?? []).map((id) => this.tree(id));
  }

  // Every node of a subtree, depth first.
  static flatten(node: TreeNode): TreeNode[] {
    return [node, ...node.children.flatMap((child) => NativeTree.flatten(child))];
  }

  // Texts of the text fields and titles of the buttons, in screen order.
  static labels(node: TreeNode): string[] {
    return NativeTree.flatten(node).flatMap((n) => {
      if (n.kind === "macos_ns_text_field") return ["text:" + n.attributes.text];
      if (n.kind === "macos_ns_button") return ["button:" + n.attributes.title];
      return [];
    });
  }
}
