// The bundle's entry: its exports become the members of the global `mless` through which the
// script host boots the interface and delivers events and capability answers.
export { boot } from "./boot";
export { capability, resolveCapability, sendEvent, startCapability } from "./host/bridge";
