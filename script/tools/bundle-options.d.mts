import type { BuildOptions } from "esbuild";

export const ENVIRONMENTS: string[];
export function checkMatchmakerUrl(text: string): string | null;
export function bundleOptions(root: string, settings: Record<string, string>, options?: { minify?: boolean }): BuildOptions;
export function settingsFrom(values: Record<string, string | undefined>): Record<string, string>;
