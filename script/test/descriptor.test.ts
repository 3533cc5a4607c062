import assert from "node:assert/strict";
import { test } from "node:test";
import { checkMatchmakerUrl } from "../tools/bundle-options.mjs";
import { makeDescriptor, type BuildSettings } from "../src/descriptor";

const settings = (overrides: Partial<BuildSettings> = {}): BuildSettings => ({
  environment: "development",
  bundleId: "app.skiv.Skiv",
  matchmakerUrl: "",
  updateManifestUrl: "",
  artifactHost: "",
  signingKey: "",
  ...overrides,
});

test("the descriptor names the product and its five environments", () => {
  const d = makeDescriptor(settings({ environment: "staging", artifactHost: "releases.skiv.test" }));
  assert.equal(d.id, "skiv");
  assert.equal(d.productName, "Skiv");
  assert.equal(d.bundleId, "app.skiv.Skiv");
  assert.deepEqual(
    d.environments.map((e) => [e.kind, e.label, e.artifacts?.signingKeyId ?? null]),
    [
      ["production", "", "skiv-update"],
      ["staging", "Staging", "skiv-update-staging"],
      ["development", "Development", null],
      ["end-to-end", "End to End", null],
      ["preview", "Preview", null],
    ],
  );
  assert.deepEqual(d.environments[0].artifacts, {
    authority: "releases.skiv.test",
    signingKey: "",
    signingKeyId: "skiv-update",
    archiveKey: "macos/arm64/Skiv.app.zip",
    downloadKey: "macos/arm64/Skiv.dmg",
    manifestKey: "macos/latest.json",
  });
  assert.equal(d.environment.kind, "staging");
});

test("the manifest URL is the explicit one, else derived from the artifact host of an environment with releases", () => {
  const cases: Array<[Partial<BuildSettings>, string | null]> = [
    [{ environment: "production", artifactHost: "releases.skiv.test" }, "https://releases.skiv.test/macos/latest.json"],
    [{ environment: "production" }, null],
    [{ environment: "development", artifactHost: "releases.skiv.test" }, null],
    [{ environment: "development", updateManifestUrl: "http://127.0.0.1:8000/latest.json" }, "http://127.0.0.1:8000/latest.json"],
    [{ environment: "production", artifactHost: "a.test", updateManifestUrl: "https://b.test/m.json" }, "https://b.test/m.json"],
  ];
  for (const [overrides, url] of cases) {
    assert.equal(makeDescriptor(settings(overrides)).updateManifestUrl, url, JSON.stringify(overrides));
  }
});

test("an empty matchmaker setting means no matchmaker", () => {
  assert.equal(makeDescriptor(settings()).matchmakerUrl, null);
  assert.equal(makeDescriptor(settings({ matchmakerUrl: "https://mm.skiv.test" })).matchmakerUrl, "https://mm.skiv.test");
});

test("the build takes an https origin, or plain http on loopback only", () => {
  for (const good of ["", "https://mm.skiv.test", "https://mm.skiv.test:8443", "http://127.0.0.1:8787", "http://[::1]:8787", "http://localhost:8787"]) {
    assert.equal(checkMatchmakerUrl(good), null, good);
  }
  for (const bad of ["mm.skiv.test", "https://mm.skiv.test/", "https://mm.skiv.test/v1", "http://mm.skiv.test", "http://10.0.0.1:8787", "ftp://127.0.0.1"]) {
    assert.notEqual(checkMatchmakerUrl(bad), null, bad);
  }
});
