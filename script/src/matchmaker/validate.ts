// Field-by-field validation of what the matchmaker answers. Each validator gives the
// validated record or the message of the first failing check.
import type { GroupMove, GroupRecord, Presence } from "../records";
import { fail, ok, type Result } from "../result";
import {
  checkAddress,
  checkAuthorityKey,
  checkDeviceKey,
  checkEndpointId,
  checkGroupId,
  checkPassphraseCheck,
  checkSignature,
} from "./forms";

export type Validated<T> = Result<T, string>;

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function has(value: Record<string, unknown>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(value, key);
}

// Runs the checks in order; the first message wins.
function firstFailure(...checks: Array<() => string | null>): string | null {
  for (const check of checks) {
    const message = check();
    if (message !== null) {
      return message;
    }
  }
  return null;
}

// Runs `check` over the items in order, with a loop: a list may be far longer than a call can
// take arguments.
function eachOf<T>(items: readonly T[], check: (item: T) => string | null): () => string | null {
  return () => {
    for (const item of items) {
      const message = check(item);
      if (message !== null) {
        return message;
      }
    }
    return null;
  };
}

function text(value: unknown, missing: string, form?: (text: string) => string | null): () => string | null {
  return () => {
    if (typeof value !== "string") {
      return missing;
    }
    return form ? form(value) : null;
  };
}

export function validateGroup(value: unknown): Validated<GroupRecord> {
  if (!isObject(value)) {
    return fail("the group is not an object");
  }
  const { groupId, epoch, members, authority, signature, check } = value;
  const failure = firstFailure(
    text(groupId, "the group carries no id", checkGroupId),
    () => (typeof epoch === "number" && Number.isInteger(epoch) && epoch >= 1 ? null : "the group carries no epoch"),
    () => (Array.isArray(members) ? null : "the group carries no members"),
    text(authority, "the group carries no authority", checkAuthorityKey),
    text(signature, "the group carries no signature", checkSignature),
    text(check, "the group carries no passphrase check", checkPassphraseCheck),
    eachOf(Array.isArray(members) ? (members as unknown[]) : [], (member) =>
      text(member, "the group carries no members", checkDeviceKey)(),
    ),
  );
  if (failure !== null) {
    return fail(failure);
  }
  return ok({
    groupId: groupId as string,
    epoch: epoch as number,
    members: [...(members as string[])],
    authority: authority as string,
    check: check as string,
    signature: signature as string,
  });
}

export function validateMove(value: unknown): Validated<GroupMove> {
  if (!isObject(value)) {
    return fail("the group move is not an object");
  }
  const failure = firstFailure(text(value.witness, "the group move carries no witness", checkSignature));
  if (failure !== null) {
    return fail(failure);
  }
  const group = validateGroup(value.group);
  if (!group.ok) {
    return group;
  }
  return ok({ group: group.value, witness: value.witness as string });
}

export type GroupAnswer = { kind: "group"; group: GroupRecord } | { kind: "moved"; move: GroupMove };

// A group read answers either the group or, after a reset, where it moved; the group wins
// when both are present.
export function validateGroupAnswer(value: unknown): Validated<GroupAnswer> {
  if (!isObject(value)) {
    return fail("the group answer is not an object");
  }
  if (has(value, "group")) {
    const group = validateGroup(value.group);
    return group.ok ? ok({ kind: "group", group: group.value }) : group;
  }
  if (has(value, "moved")) {
    const move = validateMove(value.moved);
    return move.ok ? ok({ kind: "moved", move: move.value }) : move;
  }
  return fail("the group answer carries no group");
}

export function validatePresence(value: unknown): Validated<Presence> {
  if (!isObject(value)) {
    return fail("the presence is not an object");
  }
  const { device, endpointId, addresses, ttlSeconds } = value;
  const addressList = Array.isArray(addresses) ? (addresses as unknown[]) : [];
  const failure = firstFailure(
    text(device, "the presence carries no device", checkDeviceKey),
    text(endpointId, "the presence carries no endpoint id", checkEndpointId),
    () =>
      addressList.length > 0 && addressList.every((address) => typeof address === "string")
        ? null
        : "the presence carries no direct address",
    eachOf(addressList, (address) => checkAddress(address as string)),
    () =>
      typeof ttlSeconds === "number" && Number.isInteger(ttlSeconds) && ttlSeconds > 0 ? null : "the presence carries no ttl",
  );
  if (failure !== null) {
    return fail(failure);
  }
  return ok({
    device: device as string,
    endpointId: endpointId as string,
    addresses: [...(addressList as string[])],
    ttlSeconds: ttlSeconds as number,
  });
}

export function validatePresenceList(value: unknown): Validated<Presence[]> {
  if (!isObject(value)) {
    return fail("the presence list is not an object");
  }
  if (!Array.isArray(value.peers)) {
    return fail("the presence list carries no peers");
  }
  const list: Presence[] = [];
  for (const entry of value.peers) {
    const presence = validatePresence(entry);
    if (!presence.ok) {
      return presence;
    }
    list.push(presence.value);
  }
  return ok(list);
}

// The text the group authority signs: the member list is valid only with its signature.
// Members are sorted by code unit; there is no line feed at the end.
export function membershipStatement(group: GroupRecord): string {
  const members = [...group.members].sort();
  return [
    "skiv.members",
    group.groupId,
    String(group.epoch),
    group.authority,
    group.check,
    String(group.members.length),
    ...members,
  ].join("\n");
}
