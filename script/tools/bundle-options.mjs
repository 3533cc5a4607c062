// How the interface script is bundled: one non-module script for the engine's language level
// that defines the global `mless`, production React, with the build settings written in as
// constants. Shared by the build and the tests, which bundle the same way.
import { resolve } from "node:path";

export const ENVIRONMENTS = ["production", "staging", "development", "end-to-end", "preview"];
const LOOPBACK_HOSTS = new Set(["127.0.0.1", "[::1]", "localhost"]);

// A matchmaker is an HTTPS origin without a trailing slash; plain HTTP only on loopback, for
// local runs and tests.
export function checkMatchmakerUrl(text) {
  if (text === "") {
    return null;
  }
  let url;
  try {
    url = new URL(text);
  } catch {
    return `the matchmaker url ${JSON.stringify(text)} is not a url`;
  }
  if (url.origin !== text) {
    return `the matchmaker url ${JSON.stringify(text)} is not an origin (no path, no trailing slash)`;
  }
  if (url.protocol === "https:") {
    return null;
  }
  if (url.protocol === "http:" && LOOPBACK_HOSTS.has(url.hostname)) {
    return null;
  }
  return `the matchmaker url ${JSON.stringify(text)} must use https (plain http only on loopback)`;
}

export function bundleOptions(root, settings, { minify = true } = {}) {
  return {
    entryPoints: [resolve(root, "src/main.ts")],
    bundle: true,
    format: "iife",
    globalName: "mless",
    platform: "neutral",
    mainFields: ["main"],
    target: "firefox102",
    minify,
    legalComments: "none",
    charset: "utf8",
    define: {
      "process.env.NODE_ENV": '"production"',
      __SKIV_BUILD_SETTINGS__: JSON.stringify(settings),
    },
    logLevel: "warning",
  };
}

export function settingsFrom(values) {
  return {
    environment: values.environment ?? "development",
    bundleId: values["bundle-id"] ?? "app.skiv.Skiv",
    matchmakerUrl: values["matchmaker-url"] ?? "",
    updateManifestUrl: values["update-manifest-url"] ?? "",
    artifactHost: values["artifact-host"] ?? "",
    signingKey: values["signing-key"] ?? "",
  };
}
