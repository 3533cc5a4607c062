// The interface's components and screens, with every text the user sees.
import { memo, useState, type ReactNode } from "react";
import type { FileRecord, GroupMove, GroupRecord } from "../records";
import { fileStatus, formatDate, formatSize, shorten } from "./format";

type Handler = () => void;

export function Stack({ children }: { children?: ReactNode }) {
  return <macos_ns_stack_view>{children}</macos_ns_stack_view>;
}

// Buttons and texts render again only when their title, handler or text changes: a screen
// that renders again sends nothing for the controls that stayed the same.
export const Button = memo(function Button({ title, onPress }: { title: string; onPress?: Handler }) {
  return <macos_ns_button title={title} onPress={onPress} />;
});

export const Text = memo(function Text({ text }: { text: string }) {
  return <macos_ns_text_field text={text} />;
});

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

// The group panel shows at most this many file rows at a time, with buttons to page through
// the rest: a vault of 100,000 files must not become 100,000 rows of native controls.
export const FILE_PAGE_SIZE = 50;

function pageCount(files: number): number {
  return Math.max(1, Math.ceil(files / FILE_PAGE_SIZE));
}

// A file row of the panel. It renders again only when its record, its expansion or the
// handlers change, so that a change elsewhere in the panel sends nothing for the other rows.
const ListedFile = memo(function ListedFile({
  file,
  expanded,
  onToggleFile,
  actions,
}: {
  file: FileRecord;
  expanded: boolean;
  onToggleFile(id: string): void;
  actions: GroupActions;
}) {
  return <FileRow file={file} expanded={expanded} onToggle={() => onToggleFile(file.id)} actions={fileActions(actions, file)} />;
});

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
  const [page, setPage] = useState(0);
  // A list that shrank below the page shown falls back to its last page.
  const shown = Math.min(page, pageCount(files.length) - 1);
  const first = shown * FILE_PAGE_SIZE;
  const rows = files.slice(first, first + FILE_PAGE_SIZE);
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
      {rows.map((file) => (
        <ListedFile key={file.id} file={file} expanded={file.id === expanded} onToggleFile={onToggleFile} actions={actions} />
      ))}
      {files.length > FILE_PAGE_SIZE ? (
        <Text text={"Showing files " + (first + 1) + "\u2013" + (first + rows.length) + " of " + files.length} />
      ) : null}
      {shown > 0 ? <Button title="Previous page" onPress={() => setPage(shown - 1)} /> : null}
      {first + rows.length < files.length ? <Button title="Next page" onPress={() => setPage(shown + 1)} /> : null}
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
