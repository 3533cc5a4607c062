// What every button does: each flow checks its guard, asks the user, talks to the matchmaker
// and the shell, and ends with one status message. A cancelled prompt ends a flow silently.
import type { FileRecord, GroupMove, GroupRecord } from "../records";
import { errorText } from "../matchmaker/errors";
import { checkGroupId, checkPassphrase } from "../matchmaker/forms";
import { askSync } from "../host/capabilities";
import type { FileAction } from "../ui/components";
import { dataErrorText, readFileName, type DataError } from "./dataplane";
import type { GroupController } from "./controller";
import { clearGroup, saveGroup } from "./store";

// A flow's end: the message to show, or null to end silently.
type Outcome = string | null;

const CREATE_TITLE = "Create a group";
const JOIN_TITLE = "Join a group";
const CHANGE_TITLE = "Change the passphrase";
const MOVE_TITLE = "Move the file";

export class GroupFlows {
  // Counts the groups forgotten; a flow that sees it change while it waited was overtaken by
  // Forget and ends silently.
  private forgets = 0;

  constructor(private readonly controller: GroupController) {}

  private get state() {
    return this.controller.state;
  }

  private get client() {
    return this.controller.client;
  }

  private get dataPlane() {
    return this.controller.dataPlane;
  }

  // Marks the controller busy with the message cleared, runs the flow, and clears busy with the
  // flow's message at its end.
  // `live()` tells the body whether its group is still this device's group (no Forget came in
  // meanwhile); a flow overtaken by Forget ends silently and changes nothing more.
  private async run(body: (live: () => boolean) => Promise<Outcome>): Promise<void> {
    const forgets = this.forgets;
    const live = () => this.forgets === forgets;
    this.controller.update({ busy: true, message: null });
    let outcome: Outcome = null;
    try {
      outcome = await body(live);
    } catch (error) {
      console.error("a flow failed: " + String(error instanceof Error ? error.message : error));
    }
    if (live()) {
      this.controller.update({ busy: false, message: outcome });
    } else {
      this.controller.update({ busy: false });
    }
  }

  // After an adoption that Forget overtook: the shell stored the key of a group this device no
  // longer keeps; take it back.
  private dropKey(groupId: string): null {
    this.client.forgetGroupKey(groupId);
    return null;
  }

  private ask(title: string, message: string, placeholder: string, secure: boolean): Promise<string | null> {
    return this.client.ask(title, message, placeholder, secure);
  }

  // Whether the group a flow started with is still this device's group. A flow that resumes
  // after the group was forgotten or left must not bring it back.
  private isCurrent(id: string): boolean {
    const group = this.state.group;
    return group !== null && group.groupId === id;
  }

  // Keeps a group that this device holds the key for, as the new current group.
  private adoptGroup(group: GroupRecord): void {
    saveGroup(this.controller.host, group);
    this.controller.pendingMove = null;
    this.controller.update({ group, move: null });
  }

  // The end of creating or joining: store the group key for the passphrase, then keep the
  // group; the status message is `done`, or the failure's text.
  private keepGroup(passphrase: string, group: GroupRecord, done: string): string {
    const stored = this.client.storeGroupKey(passphrase, group.groupId, group.epoch);
    if (!stored.ok) {
      return errorText(stored.error);
    }
    this.adoptGroup(group);
    return done;
  }

  create = (): void => {
    if (this.state.busy) {
      return;
    }
    void this.run(async () => {
      const passphrase = await this.ask(
        CREATE_TITLE,
        "Choose a passphrase of at least 12 characters. It derives the group keys and never leaves this device.",
        "Passphrase",
        true,
      );
      if (passphrase === null) {
        return null;
      }
      const prepared = this.controller.preparePassphrase(passphrase);
      if (!prepared.ok) {
        return prepared.error;
      }
      const created = await this.client.create(prepared.value.check);
      if (!created.ok) {
        return errorText(created.error);
      }
      return this.keepGroup(passphrase, created.value, "The group is ready.");
    });
  };

  join = (): void => {
    if (this.state.busy) {
      return;
    }
    void this.run(async () => {
      const answer = await this.ask(JOIN_TITLE, "Enter the group id you were given.", "Group id", false);
      if (answer === null) {
        return null;
      }
      const id = answer.trim();
      const form = checkGroupId(id);
      if (form !== null) {
        return form;
      }
      const passphrase = await this.ask(
        JOIN_TITLE,
        "Enter the group passphrase, at least 12 characters. It never leaves this device.",
        "Passphrase",
        true,
      );
      if (passphrase === null) {
        return null;
      }
      const prepared = this.controller.preparePassphrase(passphrase);
      if (!prepared.ok) {
        return prepared.error;
      }
      const joined = await this.client.join(id, prepared.value.check);
      if (!joined.ok) {
        return errorText(joined.error);
      }
      return this.keepGroup(passphrase, joined.value, "Joined the group.");
    });
  };

  changePassphrase = (): void => {
    const { group, busy, refreshing, stale } = this.state;
    if (!group || busy || refreshing || stale) {
      return;
    }
    void this.run(async (live) => {
      const first = await this.ask(
        CHANGE_TITLE,
        "Choose a new passphrase of at least 12 characters. Every file key is re-wrapped at the new epoch.",
        "New passphrase",
        true,
      );
      if (first === null) {
        return null;
      }
      const second = await this.ask(CHANGE_TITLE, "Repeat the new passphrase.", "New passphrase", true);
      if (second === null) {
        return null;
      }
      if (first !== second) {
        return "The passphrases do not match.";
      }
      const prepared = this.controller.preparePassphrase(first);
      if (!prepared.ok) {
        return prepared.error;
      }
      const { check } = prepared.value;
      const changed = await this.client.changeEpoch(group.groupId, group.epoch, check, group.authority);
      if (!changed.ok) {
        return errorText(changed.error);
      }
      const next = changed.value;
      const adopted = await this.dataPlane.adopt(group.groupId, group.groupId, next.epoch, first, check);
      if (!live()) {
        return adopted.ok ? this.dropKey(group.groupId) : null;
      }
      if (this.isCurrent(group.groupId)) {
        // The matchmaker is at the new epoch either way; a failed adoption shows up as a stale
        // start, which the user clears by unlocking the new passphrase.
        saveGroup(this.controller.host, next);
        this.controller.update({ group: next });
        if (adopted.ok) {
          this.controller.update((state) => ({ stale: false, restart: state.restart + 1 }));
        }
      }
      return adopted.ok ? "The passphrase changed. The group is at a new epoch." : dataErrorText(adopted.error);
    });
  };

  removeMember = (member: string): void => {
    const { group, busy, stale } = this.state;
    if (!group || busy || stale) {
      return;
    }
    void this.run(async (live) => {
      const passphrase = await this.ask(
        "Remove a device",
        "This resets the group id. Enter the group passphrase to keep the files.",
        "Passphrase",
        true,
      );
      if (passphrase === null) {
        return null;
      }
      const prepared = this.controller.preparePassphrase(passphrase);
      if (!prepared.ok) {
        return prepared.error;
      }
      const reset = await this.client.reset(group.groupId, member, prepared.value.check, group.authority);
      if (!reset.ok) {
        return errorText(reset.error);
      }
      const move = reset.value;
      const failure = await this.adoptMove(group.groupId, move, passphrase);
      if (!live()) {
        return failure === null ? this.dropKey(move.group.groupId) : null;
      }
      if (failure === null) {
        return "The device is removed and the group id changed.";
      }
      if (this.isCurrent(group.groupId)) {
        this.controller.reactToReset(move);
      }
      return "The group was reset. Enter its passphrase to continue.";
    });
  };

  // Re-keys the vault to the moved group and makes it the current group when that worked;
  // answers the adoption's error, or null.
  private async adoptMove(oldGroupId: string, move: GroupMove, passphrase: string): Promise<DataError | null> {
    const next = move.group;
    const adopted = await this.dataPlane.adopt(oldGroupId, next.groupId, next.epoch, passphrase, next.check);
    if (adopted.ok && this.isCurrent(oldGroupId)) {
      this.adoptGroup(next);
    }
    return adopted.ok ? null : adopted.error;
  }

  joinResetGroup = (): void => {
    const { group, move, busy } = this.state;
    if (!group || !move || busy) {
      return;
    }
    void this.run(async (live) => {
      const passphrase = await this.ask("Join the reset group", "Enter the group passphrase to keep the files.", "Passphrase", true);
      if (passphrase === null) {
        return null;
      }
      const form = checkPassphrase(passphrase);
      if (form !== null) {
        return form;
      }
      const failure = await this.adoptMove(group.groupId, move, passphrase);
      if (!live()) {
        return failure === null ? this.dropKey(move.group.groupId) : null;
      }
      if (failure === null) {
        return "The group is at its new id.";
      }
      if (this.isCurrent(group.groupId)) {
        this.controller.reactToReset(move);
      }
      return dataErrorText(failure);
    });
  };

  unlockNewPassphrase = (): void => {
    const { group, busy } = this.state;
    if (!group || busy) {
      return;
    }
    void this.run(async (live) => {
      const passphrase = await this.ask(
        "Unlock the new passphrase",
        "Enter the new group passphrase, at least 12 characters.",
        "Passphrase",
        true,
      );
      if (passphrase === null) {
        return null;
      }
      const form = checkPassphrase(passphrase);
      if (form !== null) {
        return form;
      }
      const adopted = await this.dataPlane.adopt(group.groupId, group.groupId, group.epoch, passphrase, group.check);
      if (!live()) {
        return adopted.ok ? this.dropKey(group.groupId) : null;
      }
      if (!adopted.ok) {
        return dataErrorText(adopted.error);
      }
      this.controller.update((state) => ({ stale: false, restart: state.restart + 1 }));
      return "The new passphrase is stored.";
    });
  };

  leaveGroup = (): void => {
    const { group, busy } = this.state;
    if (!group || busy) {
      return;
    }
    void this.run(async () => {
      const left = await this.client.leave(group.groupId, group.authority);
      if (!left.ok) {
        return errorText(left.error);
      }
      const forgotten = this.client.forgetGroupKey(group.groupId);
      if (!forgotten.ok) {
        return errorText(forgotten.error);
      }
      clearGroup(this.controller.host);
      this.controller.pendingMove = null;
      this.controller.update({ group: null, move: null, expanded: null, stale: false });
      return "This device left the group.";
    });
  };

  // Works even while another flow runs: it is the way out of any state.
  forgetGroup = (): void => {
    const { group } = this.state;
    if (!group) {
      return;
    }
    const forgotten = this.client.forgetGroupKey(group.groupId);
    if (!forgotten.ok) {
      this.controller.update({ message: errorText(forgotten.error) });
      return;
    }
    this.forgets += 1;
    clearGroup(this.controller.host);
    this.controller.pendingMove = null;
    this.controller.update({
      refreshing: false,
      move: null,
      expanded: null,
      group: null,
      stale: false,
      message: "This device forgot the group. Its passphrase was discarded.",
    });
  };

  refreshGroup = (): void => {
    const { group, busy, refreshing } = this.state;
    if (!group || busy || refreshing) {
      return;
    }
    this.controller.update({ refreshing: true, message: null });
    void (async () => {
      try {
        await this.controller.refreshGroup(group.groupId, group.authority);
        await this.controller.syncPass(group.groupId);
      } finally {
        this.controller.update({ refreshing: false });
      }
    })();
  };

  copyGroupId = (): void => {
    const { group } = this.state;
    if (!group) {
      return;
    }
    const copied = this.client.copyText(group.groupId);
    this.controller.update({ message: copied.ok ? "The group id is on the clipboard." : errorText(copied.error) });
  };

  importFiles = (): void => {
    const { group, busy } = this.state;
    if (!group || busy) {
      return;
    }
    void this.run(async (live) => {
      const imported = await this.dataPlane.importFiles();
      if (!live()) {
        return null;
      }
      if (!imported.ok) {
        return dataErrorText(imported.error);
      }
      this.controller.update({ files: imported.value });
      return "Imported " + imported.value.length + " file(s).";
    });
  };

  toggleFile = (id: string): void => {
    this.controller.update((state) => ({ expanded: state.expanded === id ? null : id }));
  };

  file = (action: FileAction, file: FileRecord): void => {
    switch (action) {
      case "download":
        return this.download(file);
      case "rename":
        return this.rename(file);
      case "remove":
        return this.remove(file);
      case "replace":
        return this.replace(file);
      case "copy":
        return this.copy(file);
      case "move":
        return this.moveFile(file);
    }
  };

  private download(file: FileRecord): void {
    if (this.state.busy) {
      return;
    }
    void this.run(async (live) => {
      const saved = await this.dataPlane.download(file);
      if (!live()) {
        return null;
      }
      if (!saved.ok) {
        return dataErrorText(saved.error);
      }
      return saved.value === "cancelled" ? "Download cancelled." : "Downloaded " + file.name + ".";
    });
  }

  private rename(file: FileRecord): void {
    if (this.state.busy) {
      return;
    }
    void this.run(async (live) => {
      const answer = await this.ask("Rename the file", "Enter a new name for the file.", "File name", false);
      if (answer === null || !live()) {
        return null;
      }
      const name = readFileName(answer);
      if (!name.ok) {
        return name.error;
      }
      const renamed = this.dataPlane.rename(file, name.value);
      if (!renamed.ok) {
        return dataErrorText(renamed.error);
      }
      this.controller.update((state) => ({
        files: state.files.map((entry) => (entry.id === file.id ? { ...entry, name: name.value } : entry)),
      }));
      return "Renamed to " + name.value + ".";
    });
  }

  // Synchronous, so the file leaves the list in the same render as its message.
  private remove(file: FileRecord): void {
    if (this.state.busy) {
      return;
    }
    const removed = this.dataPlane.remove(file);
    if (!removed.ok) {
      this.controller.update({ message: dataErrorText(removed.error) });
      return;
    }
    this.controller.update((state) => ({
      files: state.files.filter((entry) => entry.id !== file.id),
      expanded: state.expanded === file.id ? null : state.expanded,
      message: "Deleted " + file.name + ".",
    }));
  }

  private replace(file: FileRecord): void {
    if (this.state.busy) {
      return;
    }
    void this.run(async (live) => {
      const replaced = await this.dataPlane.replace(file);
      if (!live()) {
        return null;
      }
      if (!replaced.ok) {
        return dataErrorText(replaced.error);
      }
      if (replaced.value.kind === "cancelled") {
        return "Replace cancelled.";
      }
      const next = replaced.value.file;
      this.controller.update((state) => ({
        files: state.files.map((entry) => (entry.id === file.id ? next : entry)),
        expanded: next.id,
      }));
      return "Replaced " + file.name + ".";
    });
  }

  private copy(file: FileRecord): void {
    if (this.state.busy) {
      return;
    }
    void this.run(async (live) => {
      const copied = await this.dataPlane.copy(file);
      if (!live()) {
        return null;
      }
      if (!copied.ok) {
        return dataErrorText(copied.error);
      }
      this.controller.update((state) => ({ files: [copied.value, ...state.files] }));
      return "Copied " + file.name + ".";
    });
  }

  private moveFile(file: FileRecord): void {
    const { group, busy } = this.state;
    if (!group || busy) {
      return;
    }
    void this.run(async (live) => {
      const answer = await this.ask(MOVE_TITLE, "Enter the id of the group to move the file to.", "Group id", false);
      if (answer === null) {
        return null;
      }
      const targetId = answer.trim();
      const form = checkGroupId(targetId);
      if (form !== null) {
        return form;
      }
      const target = await this.client.readForeign(targetId);
      if (!target.ok) {
        return errorText(target.error);
      }
      const device = this.state.device;
      if (device === null || !target.value.members.includes(device)) {
        return "This device is not a member of the target group.";
      }
      const sameGroup = targetId === group.groupId;
      const passphrase = await this.ask(
        MOVE_TITLE,
        sameGroup
          ? "Enter the group passphrase to confirm the move within this group."
          : "Enter the target group passphrase. The file is re-encrypted for that group.",
        "Passphrase",
        true,
      );
      if (passphrase === null) {
        return null;
      }
      const prepared = this.controller.preparePassphrase(passphrase);
      if (!prepared.ok) {
        return prepared.error;
      }
      if (prepared.value.check !== target.value.check) {
        return "The passphrase does not match the target group.";
      }
      const moved = await this.dataPlane.move(file, {
        groupId: targetId,
        epoch: target.value.epoch,
        passphrase,
        check: prepared.value.check,
      });
      if (!live()) {
        return null;
      }
      if (!moved.ok) {
        return dataErrorText(moved.error);
      }
      if (sameGroup) {
        return "The file is already in this group.";
      }
      this.controller.update((state) => ({
        files: state.files.filter((entry) => entry.id !== file.id),
        expanded: state.expanded === file.id ? null : state.expanded,
      }));
      return "Moved " + file.name + " to " + targetId + ".";
    });
  }

  // Stops the data plane first so that nothing is left running, then ends the application.
  quit = (): void => {
    this.dataPlane.stop();
    askSync(this.controller.host, "quit", {});
  };
}
