// The root of the interface: the group controller's state on screen, the welcome panel when no
// group is stored, else the group's panel, with every button wired to its flow.
import { useEffect, useState } from "react";
import { bridgeHost, type CapabilityHost } from "./host/capabilities";
import { descriptor } from "./descriptor";
import { GroupController } from "./group/controller";
import { GroupFlows } from "./group/flows";
import { MatchmakerClient } from "./matchmaker/client";
import { RootScreen, type GroupActions } from "./ui/components";

export const matchmaker = new MatchmakerClient(descriptor.matchmakerUrl, bridgeHost);

// `sync` false renders the interface without starting the data plane or asking the matchmaker
// (the update health check).
export function App({
  host = bridgeHost,
  client = matchmaker,
  sync = true,
}: {
  host?: CapabilityHost;
  client?: MatchmakerClient;
  sync?: boolean;
}) {
  const [{ controller, flows, actions }] = useState(() => {
    const controller = new GroupController(host, client);
    const flows = new GroupFlows(controller);
    const actions: GroupActions = {
      file: flows.file,
      removeMember: flows.removeMember,
      importFiles: flows.importFiles,
      copyGroupId: flows.copyGroupId,
      changePassphrase: flows.changePassphrase,
      refreshGroup: flows.refreshGroup,
      leaveGroup: flows.leaveGroup,
      forgetGroup: flows.forgetGroup,
      unlockNewPassphrase: flows.unlockNewPassphrase,
      joinResetGroup: flows.joinResetGroup,
    };
    return { controller, flows, actions };
  });
  const [state, setState] = useState(controller.state);
  controller.attach(setState);

  const groupId = state.group ? state.group.groupId : null;
  const epoch = state.group ? state.group.epoch : 0;
  // The sync loop runs once per (group id, epoch, restart counter); its cleanup stops the
  // data plane before the next run starts it again.
  useEffect(
    () => (sync ? controller.syncLoop(groupId, epoch) : undefined),
    [controller, groupId, epoch, state.restart, sync],
  );
  useEffect(() => (sync ? controller.startupRefresh() : undefined), [controller, sync]);

  const panel = state.group
    ? {
        group: state.group,
        device: state.device,
        peers: state.peers,
        stale: state.stale,
        move: state.move,
        removed: state.removed,
        files: state.files,
        expanded: state.expanded,
        onToggleFile: flows.toggleFile,
        actions,
      }
    : null;
  return (
    <RootScreen
      panel={panel}
      busy={state.busy}
      refreshing={state.refreshing}
      starting={state.starting}
      message={state.message}
      onCreate={flows.create}
      onJoin={flows.join}
      onQuit={flows.quit}
    />
  );
}
