// Runs the interface script's matchmaker client against the real skiv-matchmaker: bundles
// script_client.test.ts (with the script sources it imports) using the script's own esbuild,
// then runs it under `node --test`. The server binary comes from SKIV_MATCHMAKER_BINARY.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const scriptRoot = resolve(here, "..", "..", "..", "script");
const esbuild = createRequire(join(scriptRoot, "package.json"))("esbuild");

if (!process.env.SKIV_MATCHMAKER_BINARY) {
  console.error("SKIV_MATCHMAKER_BINARY is not set");
  process.exit(2);
}

const outDir = mkdtempSync(join(tmpdir(), "skiv-mm-script-"));
const out = join(outDir, "script_client.test.mjs");
try {
  esbuild.buildSync({
    entryPoints: [join(here, "script_client.test.ts")],
    outfile: out,
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    nodePaths: [join(scriptRoot, "node_modules")],
    jsx: "automatic",
    sourcemap: "inline",
    logLevel: "warning",
    define: {
      __SCRIPT_ROOT__: JSON.stringify(scriptRoot),
      __SKIV_BUILD_SETTINGS__: JSON.stringify({
        environment: "development",
        bundleId: "app.skiv.Skiv",
        matchmakerUrl: "",
        updateManifestUrl: "",
        artifactHost: "",
        signingKey: "",
      }),
    },
  });
  const run = spawnSync(process.execPath, ["--enable-source-maps", "--test", out], { stdio: "inherit" });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
