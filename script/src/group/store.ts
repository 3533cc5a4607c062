// The group this device belongs to, kept as JSON text under the key-value entry "skiv.group".
import type { GroupRecord } from "../records";
import { askSync, type CapabilityHost } from "../host/capabilities";
import type { MatchmakerClient } from "../matchmaker/client";
import { validateGroup } from "../matchmaker/validate";

export const GROUP_KEY = "skiv.group";

// A stored group counts only when it is well-formed and signed by its own authority; anything
// else (nothing stored, unparsable text, a bad signature) means no group.
export function loadStoredGroup(host: CapabilityHost, client: MatchmakerClient): GroupRecord | null {
  const stored = askSync(host, "keyValueGet", { key: GROUP_KEY });
  if (typeof stored !== "string" || stored === "") {
    return null;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return null;
  }
  const group = validateGroup(parsed);
  if (!group.ok || !client.isSignedGroup(group.value)) {
    return null;
  }
  return group.value;
}

export function saveGroup(host: CapabilityHost, group: GroupRecord): void {
  askSync(host, "keyValueSet", { key: GROUP_KEY, value: JSON.stringify(group) });
}

export function clearGroup(host: CapabilityHost): void {
  askSync(host, "keyValueSet", { key: GROUP_KEY, value: "" });
}
