// The root of the interface: the welcome screen when no group is stored, else the group's
// panel.
import { useState } from "react";
import { askSync, bridgeHost, type CapabilityHost } from "./host/capabilities";
import { descriptor } from "./descriptor";
import { loadStoredGroup } from "./group/store";
import { MatchmakerClient } from "./matchmaker/client";
import { checkDeviceKey } from "./matchmaker/forms";
import type { GroupRecord } from "./records";
import { RootScreen, type GroupActions } from "./ui/components";

export const matchmaker = new MatchmakerClient(descriptor.matchmakerUrl, bridgeHost);

function readDeviceKey(host: CapabilityHost): string | null {
  const key = askSync(host, "skivDeviceKey", {});
  return typeof key === "string" && checkDeviceKey(key) === null ? key : null;
}

const idle = (): void => {};

// The panel's actions are wired up by the group flows; until then the buttons do nothing.
const idleActions: GroupActions = {
  file: idle,
  removeMember: idle,
  importFiles: idle,
  copyGroupId: idle,
  changePassphrase: idle,
  refreshGroup: idle,
  leaveGroup: idle,
  forgetGroup: idle,
  unlockNewPassphrase: idle,
  joinResetGroup: idle,
};

export function App({ host = bridgeHost, client = matchmaker }: { host?: CapabilityHost; client?: MatchmakerClient }) {
  const [group] = useState<GroupRecord | null>(() => loadStoredGroup(host, client));
  const [device] = useState<string | null>(() => (group ? readDeviceKey(host) : null));
  const [expanded, setExpanded] = useState<string | null>(null);
  const quit = () => {
    askSync(host, "quit", {});
  };
  const panel = group
    ? {
        group,
        device,
        peers: 0,
        stale: false,
        move: null,
        files: [],
        expanded,
        onToggleFile: (id: string) => setExpanded((current) => (current === id ? null : id)),
        actions: idleActions,
      }
    : null;
  return (
    <RootScreen
      panel={panel}
      busy={false}
      refreshing={false}
      starting={false}
      message={null}
      onCreate={idle}
      onJoin={idle}
      onQuit={quit}
    />
  );
}
