// Well-formed identifiers and keys, and a group built from them.
import type { GroupRecord } from "../../src/records";

export const key = (c: string) => c.repeat(43);
export const GROUP_ID = "G".repeat(21) + "g";
export const NEW_GROUP_ID = "N".repeat(21) + "n";
export const DEVICE = key("d");
export const OTHER_DEVICE = key("e");
export const AUTHORITY = key("a");
export const NEW_AUTHORITY = key("b");
export const CHECK = key("c");
export const OTHER_CHECK = key("C");
export const SIGNATURE = "s".repeat(86);
export const WITNESS = "w".repeat(86);
export const ENDPOINT = "f".repeat(64);

export function group(overrides: Partial<GroupRecord> = {}): GroupRecord {
  return {
    groupId: GROUP_ID,
    epoch: 1,
    members: [DEVICE, OTHER_DEVICE],
    authority: AUTHORITY,
    check: CHECK,
    signature: SIGNATURE,
    ...overrides,
  };
}
