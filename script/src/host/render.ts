// The host side of the reconciler: a mirror tree of plain node records, and a render command
// for every mutation, passed to the script host's `__commit` the moment the reconciler asks
// for it. No view is created here; the native renderer applies the commands.
import { hostCommit } from "./globals";

export type Props = Record<string, unknown>;

export interface HostNode {
  id: number;
  type: string;
  children: HostNode[];
  props: Props;
  text: string | null;
}

export type RenderCommand =
  | { op: "create"; id: number; kind: string }
  | { op: "attribute"; id: number; name: string; value: string }
  | { op: "setChildren"; parent: number; children: number[] }
  | { op: "setupEventListener"; id: number; event: string; listening: boolean }
  | { op: "remove"; id: number };

type Handler = (...args: unknown[]) => unknown;

// Node ids start at 1 in every realm and are never reused; the root container takes the first.
let nextNodeId = 1;
// Event handlers by node id and event name.
export const listenerTable = new Map<number, Map<string, Handler>>();
// Nodes for which a remove command went out; kept for the realm's life so that no node is
// ever removed twice.
export const removedIds = new Set<number>();

export function createNode(type: string): HostNode {
  const node: HostNode = { id: nextNodeId, type, children: [], props: {}, text: null };
  nextNodeId += 1;
  return node;
}

// The command object is built with "op" first, so the JSON text carries it first.
export function emitCommand(command: RenderCommand): void {
  const commit = hostCommit();
  if (commit) {
    commit(JSON.stringify(command));
  }
}

// Every change of a child list sends the complete new list.
export function emitChildren(node: HostNode): void {
  emitCommand({ op: "setChildren", parent: node.id, children: node.children.map((child) => child.id) });
}

export function diffAttributes(node: HostNode, oldProps: Props, newProps: Props): void {
  for (const [key, value] of Object.entries(newProps)) {
    if (key === "children" || typeof value === "function") {
      continue;
    }
    if (oldProps[key] !== value) {
      emitCommand({ op: "attribute", id: node.id, name: key, value: String(value) });
    }
  }
  for (const [key, value] of Object.entries(oldProps)) {
    if (key === "children" || typeof value === "function") {
      continue;
    }
    if (!Object.prototype.hasOwnProperty.call(newProps, key)) {
      emitCommand({ op: "attribute", id: node.id, name: key, value: "" });
    }
  }
}

// "onPress" listens to "press", "onClose" to "close".
function eventName(key: string): string {
  return key.slice(2).toLowerCase();
}

function isEventKey(key: string): boolean {
  return key.startsWith("on");
}

export function attachListeners(node: HostNode, props: Props): void {
  for (const [key, value] of Object.entries(props)) {
    if (!isEventKey(key) || typeof value !== "function") {
      continue;
    }
    const event = eventName(key);
    let handlers = listenerTable.get(node.id);
    if (!handlers) {
      handlers = new Map();
      listenerTable.set(node.id, handlers);
    }
    handlers.set(event, value as Handler);
    emitCommand({ op: "setupEventListener", id: node.id, event, listening: true });
  }
}

export function detachListeners(node: HostNode, oldProps: Props): void {
  listenerTable.delete(node.id);
  for (const key of Object.keys(oldProps)) {
    if (isEventKey(key)) {
      emitCommand({ op: "setupEventListener", id: node.id, event: eventName(key), listening: false });
    }
  }
}

// Children go before their parent, and a node is removed at most once however often the
// reconciler reports its deletion.
export function removeSubtree(node: HostNode): void {
  if (removedIds.has(node.id)) {
    return;
  }
  removedIds.add(node.id);
  listenerTable.delete(node.id);
  for (const child of node.children) {
    removeSubtree(child);
  }
  emitCommand({ op: "remove", id: node.id });
}

export function dispatchEvent(id: number, event: string): void {
  const handler = listenerTable.get(id)?.get(event);
  if (handler) {
    handler();
  }
}

function detach(list: HostNode[], child: HostNode): void {
  const index = list.indexOf(child);
  if (index >= 0) {
    list.splice(index, 1);
  }
}

function appendNode(parent: HostNode, child: HostNode): void {
  detach(parent.children, child);
  parent.children.push(child);
  emitChildren(parent);
}

function insertNode(parent: HostNode, child: HostNode, before: HostNode): void {
  detach(parent.children, child);
  const index = parent.children.indexOf(before);
  if (index >= 0) {
    parent.children.splice(index, 0, child);
  } else {
    parent.children.push(child);
  }
  emitChildren(parent);
}

function removeNode(parent: HostNode, child: HostNode): void {
  detach(parent.children, child);
  emitChildren(parent);
  removeSubtree(child);
}

function hide(node: HostNode): void {
  emitCommand({ op: "attribute", id: node.id, name: "hidden", value: "true" });
}

function unhide(node: HostNode): void {
  emitCommand({ op: "attribute", id: node.id, name: "hidden", value: "false" });
}

// The discrete (synchronous) event priority: every update renders at once.
const DISCRETE_EVENT_PRIORITY = 2;

const noop = (): void => {};

export const hostConfig = {
  supportsMutation: true,
  supportsPersistence: false,
  supportsHydration: false,
  isPrimaryRenderer: true,
  NoEventPriority: 0,
  noTimeout: -1,
  scheduleTimeout: (callback: () => void, delay?: number): unknown => setTimeout(callback, delay),
  cancelTimeout: (handle: number): void => clearTimeout(handle),
  now: (): number => Date.now(),

  createInstance(type: string, props: Props): HostNode {
    const node = createNode(type);
    node.props = props;
    emitCommand({ op: "create", id: node.id, kind: type });
    diffAttributes(node, {}, props);
    attachListeners(node, props);
    return node;
  },
  createTextInstance(text: string): HostNode {
    const node = createNode("#text");
    node.text = text;
    emitCommand({ op: "create", id: node.id, kind: "#text" });
    emitCommand({ op: "attribute", id: node.id, name: "text", value: text });
    return node;
  },
  appendInitialChild: appendNode,
  appendChild: appendNode,
  appendChildToContainer: appendNode,
  insertBefore: insertNode,
  insertInContainerBefore: insertNode,
  removeChild: removeNode,
  removeChildFromContainer: removeNode,
  commitUpdate(node: HostNode, _type: string, oldProps: Props, newProps: Props): void {
    node.props = newProps;
    diffAttributes(node, oldProps, newProps);
    detachListeners(node, oldProps);
    attachListeners(node, newProps);
  },
  commitTextUpdate(node: HostNode, _oldText: string, newText: string): void {
    node.text = newText;
    emitCommand({ op: "attribute", id: node.id, name: "text", value: newText });
  },
  clearContainer(container: HostNode): void {
    for (const child of container.children) {
      removeSubtree(child);
    }
    container.children = [];
    emitChildren(container);
  },
  hideInstance: hide,
  hideTextInstance: hide,
  unhideInstance: unhide,
  unhideTextInstance: unhide,
  detachDeletedInstance: removeSubtree,
  resetTextContent: noop,
  commitMount: noop,
  finalizeInitialChildren: (): boolean => false,
  shouldSetTextContent: (): boolean => false,
  getRootHostContext: (): null => null,
  getChildHostContext: (): null => null,
  getPublicInstance: (node: HostNode): HostNode => node,
  prepareForCommit: (): null => null,
  resetAfterCommit: noop,
  preparePortalMount: noop,
  setCurrentUpdatePriority: noop,
  resolveUpdatePriority: (): number => DISCRETE_EVENT_PRIORITY,
  getCurrentUpdatePriority: (): number => DISCRETE_EVENT_PRIORITY,
  getCurrentEventPriority: (): number => DISCRETE_EVENT_PRIORITY,

  // Members the reconciler reads for features this interface does not use (suspended
  // commits, form actions, transitions, scheduler tracing); they answer "nothing to do".
  getInstanceFromNode: (): null => null,
  beforeActiveInstanceBlur: noop,
  afterActiveInstanceBlur: noop,
  prepareScopeUpdate: noop,
  getInstanceFromScope: (): null => null,
  shouldAttemptEagerTransition: (): boolean => false,
  trackSchedulerEvent: noop,
  resolveEventType: (): null => null,
  resolveEventTimeStamp: (): number => -1.1,
  requestPostPaintCallback: noop,
  maySuspendCommit: (): boolean => false,
  maySuspendCommitOnUpdate: (): boolean => false,
  maySuspendCommitInSyncRender: (): boolean => false,
  preloadInstance: (): boolean => true,
  startSuspendingCommit: noop,
  suspendInstance: noop,
  waitForCommitToBeReady: (): null => null,
  getSuspendedCommitReason: (): null => null,
  NotPendingTransition: null,
  HostTransitionContext: {
    $$typeof: Symbol.for("react.context"),
    Provider: null,
    Consumer: null,
    _currentValue: null,
    _currentValue2: null,
    _threadCount: 0,
  },
  resetFormInstance: noop,
  bindToConsole: undefined,
  rendererPackageName: "skiv-render-host",
  rendererVersion: "0.1.0",
};
