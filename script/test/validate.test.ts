import assert from "node:assert/strict";
import { test } from "node:test";
import {
  checkAddress,
  checkAuthorityKey,
  checkDeviceKey,
  checkEndpointId,
  checkGroupId,
  checkPassphrase,
  checkPassphraseCheck,
  checkSignature,
} from "../src/matchmaker/forms";
import {
  membershipStatement,
  validateGroup,
  validateGroupAnswer,
  validateMove,
  validatePresence,
  validatePresenceList,
} from "../src/matchmaker/validate";
import { AUTHORITY, CHECK, DEVICE, ENDPOINT, GROUP_ID, NEW_GROUP_ID, OTHER_DEVICE, SIGNATURE, WITNESS, group, key } from "./support/fixtures";

test("base64url forms check length and alphabet", () => {
  const forms: Array<[(text: string) => string | null, number, string]> = [
    [checkGroupId, 22, "the group id is not 16 base64 bytes"],
    [checkDeviceKey, 43, "the device key is not 32 base64 bytes"],
    [checkAuthorityKey, 43, "the authority key is not 32 base64 bytes"],
    [checkPassphraseCheck, 43, "the passphrase check is not 32 base64 bytes"],
    [checkSignature, 86, "the group signature is not 64 base64 bytes"],
  ];
  for (const [check, length, message] of forms) {
    const good = "Az09_-".repeat(20).slice(0, length);
    assert.equal(check(good), null);
    for (const bad of ["", good.slice(1), good + "A", good.slice(1) + "+", good.slice(1) + "=", good.slice(1) + "/", good.slice(1) + "\u00e9"]) {
      assert.equal(check(bad), message, `${length}: ${JSON.stringify(bad)}`);
    }
  }
});

test("endpoint ids are non-empty without white space", () => {
  assert.equal(checkEndpointId(ENDPOINT), null);
  for (const bad of ["", "ab cd", "abc\n", "\tabc", "a\u00a0b"]) {
    assert.equal(checkEndpointId(bad), "the endpoint id is empty or carries whitespace", JSON.stringify(bad));
  }
});

test("socket addresses: IPv4 or bracketed host, and a port up to 65535", () => {
  const noPort = "the address carries no port";
  const bad = "the address is not a socket address";
  const cases: Array<[string, string | null]> = [
    ["1.2.3.4:80", null],
    ["0.0.0.0:0", null],
    ["255.255.255.255:65535", null],
    ["[::1]:4433", null],
    ["[fe80::1%eth0]:7000", null],
    ["[a_b-c.d]:1", null],
    ["192.168.1.10:00080", null],
    [":80", noPort],
    ["1.2.3.4", noPort],
    ["", noPort],
    ["[::1:4433", bad],
    ["10.0.0.256:1", bad],
    ["1.2.3.4:65536", bad],
    ["1.2.3.4:", bad],
    ["1.2.3.4:123456", bad],
    ["1.2.3.4:8a", bad],
    ["1.2.3:80", bad],
    ["1.2.3.4.5:80", bad],
    ["1.2.3.0004:80", bad],
    ["[]:80", bad],
    ["[::1 ]:80", bad],
    ["example.com:80", bad],
    ["::1:80", bad],
  ];
  for (const [address, message] of cases) {
    assert.equal(checkAddress(address), message, address);
  }
});

test("passphrases need 12 code points", () => {
  assert.equal(checkPassphrase("a".repeat(12)), null);
  assert.equal(checkPassphrase("a".repeat(11) + "\u{1F600}"), null);
  for (const bad of ["", "a".repeat(11), "\u{1F600}".repeat(6) + "a".repeat(5)]) {
    assert.equal(checkPassphrase(bad), "the passphrase needs at least 12 characters", JSON.stringify(bad));
  }
});

test("a group record is validated field by field, the first failure deciding", () => {
  const cases: Array<[unknown, string]> = [
    [null, "the group is not an object"],
    ["group", "the group is not an object"],
    [[group()], "the group is not an object"],
    [{ ...group(), groupId: 5 }, "the group carries no id"],
    [{ ...group(), groupId: "short" }, "the group id is not 16 base64 bytes"],
    [{ ...group(), epoch: 0 }, "the group carries no epoch"],
    [{ ...group(), epoch: 1.5 }, "the group carries no epoch"],
    [{ ...group(), epoch: "1" }, "the group carries no epoch"],
    [{ ...group(), members: "x" }, "the group carries no members"],
    // Members come last: a bad member loses to a bad authority, signature or check.
    [{ ...group(), members: [5], authority: null }, "the group carries no authority"],
    [{ ...group(), authority: "a" }, "the authority key is not 32 base64 bytes"],
    [{ ...group(), members: ["x"], signature: null }, "the group carries no signature"],
    [{ ...group(), signature: "s" }, "the group signature is not 64 base64 bytes"],
    [{ ...group(), check: undefined }, "the group carries no passphrase check"],
    [{ ...group(), check: "c" }, "the passphrase check is not 32 base64 bytes"],
    [{ ...group(), members: [DEVICE, 5] }, "the group carries no members"],
    [{ ...group(), members: [DEVICE, "x"] }, "the device key is not 32 base64 bytes"],
  ];
  for (const [input, message] of cases) {
    assert.deepEqual(validateGroup(input), { ok: false, error: message }, message);
  }
});

test("a valid group keeps exactly its six fields", () => {
  const result = validateGroup({ ...group({ members: [] }), extra: true });
  assert.deepEqual(result, { ok: true, value: group({ members: [] }) });
  assert.deepEqual(Object.keys(result.ok ? result.value : {}), ["groupId", "epoch", "members", "authority", "check", "signature"]);
});

test("a group move is checked for its witness before its group", () => {
  const move = { group: group({ groupId: NEW_GROUP_ID }), witness: WITNESS };
  assert.deepEqual(validateMove(move), { ok: true, value: move });
  const cases: Array<[unknown, string]> = [
    [null, "the group move is not an object"],
    [{ group: null }, "the group move carries no witness"],
    [{ group: null, witness: "w" }, "the group signature is not 64 base64 bytes"],
    [{ group: null, witness: WITNESS }, "the group is not an object"],
    [{ group: { ...group(), epoch: 0 }, witness: WITNESS }, "the group carries no epoch"],
  ];
  for (const [input, message] of cases) {
    assert.deepEqual(validateMove(input), { ok: false, error: message }, message);
  }
});

test("a group answer holds a group, or else a move", () => {
  const moved = { group: group({ groupId: NEW_GROUP_ID }), witness: WITNESS };
  assert.deepEqual(validateGroupAnswer({ group: group() }), { ok: true, value: { kind: "group", group: group() } });
  assert.deepEqual(validateGroupAnswer({ moved }), { ok: true, value: { kind: "moved", move: moved } });
  assert.deepEqual(validateGroupAnswer({ group: group(), moved }), { ok: true, value: { kind: "group", group: group() } });
  // The group key decides even when its group is broken and a good move is present.
  assert.deepEqual(validateGroupAnswer({ group: null, moved }), { ok: false, error: "the group is not an object" });
  assert.deepEqual(validateGroupAnswer({ moved: 1 }), { ok: false, error: "the group move is not an object" });
  assert.deepEqual(validateGroupAnswer([]), { ok: false, error: "the group answer is not an object" });
  assert.deepEqual(validateGroupAnswer({}), { ok: false, error: "the group answer carries no group" });
});

test("presence records are validated in order", () => {
  const good = { device: DEVICE, endpointId: ENDPOINT, addresses: ["1.2.3.4:5", "[::1]:6"], ttlSeconds: 60 };
  assert.deepEqual(validatePresence({ ...good, extra: 1 }), { ok: true, value: good });
  const cases: Array<[unknown, string]> = [
    [1, "the presence is not an object"],
    [{ ...good, device: 1 }, "the presence carries no device"],
    [{ ...good, device: "d", endpointId: 1 }, "the device key is not 32 base64 bytes"],
    [{ ...good, endpointId: 1 }, "the presence carries no endpoint id"],
    [{ ...good, endpointId: "a b" }, "the endpoint id is empty or carries whitespace"],
    [{ ...good, addresses: [] }, "the presence carries no direct address"],
    [{ ...good, addresses: "1.2.3.4:5" }, "the presence carries no direct address"],
    // A non-text element is reported before a bad address that precedes it.
    [{ ...good, addresses: ["1.2.3.4", 7] }, "the presence carries no direct address"],
    [{ ...good, addresses: ["1.2.3.4:5", "1.2.3.4"] }, "the address carries no port"],
    [{ ...good, addresses: ["1.2.3.4:99999"], ttlSeconds: 0 }, "the address is not a socket address"],
    [{ ...good, ttlSeconds: 0 }, "the presence carries no ttl"],
    [{ ...good, ttlSeconds: 1.5 }, "the presence carries no ttl"],
    [{ ...good, ttlSeconds: "60" }, "the presence carries no ttl"],
  ];
  for (const [input, message] of cases) {
    assert.deepEqual(validatePresence(input), { ok: false, error: message }, message);
  }
});

test("a presence list keeps its order and fails on its first bad entry", () => {
  const a = { device: DEVICE, endpointId: "a1", addresses: ["1.1.1.1:1"], ttlSeconds: 60 };
  const b = { device: OTHER_DEVICE, endpointId: "b1", addresses: ["2.2.2.2:2"], ttlSeconds: 30 };
  assert.deepEqual(validatePresenceList({ peers: [b, a] }), { ok: true, value: [b, a] });
  assert.deepEqual(validatePresenceList({ peers: [] }), { ok: true, value: [] });
  assert.deepEqual(validatePresenceList({ peers: [a, { ...b, ttlSeconds: 0 }, { ...a, device: 1 }] }), {
    ok: false,
    error: "the presence carries no ttl",
  });
  assert.deepEqual(validatePresenceList(null), { ok: false, error: "the presence list is not an object" });
  assert.deepEqual(validatePresenceList({ peers: {} }), { ok: false, error: "the presence list carries no peers" });
});

test("the membership statement lists the group and its sorted members without a final line feed", () => {
  const b = key("b");
  const a = key("a");
  const statement = membershipStatement(group({ epoch: 7, members: [b, a] }));
  assert.equal(statement, ["skiv.members", GROUP_ID, "7", AUTHORITY, CHECK, "2", a, b].join("\n"));
  assert.ok(!statement.endsWith("\n"));
  // Code-unit order: upper case before "_" before lower case.
  const mixed = [key("a"), key("_"), key("Z"), key("-"), key("0")];
  const lines = membershipStatement(group({ members: mixed })).split("\n");
  assert.deepEqual(lines.slice(6), [key("-"), key("0"), key("Z"), key("_"), key("a")]);
  assert.equal(membershipStatement(group({ members: [] })), ["skiv.members", GROUP_ID, "1", AUTHORITY, CHECK, "0"].join("\n"));
  // The statement covers the signature's group only, never the signature itself.
  assert.ok(!statement.includes(SIGNATURE));
});
