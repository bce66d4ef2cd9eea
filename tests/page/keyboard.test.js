// The page for a keyboard and screen-reader user: Enter in the address field, the focus when
// a panel replaces the one that held it, and the lines that announce their changes.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { closedPort, openPage, openTechnicianPanel, startWorld } from "./harness.js";

let world;
let deadPort;
before(async () => {
  world = await startWorld();
  deadPort = await closedPort();
});
after(() => world.close());

function focused(session) {
  return session.page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
}

describe("keyboard and screen reader", { timeout: 60000 }, () => {
  test("Enter in the address field saves and connects, as Save does", async () => {
    const session = await openTechnicianPanel(world);
    await session.type(`  http://127.0.0.1:${deadPort}/admin/  `);
    await session.page.press("#server-url-input", "Enter");
    await session.until((s) => s.panels?.[0] !== "technician", "the panel after the save");
    assert.equal((await session.stored()).serverUrl, `http://127.0.0.1:${deadPort}`);
    await session.close();
  });

  test("Enter while a save runs starts no second save", async () => {
    const session = await openTechnicianPanel(world, { answers: { save_config: { hold: true } } });
    await session.type(`http://127.0.0.1:${deadPort}`);
    await session.page.press("#server-url-input", "Enter");
    await session.untilHeld("save_config");
    await session.page.press("#server-url-input", "Enter");
    await session.settle();
    assert.equal((await session.calls("save_config")).length, 1);
    assert.equal((await session.read()).saveDisabled, true);
    await session.close();
  });

  test("the focus moves on with the panels instead of falling back to the document", async () => {
    const session = await openTechnicianPanel(world, {
      stored: { serverUrl: `http://127.0.0.1:${deadPort}` },
      hash: "#technician",
    });

    // Back from the keyboard: the connecting panel takes the focus, and the fallback that
    // follows hands it to its first button.
    await session.page.focus("#back-btn");
    await session.page.keyboard.press("Enter");
    await session.until((s) => s.panels?.[0] === "fallback", "the fallback panel");
    assert.equal(await focused(session), "retry-btn");

    await session.page.focus("#reconfigure-btn");
    await session.page.keyboard.press("Enter");
    await session.until((s) => s.panels?.[0] === "technician", "the technician panel again");
    assert.equal(await focused(session), "server-url-input");
    await session.close();
  });

  test("a panel that shows while the focus is elsewhere leaves the focus alone", async () => {
    const session = await openPage(world, { role: "client", stored: { serverUrl: `http://127.0.0.1:${deadPort}` } });
    await session.until((s) => s.panels?.[0] === "fallback", "the fallback panel");
    assert.equal(await focused(session), "BODY");
    await session.close();
  });

  test("every line whose text changes announces it politely", async () => {
    const session = await openTechnicianPanel(world);
    const live = await session.page.$$eval("[aria-live]", (lines) =>
      Object.fromEntries(lines.map((line) => [line.id, line.getAttribute("aria-live")])),
    );
    assert.deepEqual(live, {
      "connecting-line": "polite",
      "server-status": "polite",
      "fallback-reason": "polite",
      "diagnostics-result": "polite",
      "test-result": "polite",
    });
    await session.close();
  });
});
