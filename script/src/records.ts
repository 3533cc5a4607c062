// The records the interface works with, in the validated form the script keeps.

// A group as the matchmaker signs it: its member list, epoch and passphrase check, signed by
// the group's authority over the membership statement.
export interface GroupRecord {
  groupId: string;
  epoch: number;
  members: string[];
  authority: string;
  check: string;
  signature: string;
}

// A reset: the group under its new id, and the old authority's witness over the new group's
// membership statement.
export interface GroupMove {
  group: GroupRecord;
  witness: string;
}

// A device's announcement of where its peer-to-peer endpoint can be dialled.
export interface Presence {
  device: string;
  endpointId: string;
  addresses: string[];
  ttlSeconds: number;
}

// One file of the vault.
export interface FileRecord {
  id: string;
  name: string;
  size: number;
  importedAt: number;
  device: string;
  available: boolean;
}
