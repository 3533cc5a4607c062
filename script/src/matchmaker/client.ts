// The matchmaker client: requests signed with the device key, and every answer validated and
// its signatures checked before the script uses it. Every operation answers with a result
// record; nothing throws.
import type { GroupMove, GroupRecord, Presence } from "../records";
import { fail, ok, type Result } from "../result";
import { askAsync, askSync, type CapabilityHost } from "../host/capabilities";
import { errorText, response, type MatchmakerError } from "./errors";
import { checkDeviceKey, checkPassphraseCheck } from "./forms";
import {
  isObject,
  membershipStatement,
  validateGroup,
  validateGroupAnswer,
  validateMove,
  validatePresenceList,
  type GroupAnswer,
} from "./validate";

export type MatchmakerResult<T> = Result<T, MatchmakerError>;

export const COLLECTION_PATH = "/v1/groups";

// A group's path. The id is escaped so that whatever text a caller hands in stays one path
// segment; a well-formed id (base64url) is unchanged by it.
export function groupPath(id: string): string {
  return COLLECTION_PATH + "/" + encodeURIComponent(id);
}

// The four lines the device signs for a request; the matchmaker signs them back the same way.
export function requestSigningText(method: string, path: string, timestamp: string, body: string): string {
  return method + "\n" + path + "\n" + timestamp + "\n" + body;
}

// When the status is not the expected one: the body's "error" text, else the body itself,
// else "no detail".
export function statusMessage(body: string): string {
  try {
    const parsed: unknown = JSON.parse(body);
    if (isObject(parsed) && typeof parsed.error === "string" && parsed.error !== "") {
      return parsed.error;
    }
  } catch {
    // Not JSON: the body itself is the detail.
  }
  return body !== "" ? body : "no detail";
}

interface HttpAnswer {
  status: number;
  body: string;
}

const SIGNED_GROUP_FAILURE = "the member list is not signed by the group authority";
const FOREIGN_GROUP_FAILURE = "the group answer is not for this group";
const CHECK_FAILURE = "the group carries a different passphrase check";
const MOVE_FAILURE = "the reset is not signed by the previous group authority";

export class MatchmakerClient {
  constructor(
    private readonly baseUrl: string | null,
    private readonly host: CapabilityHost,
  ) {}

  // Signs and sends one request; the answer is the status and body as they came.
  async send(method: string, path: string, body: string): Promise<MatchmakerResult<HttpAnswer>> {
    if (!this.baseUrl) {
      return fail({ kind: "unconfigured" });
    }
    const device = askSync(this.host, "skivDeviceKey", {});
    if (typeof device !== "string" || checkDeviceKey(device) !== null) {
      return fail({ kind: "device" });
    }
    const now = askSync(this.host, "unixTime", {});
    if (typeof now !== "number") {
      return fail({ kind: "network", message: "the clock is unavailable" });
    }
    const timestamp = String(Math.floor(now));
    const signature = askSync(this.host, "skivSign", { message: requestSigningText(method, path, timestamp, body) });
    if (typeof signature !== "string") {
      return fail({ kind: "device" });
    }
    const headers = {
      "content-type": "application/json",
      "x-skiv-device": device,
      "x-skiv-timestamp": timestamp,
      "x-skiv-signature": signature,
    };
    const answer = await askAsync(this.host, "httpRequest", { method, url: this.baseUrl + path, headers, body });
    if (!isObject(answer) || typeof answer.status !== "number" || typeof answer.body !== "string") {
      return fail({ kind: "network", message: "the matchmaker did not answer" });
    }
    return ok({ status: answer.status, body: answer.body });
  }

  // Sends a request and reads its JSON answer when the status is the expected one.
  private async exchange(
    method: string,
    path: string,
    body: string,
    expected: number,
  ): Promise<MatchmakerResult<unknown>> {
    const sent = await this.send(method, path, body);
    if (!sent.ok) {
      return sent;
    }
    const { status, body: answer } = sent.value;
    if (status !== expected) {
      return fail({ kind: "status", status, message: statusMessage(answer) });
    }
    try {
      return ok(JSON.parse(answer) as unknown);
    } catch {
      return fail(response("the answer is not JSON"));
    }
  }

  private async fetchGroup(method: string, path: string, body: string, expected: number): Promise<MatchmakerResult<GroupRecord>> {
    const answer = await this.exchange(method, path, body, expected);
    if (!answer.ok) {
      return answer;
    }
    const group = validateGroup(answer.value);
    return group.ok ? group : fail(response(group.error));
  }

  private async fetchGroupAnswer(id: string): Promise<MatchmakerResult<GroupAnswer>> {
    const answer = await this.exchange("GET", groupPath(id), "", 200);
    if (!answer.ok) {
      return answer;
    }
    const read = validateGroupAnswer(answer.value);
    return read.ok ? read : fail(response(read.error));
  }

  private verify(message: string, signature: string, authority: string): boolean {
    return askSync(this.host, "skivVerify", { message, signature, authority }) === true;
  }

  // The group's signature verifies with its own authority over its membership statement.
  isSignedGroup(group: GroupRecord): boolean {
    return this.verify(membershipStatement(group), group.signature, group.authority);
  }

  private signedGroup(group: GroupRecord): MatchmakerResult<GroupRecord> {
    return this.isSignedGroup(group) ? ok(group) : fail(response(SIGNED_GROUP_FAILURE));
  }

  // A move is trusted when its new group is signed and the authority this device pinned for
  // the old group witnessed it.
  private signedMove(move: GroupMove, pinnedAuthority: string): MatchmakerResult<GroupMove> {
    if (!this.isSignedGroup(move.group)) {
      return fail(response(SIGNED_GROUP_FAILURE));
    }
    if (!this.verify(membershipStatement(move.group), move.witness, pinnedAuthority)) {
      return fail(response(MOVE_FAILURE));
    }
    return ok(move);
  }

  private pinnedGroup(group: GroupRecord, id: string, authority: string, check?: string): MatchmakerResult<GroupRecord> {
    if (group.groupId !== id || group.authority !== authority) {
      return fail(response(FOREIGN_GROUP_FAILURE));
    }
    if (check !== undefined && group.check !== check) {
      return fail(response(CHECK_FAILURE));
    }
    if (!this.verify(membershipStatement(group), group.signature, authority)) {
      return fail(response(SIGNED_GROUP_FAILURE));
    }
    return ok(group);
  }

  async create(check: string): Promise<MatchmakerResult<GroupRecord>> {
    const group = await this.fetchGroup("POST", COLLECTION_PATH, JSON.stringify({ check }), 201);
    if (!group.ok) {
      return group;
    }
    const signed = this.signedGroup(group.value);
    if (!signed.ok) {
      return signed;
    }
    return signed.value.check === check ? signed : fail(response(CHECK_FAILURE));
  }

  async join(id: string, check: string): Promise<MatchmakerResult<GroupRecord>> {
    const group = await this.fetchGroup("POST", groupPath(id) + "/join", JSON.stringify({ check }), 200);
    if (!group.ok) {
      return group;
    }
    const signed = this.signedGroup(group.value);
    if (!signed.ok) {
      return signed;
    }
    if (signed.value.groupId !== id) {
      return fail(response(FOREIGN_GROUP_FAILURE));
    }
    return signed.value.check === check ? signed : fail(response(CHECK_FAILURE));
  }

  // Reads a group whose authority this device pinned; a reset answers where it moved.
  async read(id: string, authority: string): Promise<MatchmakerResult<GroupAnswer>> {
    const answer = await this.fetchGroupAnswer(id);
    if (!answer.ok) {
      return answer;
    }
    if (answer.value.kind === "group") {
      const group = this.pinnedGroup(answer.value.group, id, authority);
      return group.ok ? ok({ kind: "group", group: group.value }) : group;
    }
    const move = this.signedMove(answer.value.move, authority);
    return move.ok ? ok({ kind: "moved", move: move.value }) : move;
  }

  // Reads a group this device has not pinned an authority for (the target of a move).
  async readForeign(id: string): Promise<MatchmakerResult<GroupRecord>> {
    const answer = await this.fetchGroupAnswer(id);
    if (!answer.ok) {
      return answer;
    }
    if (answer.value.kind === "moved") {
      return fail(response("the group moved to a new id"));
    }
    if (answer.value.group.groupId !== id) {
      return fail(response(FOREIGN_GROUP_FAILURE));
    }
    return this.signedGroup(answer.value.group);
  }

  async leave(id: string, authority: string): Promise<MatchmakerResult<GroupRecord>> {
    const group = await this.fetchGroup("POST", groupPath(id) + "/leave", "", 200);
    return group.ok ? this.pinnedGroup(group.value, id, authority) : group;
  }

  // Moves the group from the epoch this device holds to the next one, with the new
  // passphrase's check.
  async changeEpoch(id: string, epoch: number, check: string, authority: string): Promise<MatchmakerResult<GroupRecord>> {
    const group = await this.fetchGroup("POST", groupPath(id) + "/epoch", JSON.stringify({ epoch, check }), 200);
    return group.ok ? this.pinnedGroup(group.value, id, authority, check) : group;
  }

  // Removes a device by moving the group to a new id and authority.
  async reset(id: string, device: string, check: string, authority: string): Promise<MatchmakerResult<GroupMove>> {
    const answer = await this.exchange("POST", groupPath(id) + "/reset", JSON.stringify({ device, check }), 200);
    if (!answer.ok) {
      return answer;
    }
    const move = validateMove(answer.value);
    if (!move.ok) {
      return fail(response(move.error));
    }
    return this.signedMove(move.value, authority);
  }

  async publishPresence(
    id: string,
    presence: { endpointId: string; addresses: string[]; ttlSeconds: number },
  ): Promise<MatchmakerResult<null>> {
    const body = JSON.stringify({
      endpointId: presence.endpointId,
      addresses: presence.addresses,
      ttlSeconds: presence.ttlSeconds,
    });
    const sent = await this.send("PUT", groupPath(id) + "/presence", body);
    if (!sent.ok) {
      return sent;
    }
    if (sent.value.status !== 204) {
      return fail({ kind: "status", status: sent.value.status, message: statusMessage(sent.value.body) });
    }
    return ok(null);
  }

  async readPresence(id: string): Promise<MatchmakerResult<Presence[]>> {
    const answer = await this.exchange("GET", groupPath(id) + "/presence", "", 200);
    if (!answer.ok) {
      return answer;
    }
    const list = validatePresenceList(answer.value);
    return list.ok ? list : fail(response(list.error));
  }

  // The passphrase's check value, derived on this device; the passphrase goes nowhere else.
  passphraseCheck(passphrase: string): MatchmakerResult<string> {
    const check = askSync(this.host, "skivCheck", { passcode: passphrase });
    if (typeof check !== "string") {
      return fail({ kind: "check", message: "The passphrase check could not be derived." });
    }
    const form = checkPassphraseCheck(check);
    return form === null ? ok(check) : fail({ kind: "check", message: form });
  }

  storeGroupKey(passphrase: string, id: string, epoch: number): MatchmakerResult<null> {
    const stored = askSync(this.host, "skivGroupKey", { passcode: passphrase, groupId: id, epoch });
    return stored === true
      ? ok(null)
      : fail({ kind: "keychain", message: "The group key could not be stored in the keychain." });
  }

  forgetGroupKey(id: string): MatchmakerResult<null> {
    const forgotten = askSync(this.host, "skivForgetGroup", { groupId: id });
    return forgotten === true
      ? ok(null)
      : fail({ kind: "keychain", message: "The group key could not be removed from the keychain." });
  }

  copyText(text: string): MatchmakerResult<null> {
    return askSync(this.host, "clipboardSet", { text }) === true ? ok(null) : fail({ kind: "clipboard" });
  }

  // Asks the user for one line of text; null when cancelled.
  async ask(title: string, message: string, placeholder: string, secure: boolean): Promise<string | null> {
    const answer = await askAsync(this.host, "promptText", { title, message, placeholder, secure });
    return typeof answer === "string" ? answer : null;
  }
}

export { errorText };
