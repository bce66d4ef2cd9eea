// Start-up: which screen each role and configuration opens on, the role subtitle, the handover
// address, and the "#technician" fragment.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { ADMIN_URL, health, openPage, startWorld } from "./harness.js";

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.close());

describe("start-up screen", { timeout: 60000 }, () => {
  test("nothing shows and no role is claimed until get_config answers", async () => {
    const session = await openPage(world, { answers: { get_config: { hold: true } } });
    await session.untilHeld("get_config");
    const waiting = await session.read();
    assert.deepEqual(waiting.panels, []);
    assert.equal(waiting.subtitle, "");
    assert.equal(waiting.checklist, false);
    assert.equal(waiting.footer, false);
    await session.release("get_config", { value: { role: "tv", serverUrl: null, serverLaunch: null } });
    const opened = await session.until((s) => s.panels.length === 1, "a panel");
    assert.deepEqual(opened.panels, ["technician"]);
    assert.equal(opened.subtitle, "TV display");
    await session.close();
  });

  test("a start-up whose get_config fails says so instead of leaving the card blank", async () => {
    const session = await openPage(world, { answers: { get_config: { reject: "unknown path" } } });
    const seen = await session.until((s) => s.panels.length === 1, "a panel");
    assert.deepEqual(seen.panels, ["connecting"]);
    assert.equal(await session.page.textContent("#connecting-line"), "Could not read this machine's settings. unknown path");
    assert.equal(seen.subtitle, "");
    assert.equal((await session.calls("connect")).length, 0);
    await session.close();
  });

  const cases = [
    {
      name: "client without a saved address",
      role: "client",
      stored: {},
      screen: { panels: ["technician"], footer: true, backRow: false, field: "", subtitle: "Client terminal" },
      connects: false,
    },
    {
      name: "TV whose saved address is an empty text",
      role: "tv",
      stored: { serverUrl: "" },
      screen: { panels: ["technician"], footer: true, backRow: false, field: "", subtitle: "TV display" },
      connects: false,
    },
    {
      name: "client asked for the technician panel",
      role: "client",
      stored: { serverUrl: "http://127.0.0.1:9" },
      hash: "#technician",
      screen: { panels: ["technician"], footer: true, backRow: true, field: "http://127.0.0.1:9", subtitle: "Client terminal" },
      connects: false,
    },
    {
      name: "client with a saved address",
      role: "client",
      stored: { serverUrl: "HEALTH" },
      screen: { panels: ["connecting"], footer: false, checklist: false, connectingLine: true, subtitle: "Client terminal" },
      connects: true,
    },
    {
      name: "admin, even with the technician fragment and no address",
      role: "admin",
      stored: {},
      hash: "#technician",
      screen: { panels: ["connecting"], footer: false, checklist: true, connectingLine: false, subtitle: "Admin terminal" },
      connects: true,
    },
    {
      name: "get_config without a role",
      role: null,
      stored: {},
      screen: { panels: ["technician"], subtitle: "Client terminal", backRow: false },
      connects: false,
    },
    {
      name: "a role outside the table",
      role: "kiosk",
      stored: { serverUrl: "HEALTH" },
      screen: { panels: ["connecting"], subtitle: "Terminal", checklist: false },
      connects: true,
    },
    {
      name: "a role text that names an inherited property",
      role: "constructor",
      stored: {},
      screen: { panels: ["technician"], subtitle: "Terminal" },
      connects: false,
    },
  ];
  for (const { name, role, stored, hash = "", screen, connects } of cases) {
    test(name, async () => {
      world.health.answer(health.hold);
      const serverUrl = stored.serverUrl === "HEALTH" ? world.health.origin : stored.serverUrl;
      const session = await openPage(world, { role, stored: { ...stored, serverUrl }, hash });
      const seen = await session.until((s) => s.panels.length > 0, "a panel");
      const picked = Object.fromEntries(Object.keys(screen).map((key) => [key, seen[key]]));
      assert.deepEqual(picked, screen);
      await session.settle();
      assert.equal((await session.calls("connect")).length, connects ? 1 : 0);
      await session.close();
      world.health.releaseHeld(health.unavailableText);
    });
  }

  test("a save on the first screen connects with the saved address", async () => {
    world.health.answer(health.hold);
    const session = await openPage(world, { role: "client" });
    await session.until((s) => s.panels[0] === "technician", "the technician panel");
    await session.type(world.health.origin);
    await session.click("save-btn");
    const seen = await session.until((s) => s.panels[0] === "connecting", "the connecting panel");
    assert.equal(seen.footer, false);
    assert.equal(seen.testResult, "Saving...");
    await session.close();
    world.health.releaseHeld(health.unavailableText);
  });
});

describe("handover", { timeout: 60000 }, () => {
  const cases = [
    { role: "client", path: "" },
    { role: "tv", path: "/tv" },
    { role: "kiosk", path: "" },
  ];
  for (const { role, path } of cases) {
    test(`${role} hands over to the saved address${path ? ` followed by ${path}` : ""}`, async () => {
      world.health.answer(health.healthy);
      const session = await openPage(world, { role, stored: { serverUrl: world.health.origin } });
      assert.equal(await session.untilHandover(), `${world.health.origin}${path || "/"}`);
      await session.close();
    });
  }

  // A hand-edited file may end the address in "/"; the server knows no "//api/health".
  const slashes = [
    { role: "client", saved: "/", path: "/" },
    { role: "tv", saved: "//", path: "/tv" },
  ];
  for (const { role, saved, path } of slashes) {
    test(`${role} with the saved address followed by "${saved}" probes /api/health and hands over`, async () => {
      world.health.answer(health.healthy);
      const asked = world.health.requests.length;
      const session = await openPage(world, { role, stored: { serverUrl: `${world.health.origin}${saved}` } });
      assert.equal(await session.untilHandover(), `${world.health.origin}${path}`);
      const probes = world.health.requests.slice(asked).filter((p) => p.endsWith("/api/health"));
      assert.deepEqual(probes, ["/api/health"]);
      await session.close();
    });
  }

  test("admin hands over to its own server's sign-in page, whatever is saved", async () => {
    world.health.answer(health.healthy);
    const session = await openPage(world, {
      role: "admin",
      stored: { serverUrl: "http://127.0.0.1:9" },
      clock: true,
    });
    await session.untilCalls("connect", 1);
    await session.advance(1000);
    assert.equal(await session.untilHandover(), `${ADMIN_URL}/admin/login`);
    await session.close();
  });
});

describe("technician fragment", { timeout: 60000 }, () => {
  test("opens the panel from the fallback on client and stops the retry", async () => {
    world.health.answer(health.unavailableText);
    const session = await openPage(world, {
      role: "client",
      stored: { serverUrl: world.health.origin },
      clock: true,
    });
    await session.until((s) => s.panels[0] === "fallback", "the fallback");
    await session.goToFragment("technician");
    const seen = await session.until((s) => s.panels[0] === "technician", "the technician panel");
    assert.equal(seen.backRow, true);
    assert.equal(seen.field, world.health.origin);
    await session.advance(10000);
    await session.settle();
    assert.equal((await session.calls("connect")).length, 1);
    assert.deepEqual((await session.read()).panels, ["technician"]);
    await session.close();
  });

  test("is ignored on admin", async () => {
    world.health.answer(health.unavailableText);
    const session = await openPage(world, { role: "admin", clock: true });
    await session.untilCalls("connect", 1);
    await session.goToFragment("technician");
    await session.settle();
    const seen = await session.read();
    assert.deepEqual(seen.panels, ["connecting"]);
    assert.equal(seen.checklist, true);
    await session.close();
  });
});
