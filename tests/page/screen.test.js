// The screen state module as the page loads it: each event from each screen, as one table.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openPage, startWorld } from "./harness.js";

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.close());

const at = (panel, epoch, turn) => ({ panel, epoch, turn });

// [screen before, event, screen after]
const table = [
  [at(null, 0, 0), "connect", at("connecting", 1, 0)],
  [at(null, 0, 0), "first-run", at("technician", 0, 0)],
  [at(null, 0, 0), "start-failed", at("connecting", 1, 0)],
  [at("connecting", 1, 0), "fallback", at("fallback", 1, 0)],
  [at("connecting", 1, 0), "technician", at("technician", 2, 1)],
  [at("fallback", 1, 0), "connect", at("connecting", 2, 0)],
  [at("fallback", 3, 2), "technician", at("technician", 4, 3)],
  [at("technician", 4, 3), "technician", at("technician", 5, 4)],
  [at("technician", 4, 3), "result", at("technician", 4, 4)],
  [at("technician", 4, 4), "connect", at("connecting", 5, 4)],
];

test("every event moves the screen as the table says, and nothing else changes", async () => {
  const session = await openPage(world, { role: "client" });
  const seen = await session.page.evaluate(async (rows) => {
    const { INITIAL_SCREEN, next, ownsPanel, ownsResult } = await import("/screen.js");
    return {
      initial: { ...INITIAL_SCREEN, frozen: Object.isFrozen(INITIAL_SCREEN) },
      rows: rows.map(([before, event]) => {
        const frozenBefore = Object.freeze({ ...before });
        const after = next(frozenBefore, event);
        return {
          after: { ...after },
          frozen: Object.isFrozen(after),
          // Whoever waited under the screen before still paints only where nothing took over.
          panelKept: ownsPanel(after, before.epoch),
          resultKept: ownsResult(after, before.turn),
        };
      }),
      unknown: (() => {
        try {
          next(INITIAL_SCREEN, "toString");
          return "accepted";
        } catch (error) {
          return String(error.message);
        }
      })(),
    };
  }, table);

  assert.deepEqual(seen.initial, { panel: null, epoch: 0, turn: 0, frozen: true });
  table.forEach(([before, event, want], index) => {
    const row = seen.rows[index];
    const name = `${before.panel} --${event}-->`;
    assert.deepEqual(row.after, want, name);
    assert.equal(row.frozen, true, name);
    assert.equal(row.panelKept, want.epoch === before.epoch, name);
    assert.equal(row.resultKept, want.turn === before.turn, name);
  });
  assert.equal(seen.unknown, "unknown screen event: toString");
  await session.close();
});
