// The native element kinds and the properties the interface sets on them. Every property but
// the handlers travels to the native side as text.
import "react";

type Handler = () => void;

declare module "react" {
  namespace JSX {
    interface IntrinsicElements {
      macos_ns_application: { activationPolicy?: string; children?: ReactNode };
      macos_ns_window: {
        title?: string;
        width?: number;
        height?: number;
        visible?: boolean;
        onClose?: Handler;
        children?: ReactNode;
      };
      macos_ns_scroll_view: { children?: ReactNode };
      macos_ns_stack_view: { children?: ReactNode };
      macos_ns_text_field: { text: string };
      macos_ns_button: { title: string; onPress?: Handler };
      macos_ns_progress_indicator: { animating: boolean };
    }
  }
}
