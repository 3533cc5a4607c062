// Bundles the interface script into one non-module script that defines the global `mless`,
// for the core to embed. The build settings (environment, bundle identifier, matchmaker and
// update manifest URLs) are written into the bundle as constants.
//
//   node tools/build.mjs --out <file> [--entry <file>] [--environment <kind>] [--bundle-id <id>]
//     [--matchmaker-url <origin>] [--update-manifest-url <url>] [--artifact-host <host>]
//     [--signing-key <reference>]
import { mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { bundleOptions, checkMatchmakerUrl, ENVIRONMENTS, settingsFrom } from "./bundle-options.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

async function main() {
  const { values } = parseArgs({
    options: {
      out: { type: "string" },
      entry: { type: "string" },
      environment: { type: "string" },
      "bundle-id": { type: "string" },
      "matchmaker-url": { type: "string" },
      "update-manifest-url": { type: "string" },
      "artifact-host": { type: "string" },
      "signing-key": { type: "string" },
    },
  });
  if (!values.out) {
    throw new Error("--out is required");
  }
  const settings = settingsFrom(values);
  if (!ENVIRONMENTS.includes(settings.environment)) {
    throw new Error(`the environment ${JSON.stringify(settings.environment)} is not one of ${ENVIRONMENTS.join(", ")}`);
  }
  const problem = checkMatchmakerUrl(settings.matchmakerUrl);
  if (problem) {
    throw new Error(problem);
  }
  let esbuild;
  try {
    esbuild = await import("esbuild");
  } catch {
    throw new Error("esbuild is not installed: run tools/install-deps.sh");
  }
  const out = resolve(values.out);
  mkdirSync(dirname(out), { recursive: true });
  const options = bundleOptions(root, settings);
  if (values.entry) {
    options.entryPoints = [resolve(values.entry)];
  }
  await esbuild.build({ ...options, outfile: out });
}

main().catch((error) => {
  console.error(`build: ${error.message}`);
  process.exit(1);
});
