// The interface's components and screens, with every text the user sees.
import type { ReactNode } from "react";
import type { FileRecord, GroupMove, GroupRecord } from "../records";
import { fileStatus, formatDate, formatSize, shorten } from "./format";

type Handler = () => void;

export function Stack({ children }: { children?: ReactNode }) {
  return <macos_ns_stack_view>{children}</macos_ns_stack_view>;
}

export function Button({ title, onPress }: { title: string; onPress?: Handler }) {
  return <macos_ns_button title={title} onPress={onPress} />;
}

export function Text({ text }: { text: string }) {
  return <macos_ns_text_field text={text} />;
}

export interface WindowProps {
  title: string;
  visible: boolean;
  width: number;
  height: number;
  onClose?: Handler;
  children?: ReactNode;
}

export function ApplicationWindow({
  title,
  activationPolicy = "regular",
  visible,
  width,
  height,
  onClose,
  statusItem,
  children,
}: WindowProps & { activationPolicy?: string; statusItem?: ReactNode }) {
  return (
    <macos_ns_application activationPolicy={activationPolicy}>
      {statusItem}
      <macos_ns_window title={title} width={width} height={height} visible={visible} onClose={onClose}>
        <macos_ns_scroll_view>{children}</macos_ns_scroll_view>
      </macos_ns_window>
    </macos_ns_application>
  );
}

export function Window(props: WindowProps) {
  return <ApplicationWindow {...props} />;
}

export function BusyIndicator({ label }: { label: string }) {
  return (
    <Stack>
      <macos_ns_progress_indicator animating={true} />
      <Text text={label} />
    </Stack>
  );
}

export function WelcomePanel({ onCreate, onJoin }: { onCreate: Handler; onJoin: Handler }) {
  return (
    <Stack>
      <Text text="Create a private group, or join one with its id." />
      <Button title="Create group" onPress={onCreate} />
      <Button title="Join group" onPress={onJoin} />
    </Stack>
  );
}

export function MemberRow({
  member,
  device,
  canRemove,
  onRemove,
}: {
  member: string;
  device: string | null;
  canRemove: boolean;
  onRemove: Handler;
}) {
  const label = shorten(member) + (member === device ? " (this device)" : "");
  return (
    <Stack>
      <Text text={label} />
      {canRemove ? <Button title="Remove" onPress={onRemove} /> : null}
    </Stack>
  );
}

export type FileAction = "download" | "rename" | "replace" | "copy" | "move" | "remove";
export type FileActions = Record<FileAction, Handler>;

export function FileDetails({ file, actions }: { file: FileRecord; actions: FileActions }) {
  return (
    <Stack>
      <Text text={"Name: " + file.name} />
      <Text text={"Size: " + formatSize(file.size)} />
      <Text text={"Imported: " + formatDate(file.importedAt) + " UTC"} />
      <Text text={"Device: " + shorten(file.device)} />
      <Text text={"Status: " + fileStatus(file.available)} />
      <Text text={"Id: " + shorten(file.id)} />
      <Button title="Rename" onPress={actions.rename} />
      <Button title="Replace" onPress={actions.replace} />
      <Button title="Copy" onPress={actions.copy} />
      <Button title="Move to group" onPress={actions.move} />
      <Button title="Delete" onPress={actions.remove} />
    </Stack>
  );
}

export function FileRow({
  file,
  expanded,
  onToggle,
  actions,
}: {
  file: FileRecord;
  expanded: boolean;
  onToggle: Handler;
  actions: FileActions;
}) {
  const summary = file.name + " \u00b7 " + formatSize(file.size) + " \u00b7 " + fileStatus(file.available);
  return (
    <Stack>
      <Text text={summary} />
      <Button title="Download" onPress={actions.download} />
      <Button title={expanded ? "Hide details" : "Details"} onPress={onToggle} />
      {expanded ? <FileDetails file={file} actions={actions} /> : null}
    </Stack>
  );
}

// What the group panel's buttons do; the group controller supplies them.
export interface GroupActions {
  file(action: FileAction, file: FileRecord): void;
  removeMember(member: string): void;
  importFiles(): void;
  copyGroupId(): void;
  changePassphrase(): void;
  refreshGroup(): void;
  leaveGroup(): void;
  forgetGroup(): void;
  unlockNewPassphrase(): void;
  joinResetGroup(): void;
}

function fileActions(actions: GroupActions, file: FileRecord): FileActions {
  return {
    download: () => actions.file("download", file),
    rename: () => actions.file("rename", file),
    replace: () => actions.file("replace", file),
    copy: () => actions.file("copy", file),
    move: () => actions.file("move", file),
    remove: () => actions.file("remove", file),
  };
}

export interface GroupPanelProps {
  group: GroupRecord;
  device: string | null;
  peers: number;
  stale: boolean;
  move: GroupMove | null;
  files: FileRecord[];
  expanded: string | null;
  onToggleFile(id: string): void;
  actions: GroupActions;
  // The matchmaker refused this device the group: the panel keeps the files and offers only
  // what still works without membership.
  removed?: boolean;
}

export function GroupPanel({ group, device, peers, stale, move, files, expanded, onToggleFile, actions, removed = false }: GroupPanelProps) {
  return (
    <Stack>
      <Text text={"Group " + group.groupId} />
      <Text text={"Epoch " + group.epoch} />
      <Text text={"Members (" + group.members.length + ")"} />
      {group.members.map((member) => (
        <MemberRow
          key={member}
          member={member}
          device={device}
          canRemove={member !== device && !stale && !removed}
          onRemove={() => actions.removeMember(member)}
        />
      ))}
      {removed ? null : <Text text={"Peers online: " + peers} />}
      <Text text={"Files (" + files.length + ")"} />
      {files.map((file) => (
        <FileRow
          key={file.id}
          file={file}
          expanded={file.id === expanded}
          onToggle={() => onToggleFile(file.id)}
          actions={fileActions(actions, file)}
        />
      ))}
      {removed ? null : <Button title="Import files" onPress={actions.importFiles} />}
      <Button title="Copy group id" onPress={actions.copyGroupId} />
      {stale || removed ? null : <Button title="Change passphrase" onPress={actions.changePassphrase} />}
      {removed ? null : <Button title="Refresh group" onPress={actions.refreshGroup} />}
      {removed ? null : <Button title="Leave group" onPress={actions.leaveGroup} />}
      <Button title="Forget this group" onPress={actions.forgetGroup} />
      {stale ? <Button title="Unlock new passphrase" onPress={actions.unlockNewPassphrase} /> : null}
      {move ? <Text text={"The group reset to " + move.group.groupId} /> : null}
      {move ? <Button title="Join reset group" onPress={actions.joinResetGroup} /> : null}
    </Stack>
  );
}

// Which flow the busy indicator names: a user action first, then a refresh, then the sync
// start; null when nothing runs.
export function busyLabel(busy: boolean, refreshing: boolean, starting: boolean): string | null {
  if (busy) {
    return "Working\u2026";
  }
  if (refreshing) {
    return "Refreshing group\u2026";
  }
  if (starting) {
    return "Starting sync\u2026";
  }
  return null;
}

export const WELCOME_HEIGHT = 320;
export const GROUP_HEIGHT = 760;

export interface RootScreenProps {
  // The group panel's properties when a group is stored, else null for the welcome panel.
  panel: GroupPanelProps | null;
  busy: boolean;
  refreshing: boolean;
  starting: boolean;
  message: string | null;
  onCreate: Handler;
  onJoin: Handler;
  onQuit: Handler;
}

export function RootScreen({ panel, busy, refreshing, starting, message, onCreate, onJoin, onQuit }: RootScreenProps) {
  const label = busyLabel(busy, refreshing, starting);
  return (
    <Window title="Skiv" visible={true} width={560} height={panel ? GROUP_HEIGHT : WELCOME_HEIGHT} onClose={onQuit}>
      <Stack>
        <Text text="Skiv" />
        {panel ? <GroupPanel {...panel} /> : <WelcomePanel onCreate={onCreate} onJoin={onJoin} />}
        {label !== null ? <BusyIndicator label={label} /> : null}
        {message !== null ? <Text text={message} /> : null}
        <Button title="Quit Skiv" onPress={onQuit} />
      </Stack>
    </Window>
  );
}
