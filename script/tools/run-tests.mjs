// Runs the script tests with node's test runner: each test/**/*.test.ts(x) is compiled by
// esbuild into one module under node_modules/.cache (packages stay external), then all run
// together under `node --test`.
import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const outDir = join(root, "node_modules", ".cache", "skiv-tests");

function findTests(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return findTests(path);
    return /\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

const filter = process.argv[2];
const tests = findTests(join(root, "test")).filter((path) => !filter || path.includes(filter)).sort();
rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });

const outputs = [];
for (const test of tests) {
  const out = join(outDir, relative(join(root, "test"), test).replace(/\.tsx?$/, ".mjs"));
  esbuild.buildSync({
    entryPoints: [test],
    outfile: out,
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    packages: "external",
    jsx: "automatic",
    sourcemap: "inline",
    logLevel: "warning",
    define: {
      __SCRIPT_ROOT__: JSON.stringify(root),
      __SKIV_BUILD_SETTINGS__: JSON.stringify({
        environment: "development",
        bundleId: "app.skiv.Skiv",
        matchmakerUrl: "http://127.0.0.1:9",
        updateManifestUrl: "",
        artifactHost: "",
        signingKey: "",
      }),
    },
  });
  outputs.push(out);
}

const run = spawnSync(process.execPath, ["--enable-source-maps", "--test", ...outputs], { stdio: "inherit", cwd: root });
process.exit(run.status ?? 1);
