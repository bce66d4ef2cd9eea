// The technician panel: address canonicalisation, Test, Save, Back, Save diagnostics, and the
// result-line turns that keep a late answer from overwriting a newer one.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { closedPort, health, openPage, openTechnicianPanel, startWorld, texts } from "./harness.js";

let world;
let deadPort;
before(async () => {
  world = await startWorld();
  deadPort = await closedPort();
});
after(() => world.close());

describe("address canonicalisation", { timeout: 120000 }, () => {
  // `field` is what the field holds afterwards; `probed` whether the health server was asked.
  const cases = () => [
    { typed: "", result: texts.URL_EMPTY, field: "" },
    { typed: "   \t ", result: texts.URL_EMPTY, field: "   \t " },
    { typed: "192.168.1.50:4200", result: texts.URL_MALFORMED, field: "192.168.1.50:4200" },
    { typed: "localhost:4200", result: texts.URL_MALFORMED, field: "localhost:4200" },
    { typed: "ftp://127.0.0.1/", result: texts.URL_MALFORMED, field: "ftp://127.0.0.1/" },
    { typed: "http://", result: texts.URL_MALFORMED, field: "http://" },
    { typed: "file:///etc/passwd", result: texts.URL_MALFORMED, field: "file:///etc/passwd" },
    { typed: "http://127.0.0.1:99999", result: texts.URL_MALFORMED, field: "http://127.0.0.1:99999" },
    { typed: "http://[::1", result: texts.URL_MALFORMED, field: "http://[::1" },
    {
      typed: `  ${world.health.origin}/admin/login/?next=1#top  `,
      result: "Connected.",
      field: world.health.origin,
      probed: true,
    },
    {
      typed: `http://owner:secret@127.0.0.1:${world.health.port}/`,
      result: "Connected.",
      field: world.health.origin,
      probed: true,
    },
    { typed: `http:127.0.0.1:${world.health.port}`, result: "Connected.", field: world.health.origin, probed: true },
    { typed: `HTTP://127.0.0.1:${world.health.port}/`, result: "Connected.", field: world.health.origin, probed: true },
    { typed: `https://127.0.0.1:443/shop/`, result: "Unreachable.", field: "https://127.0.0.1" },
    { typed: `http://127.0.0.1:${deadPort}/x`, result: "Unreachable.", field: `http://127.0.0.1:${deadPort}` },
  ];

  test("Test shows the message or probes the origin", async () => {
    world.health.answer(health.healthy);
    const session = await openTechnicianPanel(world);
    for (const { typed, result, field, probed = false } of cases()) {
      const asked = world.health.healthRequests();
      await session.type(typed);
      await session.click("test-connection-btn");
      const seen = await session.until(
        (s) => s.testResult === result && !s.testDisabled,
        `"${result}" for ${JSON.stringify(typed)}`,
      );
      assert.equal(seen.field, field, `field after ${JSON.stringify(typed)}`);
      assert.equal(world.health.healthRequests() > asked, probed, `probe for ${JSON.stringify(typed)}`);
    }
    assert.equal((await session.calls("save_config")).length, 0);
    assert.equal((await session.calls("connect")).length, 0);
    await session.close();
  });

  test("Save stores the origin, repairing a scheme typed without slashes", async () => {
    world.health.answer(health.hold);
    const session = await openTechnicianPanel(world, { stored: { serverLaunch: "dev" } });
    await session.type(` http:127.0.0.1:${world.health.port}/admin/ `);
    await session.click("save-btn");
    await session.until((s) => s.panels[0] === "connecting", "the connecting panel");
    const [save] = await session.calls("save_config");
    assert.deepEqual(save.args, { config: { serverUrl: world.health.origin, serverLaunch: "dev" } });
    // The attempt uses the address read back after the save.
    await session.untilCalls("connect", 1);
    await session.close();
    world.health.releaseHeld(health.unavailableText);
  });

  test("Save of a malformed address stores nothing", async () => {
    const session = await openTechnicianPanel(world);
    await session.type("192.168.1.50:4200");
    await session.click("save-btn");
    await session.until((s) => s.testResult === texts.URL_MALFORMED, "the malformed message");
    await session.settle();
    assert.equal((await session.calls("save_config")).length, 0);
    assert.deepEqual((await session.read()).panels, ["technician"]);
    await session.close();
  });
});

describe("Test verdicts", { timeout: 60000 }, () => {
  const cases = [
    { answer: "healthy", result: "Connected." },
    { answer: "recovery", result: "Connected." },
    { answer: "foreignJson", result: "Something else answered." },
    { answer: "notJson", result: "Something else answered." },
    { answer: "notFound", result: "Unreachable." },
    { answer: "healthyWithoutCors", result: "Unreachable." },
  ];
  test("Test names each verdict as the connect path judges it", async () => {
    const session = await openTechnicianPanel(world);
    await session.type(world.health.origin);
    for (const { answer, result } of cases) {
      world.health.answer(health[answer]);
      await session.page.evaluate(() => {
        document.getElementById("test-result").textContent = "";
      });
      await session.click("test-connection-btn");
      await session.until((s) => s.testResult === result && !s.testDisabled, `"${result}" for ${answer}`);
    }
    await session.close();
  });

  test("the Test button is disabled while its probe runs", async () => {
    world.health.answer(health.hold);
    const session = await openTechnicianPanel(world);
    await session.type(world.health.origin);
    await session.click("test-connection-btn");
    const waiting = await session.until((s) => s.testResult === "Testing...", "Testing...");
    assert.equal(waiting.testDisabled, true);
    world.health.releaseHeld(health.healthy);
    const done = await session.until((s) => s.testResult === "Connected.", "Connected.");
    assert.equal(done.testDisabled, false);
    await session.close();
  });
});

describe("Save", { timeout: 60000 }, () => {
  test("keeps a hand-edited launch mode and connects with the configuration read back", async () => {
    world.health.answer(health.healthy);
    const session = await openTechnicianPanel(world, { stored: { serverLaunch: "bundled" } });
    await session.type(world.health.origin);
    await session.click("save-btn");
    assert.equal(await session.untilHandover(), `${world.health.origin}/`);
    await session.close();
  });

  // Each of the three host calls of a save can fail; the host's text follows the page's own.
  const failures = [
    {
      name: "reading the stored launch mode",
      answers: { get_config: { sequence: [{ default: true }, { reject: "unknown path" }, { default: true }] } },
      shown: `${texts.SAVE_FAILED} unknown path`,
    },
    {
      name: "writing the file",
      answers: { save_config: { reject: "  Permission denied (os error 13)\n" } },
      shown: `${texts.SAVE_FAILED} Permission denied (os error 13)`,
    },
    {
      name: "reading the saved file back",
      answers: { get_config: { sequence: [{ default: true }, { default: true }, { reject: "disk gone" }] } },
      shown: `${texts.SAVE_FAILED} disk gone`,
    },
    {
      name: "a blank rejection",
      answers: { save_config: { reject: "   " } },
      shown: texts.SAVE_FAILED,
    },
    {
      name: "a rejection that is not a text",
      answers: { save_config: { reject: { code: 5 } } },
      shown: texts.SAVE_FAILED,
    },
  ];
  for (const { name, answers, shown } of failures) {
    test(`save failure, ${name}: the panel stays open`, async () => {
      const session = await openTechnicianPanel(world, { answers });
      await session.type(`${world.health.origin}/shop/`);
      await session.click("save-btn");
      const seen = await session.until((s) => s.testResult === shown, JSON.stringify(shown));
      assert.deepEqual(seen.panels, ["technician"]);
      assert.equal(seen.field, world.health.origin);
      assert.equal(seen.saveDisabled, false);
      assert.equal((await session.calls("connect")).length, 0);
      await session.close();
    });
  }

  test("the Save button is disabled while the save runs", async () => {
    const session = await openTechnicianPanel(world, { answers: { save_config: { hold: true } } });
    await session.type(world.health.origin);
    await session.click("save-btn");
    await session.untilHeld("save_config");
    const waiting = await session.read();
    assert.equal(waiting.testResult, "Saving...");
    assert.equal(waiting.saveDisabled, true);
    await session.release("save_config", { reject: "no space left on device" });
    const done = await session.until((s) => !s.saveDisabled, "Save enabled again");
    assert.equal(done.testResult, `${texts.SAVE_FAILED} no space left on device`);
    await session.close();
  });
});

describe("result-line turns", { timeout: 60000 }, () => {
  test("a Test pressed during a Save hides the Save's later failure", async () => {
    world.health.answer(health.healthy);
    const session = await openTechnicianPanel(world, { answers: { save_config: { hold: true } } });
    await session.type(world.health.origin);
    await session.click("save-btn");
    await session.untilHeld("save_config");
    await session.click("test-connection-btn");
    await session.until((s) => s.testResult === "Connected.", "the Test answer");
    await session.release("save_config", { reject: "unknown path" });
    await session.until((s) => !s.saveDisabled, "Save enabled again");
    await session.settle();
    const seen = await session.read();
    assert.equal(seen.testResult, "Connected.");
    assert.deepEqual(seen.panels, ["technician"]);
    await session.close();
  });

  test("a Test pressed during a Save does not stop a successful save from connecting", async () => {
    world.health.answer(health.hold);
    const session = await openTechnicianPanel(world, { answers: { save_config: { hold: true } } });
    await session.type(world.health.origin);
    await session.click("save-btn");
    await session.untilHeld("save_config");
    await session.click("test-connection-btn");
    await session.release("save_config", { default: true });
    await session.until((s) => s.panels[0] === "connecting", "the connecting panel");
    assert.equal((await session.stored()).serverUrl, world.health.origin);
    await session.close();
    world.health.releaseHeld(health.unavailableText);
  });

  test("Back during a Test drops the Test's answer", async () => {
    world.health.answer(health.hold);
    const session = await openTechnicianPanel(world, {
      stored: { serverUrl: `http://127.0.0.1:${deadPort}` },
      hash: "#technician",
    });
    await session.type(world.health.origin);
    await session.click("test-connection-btn");
    await session.until((s) => s.testResult === "Testing...", "Testing...");
    await session.click("back-btn");
    await session.until((s) => s.panels[0] !== "technician", "the panel left");
    world.health.releaseHeld(health.healthy);
    await session.until((s) => !s.testDisabled, "the Test probe ended");
    await session.settle();
    assert.equal((await session.read()).testResult, "");
    // Back connects with the saved address, not the typed one.
    const seen = await session.until((s) => s.panels[0] === "fallback", "the fallback");
    assert.equal(seen.target, `Server address: 127.0.0.1:${deadPort}`);
    await session.close();
  });

  test("reopening the panel empties the line and drops a Test in flight", async () => {
    world.health.answer(health.hold);
    const session = await openTechnicianPanel(world, {
      stored: { serverUrl: `http://127.0.0.1:${deadPort}` },
      hash: "#technician",
    });
    await session.type(world.health.origin);
    await session.click("test-connection-btn");
    await session.until((s) => s.testResult === "Testing...", "Testing...");
    await session.goToFragment("");
    await session.goToFragment("technician");
    const reopened = await session.until((s) => s.testResult === "", "the line emptied");
    assert.equal(reopened.field, `http://127.0.0.1:${deadPort}`);
    world.health.releaseHeld(health.healthy);
    await session.until((s) => !s.testDisabled, "the Test probe ended");
    await session.settle();
    assert.equal((await session.read()).testResult, "");
    await session.close();
  });
});

describe("Save diagnostics", { timeout: 60000 }, () => {
  const cases = [
    {
      answer: { value: { folder: "Desktop", fileName: "qyn-diagnostics-client-20260105-090000.txt" } },
      shown: "Diagnostics saved to Desktop/qyn-diagnostics-client-20260105-090000.txt",
    },
    // A machine without a desktop folder: the host saved into the home folder and names it.
    {
      answer: { value: { folder: "/home/kasse", fileName: "qyn-diagnostics-client-20260105-090000.txt" } },
      shown: "Diagnostics saved to /home/kasse/qyn-diagnostics-client-20260105-090000.txt",
    },
    { answer: { reject: "unknown path" }, shown: `${texts.DIAGNOSTICS_FAILED} unknown path` },
    { answer: { reject: "" }, shown: texts.DIAGNOSTICS_FAILED },
  ];
  for (const { answer, shown } of cases) {
    test(`shows "${shown}"`, async () => {
      world.health.answer(health.notFound);
      const session = await openPage(world, {
        role: "client",
        stored: { serverUrl: world.health.origin },
        answers: { save_diagnostics: { hold: true } },
        clock: true,
      });
      await session.until((s) => s.panels[0] === "fallback", "the fallback");
      await session.click("diagnostics-btn");
      await session.untilHeld("save_diagnostics");
      const waiting = await session.read();
      assert.equal(waiting.diagnostics, "Saving...");
      assert.equal(waiting.diagnosticsDisabled, true);
      await session.release("save_diagnostics", answer);
      const seen = await session.until((s) => !s.diagnosticsDisabled, "the button enabled");
      assert.equal(seen.diagnostics, shown);
      await session.close();
    });
  }
});
