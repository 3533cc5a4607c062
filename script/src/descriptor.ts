// What this build of the application is: product, bundle identifier, release environments,
// and the environment it was built for with its matchmaker and update manifest. The values
// that vary by build come from the build settings, which the bundler writes into
// __SKIV_BUILD_SETTINGS__.

export interface BuildSettings {
  environment: string;
  bundleId: string;
  matchmakerUrl: string;
  updateManifestUrl: string;
  artifactHost: string;
  signingKey: string;
}

declare const __SKIV_BUILD_SETTINGS__: BuildSettings;

export type EnvironmentKind = "production" | "staging" | "development" | "end-to-end" | "preview";

export interface Artifacts {
  authority: string;
  signingKey: string;
  signingKeyId: string;
  archiveKey: string;
  downloadKey: string;
  manifestKey: string;
}

export interface Environment {
  kind: EnvironmentKind;
  label: string;
  artifacts: Artifacts | null;
}

export interface Descriptor {
  id: string;
  productName: string;
  bundleId: string;
  environments: Environment[];
  // The environment this build runs in, and where it finds its services; null when the
  // environment has none.
  environment: Environment;
  matchmakerUrl: string | null;
  updateManifestUrl: string | null;
}

function artifacts(settings: BuildSettings, signingKeyId: string): Artifacts {
  return {
    authority: settings.artifactHost,
    signingKey: settings.signingKey,
    signingKeyId,
    archiveKey: "macos/arm64/Skiv.app.zip",
    downloadKey: "macos/arm64/Skiv.dmg",
    manifestKey: "macos/latest.json",
  };
}

export function environments(settings: BuildSettings): Environment[] {
  return [
    { kind: "production", label: "", artifacts: artifacts(settings, "skiv-update") },
    { kind: "staging", label: "Staging", artifacts: artifacts(settings, "skiv-update-staging") },
    { kind: "development", label: "Development", artifacts: null },
    { kind: "end-to-end", label: "End to End", artifacts: null },
    { kind: "preview", label: "Preview", artifacts: null },
  ];
}

// An explicit manifest URL wins; otherwise an environment with an artifact host reads its
// manifest from that host.
export function makeDescriptor(settings: BuildSettings): Descriptor {
  const all = environments(settings);
  const environment = all.find((entry) => entry.kind === settings.environment) ?? all[2];
  let updateManifestUrl: string | null = settings.updateManifestUrl || null;
  if (updateManifestUrl === null && environment.artifacts && environment.artifacts.authority) {
    updateManifestUrl = "https://" + environment.artifacts.authority + "/" + environment.artifacts.manifestKey;
  }
  return {
    id: "skiv",
    productName: "Skiv",
    bundleId: settings.bundleId,
    environments: all,
    environment,
    matchmakerUrl: settings.matchmakerUrl || null,
    updateManifestUrl,
  };
}

export const descriptor: Descriptor = makeDescriptor(__SKIV_BUILD_SETTINGS__);
