// The group controller: the application's state, the sync loop that keeps this device's data
// plane running for its group, and the steps the user flows are built from.
//
// The state lives in one object that the controller replaces on every change and hands to
// the root component; the controller always reads the latest object itself, so a flow that
// resumes after an await sees what happened meanwhile.
import type { FileRecord, GroupMove, GroupRecord } from "../records";
import { fail, ok, type Result } from "../result";
import { askAsync, askSync, type CapabilityHost } from "../host/capabilities";
import type { MatchmakerClient } from "../matchmaker/client";
import { errorText } from "../matchmaker/errors";
import { checkDeviceKey, checkPassphrase } from "../matchmaker/forms";
import { DataPlane, dataErrorText, type Endpoint } from "./dataplane";
import { loadStoredGroup, saveGroup } from "./store";

export interface ControllerState {
  group: GroupRecord | null;
  message: string | null;
  busy: boolean;
  refreshing: boolean;
  starting: boolean;
  files: FileRecord[];
  peers: number;
  move: GroupMove | null;
  stale: boolean;
  expanded: string | null;
  restart: number;
  device: string | null;
  // The matchmaker refused this device the group: it is no longer a member.
  removed: boolean;
}

// The same members in the same order.
function sameMembers(a: GroupRecord, b: GroupRecord): boolean {
  return a.members.length === b.members.length && a.members.every((member, i) => member === b.members[i]);
}

function sameFile(a: FileRecord, b: FileRecord): boolean {
  return (
    a.id === b.id &&
    a.name === b.name &&
    a.size === b.size &&
    a.importedAt === b.importedAt &&
    a.device === b.device &&
    a.available === b.available
  );
}

// The fresh list with every record that did not change kept as the record already shown, and
// the shown list itself when nothing changed: the shell lists new but equal records on every
// pass, and only what differs may reach the screen.
export function keepUnchanged(shown: FileRecord[], fresh: FileRecord[]): FileRecord[] {
  let same = 0;
  while (same < shown.length && same < fresh.length && sameFile(shown[same], fresh[same])) {
    same++;
  }
  if (same === shown.length && same === fresh.length) {
    return shown;
  }
  const byId = new Map(shown.map((file) => [file.id, file]));
  return fresh.map((file, i) => {
    if (i < same) {
      return shown[i];
    }
    const known = byId.get(file.id);
    return known !== undefined && sameFile(known, file) ? known : file;
  });
}

export const REMOVED_TEXT = "This device was removed from the group. It is no longer a member.";
export const SYNC_FAILED_TEXT = "The sync stopped after an error.";

export const PRESENCE_TTL_SECONDS = 60;

function readDeviceKey(host: CapabilityHost): string | null {
  const key = askSync(host, "skivDeviceKey", {});
  return typeof key === "string" && checkDeviceKey(key) === null ? key : null;
}

// A passphrase and its check, ready for the matchmaker and the data plane.
export interface PreparedPassphrase {
  passphrase: string;
  check: string;
}

export class GroupController {
  readonly dataPlane: DataPlane;
  private current: ControllerState;
  private publish: (state: ControllerState) => void = () => {};

  // The last endpoint the data plane reported, or null.
  endpoint: Endpoint | null = null;
  // The group id the sync loop runs for; a pass for another id stops at its next step.
  activeGroupId: string | null = null;
  // A reset as soon as it is seen; it stops the sync loop from acting.
  pendingMove: GroupMove | null = null;
  // The generation of the listing the shown files came from, with that list: a pass asks for
  // the list only when the vault changed since. A flow that replaces the shown list makes the
  // generation no longer the shown list's, and the next pass asks for the whole list.
  private listed: { generation: string; files: FileRecord[] } | null = null;
  // Data-plane start and stop run one after another through this chain.
  private chain: Promise<unknown> = Promise.resolve();

  constructor(
    readonly host: CapabilityHost,
    readonly client: MatchmakerClient,
  ) {
    this.dataPlane = new DataPlane(host);
    const group = loadStoredGroup(host, client);
    this.current = {
      group,
      message: null,
      busy: false,
      refreshing: false,
      starting: false,
      files: [],
      peers: 0,
      move: null,
      stale: false,
      expanded: null,
      restart: 0,
      device: readDeviceKey(host),
      removed: false,
    };
  }

  get state(): ControllerState {
    return this.current;
  }

  // The root component's state setter; every change is handed to it.
  attach(publish: (state: ControllerState) => void): void {
    this.publish = publish;
  }

  update(patch: Partial<ControllerState> | ((state: ControllerState) => Partial<ControllerState>)): void {
    const changes = typeof patch === "function" ? patch(this.current) : patch;
    const keys = Object.keys(changes) as Array<keyof ControllerState>;
    if (keys.every((key) => Object.is(changes[key], this.current[key]))) {
      return;
    }
    this.current = { ...this.current, ...changes };
    this.publish(this.current);
  }

  // Runs a task after every task enqueued before it, whether those succeeded or failed.
  enqueue<T>(task: () => T | Promise<T>): Promise<T> {
    const run = this.chain.then(task);
    this.chain = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  loadGroup(): GroupRecord | null {
    return loadStoredGroup(this.host, this.client);
  }

  // The length rule, then the check derived on this device.
  preparePassphrase(passphrase: string): Result<PreparedPassphrase, string> {
    const form = checkPassphrase(passphrase);
    if (form !== null) {
      return fail(form);
    }
    const check = this.client.passphraseCheck(passphrase);
    return check.ok ? ok({ passphrase, check: check.value }) : fail(errorText(check.error));
  }

  // A reset was seen: park in the pending-reset state with the data plane stopped, until the
  // user joins the reset group.
  reactToReset(move: GroupMove): void {
    this.pendingMove = move;
    this.activeGroupId = null;
    this.dataPlane.handPeers([]);
    this.dataPlane.stop();
    this.endpoint = null;
    this.update({ files: [], peers: 0, starting: false, expanded: null, move, message: "This group was reset." });
  }

  // The matchmaker refused this device its group: stop the sync for it for good (no more
  // refused requests), keep the files listed as they were, and leave Forget as the way on.
  reactToRemoval(id: string): void {
    if (this.activeGroupId === id) {
      this.activeGroupId = null;
    }
    this.dataPlane.handPeers([]);
    this.dataPlane.stop();
    this.endpoint = null;
    this.update({ removed: true, peers: 0, starting: false, message: REMOVED_TEXT });
  }

  // Whether a refused group read means this device is not a member.
  private static refusedMember(error: { kind: string; status?: number }): boolean {
    return error.kind === "status" && error.status === 403;
  }

  // Reads the group against its pinned authority and takes what it shows: a reset, or the
  // group itself unless its epoch went back.
  async refreshGroup(id: string, authority: string): Promise<void> {
    const answer = await this.client.read(id, authority);
    const stored = this.loadGroup();
    if (!stored || stored.groupId !== id) {
      return;
    }
    if (!answer.ok) {
      if (GroupController.refusedMember(answer.error)) {
        this.reactToRemoval(id);
        return;
      }
      this.update({ message: errorText(answer.error) });
      return;
    }
    if (answer.value.kind === "moved") {
      this.reactToReset(answer.value.move);
      return;
    }
    const group = answer.value.group;
    if (group.epoch < stored.epoch) {
      return;
    }
    saveGroup(this.host, group);
    this.pendingMove = null;
    this.update({ group, move: null });
  }

  // One round of the sync loop for group `id`: the endpoint, the peers' presence, the group's
  // own changes, this device's presence and the file list. It stops as soon as the loop no
  // longer runs for `id`.
  async syncPass(id: string): Promise<void> {
    const live = () => this.activeGroupId === id;
    if (!live()) {
      return;
    }
    const endpoint = this.dataPlane.endpoint();
    this.endpoint = endpoint.ok ? endpoint.value : null;

    const presence = await this.client.readPresence(id);
    if (!live()) {
      return;
    }
    if (presence.ok) {
      this.update({ peers: presence.value.length });
      this.dataPlane.handPeers(presence.value.map(({ endpointId, addresses }) => ({ endpointId, addresses })));
    } else if (presence.error.kind === "status" && (presence.error.status === 410 || presence.error.status === 403)) {
      const stored = this.loadGroup();
      if (stored && stored.groupId === id) {
        await this.refreshGroup(id, stored.authority);
      }
      if (this.pendingMove || !live()) {
        return;
      }
    }

    const stored = this.loadGroup();
    if (stored && stored.groupId === id) {
      const answer = await this.client.read(id, stored.authority);
      if (!live()) {
        return;
      }
      if (answer.ok && answer.value.kind === "moved") {
        this.reactToReset(answer.value.move);
        return;
      }
      if (!answer.ok && GroupController.refusedMember(answer.error)) {
        this.reactToRemoval(id);
        return;
      }
      if (answer.ok && answer.value.kind === "group") {
        // A new epoch, or the same epoch with another signed member list (a device joined or
        // left): save and show it.
        const group = answer.value.group;
        if (group.epoch > stored.epoch || (group.epoch === stored.epoch && !sameMembers(group, stored))) {
          saveGroup(this.host, group);
          this.update({ group });
        }
      }
    }

    if (this.endpoint) {
      const published = await this.client.publishPresence(id, {
        endpointId: this.endpoint.endpointId,
        addresses: this.endpoint.addresses,
        ttlSeconds: PRESENCE_TTL_SECONDS,
      });
      if (!live()) {
        return;
      }
      if (!published.ok) {
        this.update({ message: errorText(published.error) });
      }
    }

    if (!live()) {
      return;
    }
    const held = this.listed !== null && this.listed.files === this.current.files ? this.listed.generation : null;
    const listing = this.dataPlane.filesSince(held);
    if (listing.ok && listing.value.kind === "files") {
      // An unchanged list keeps the list shown, so the pass renders nothing.
      const files = keepUnchanged(this.current.files, listing.value.files);
      this.update({ files });
      this.listed = listing.value.generation === null ? null : { generation: listing.value.generation, files };
    }
  }

  // The sync loop for one (group id, epoch, restart) run: start the data plane through the
  // serial chain, one pass, then one pass per watch answer. Answers the cleanup that ends the
  // run.
  syncLoop(id: string | null, epoch: number): () => void {
    if (id === null) {
      this.activeGroupId = null;
      this.pendingMove = null;
      this.endpoint = null;
      // An empty list stays the same list, so that a device without a group renders once.
      const files = this.current.files.length === 0 ? this.current.files : [];
      this.update({ files, peers: 0, starting: false, stale: false, expanded: null, move: null, removed: false });
      return () => {};
    }
    let cancelled = false;
    let watching = false;
    const live = () => !cancelled && this.activeGroupId === id;
    const going = () => live() && this.pendingMove === null;

    this.activeGroupId = id;
    this.update({ starting: true, stale: false, removed: false });
    // Whatever throws inside the loop ends it with a message, never with "Starting sync…" left on.
    const failed = (error: unknown): void => {
      console.error("the sync loop failed: " + String(error instanceof Error ? error.message : error));
      if (live()) {
        this.update({ starting: false, message: SYNC_FAILED_TEXT });
      }
    };

    const watch = (): void => {
      if (watching) {
        return;
      }
      watching = true;
      void askAsync(this.host, "skivWatch", {}).then(async () => {
        watching = false;
        if (!going()) {
          return;
        }
        await this.syncPass(id);
        if (going()) {
          watch();
        }
      }).catch(failed);
    };

    void this.enqueue(() => (going() ? this.dataPlane.start(id, epoch) : null)).then(async (started) => {
      if (!live()) {
        return;
      }
      if (started === null) {
        // Nothing was started because a reset is pending; the run is over.
        this.update({ starting: false });
        return;
      }
      if (this.pendingMove) {
        this.dataPlane.stop();
        this.update({ starting: false });
        return;
      }
      if (!started.ok) {
        const error = started.error;
        this.update((state) => ({
          message: dataErrorText(error),
          starting: false,
          stale: error.kind === "stale" ? true : state.stale,
        }));
        return;
      }
      this.endpoint = started.value;
      await this.syncPass(id);
      this.update({ starting: false });
      if (!live()) {
        return;
      }
      watch();
    }).catch(failed);

    return () => {
      cancelled = true;
      if (this.activeGroupId === id) {
        this.activeGroupId = null;
      }
      this.endpoint = null;
      void this.enqueue(() => this.dataPlane.stop());
    };
  }

  // Once at start: the stored group as the matchmaker shows it now.
  startupRefresh(): void {
    const group = this.current.group;
    if (group) {
      void this.refreshGroup(group.groupId, group.authority);
    }
  }
}
