// The reference for the boot bench: React, its reconciler and the render host with no
// application on top, rendering one window with a line of text and a button. The difference
// between this and the real bundle is the application's own cost at boot.
import { renderRoot } from "../src/host/root";
import { flushTasks } from "../src/host/globals";

export { resolveCapability, sendEvent } from "../src/host/bridge";

export function boot(): { ok: boolean } {
  renderRoot(
    <macos_ns_application activationPolicy="regular">
      <macos_ns_window title="Skiv" width={560} height={320} visible={true}>
        <macos_ns_scroll_view>
          <macos_ns_stack_view>
            <macos_ns_text_field text="Skiv" />
            <macos_ns_button title="Quit Skiv" onPress={() => {}} />
          </macos_ns_stack_view>
        </macos_ns_scroll_view>
      </macos_ns_window>
    </macos_ns_application>,
  );
  flushTasks();
  return { ok: true };
}
