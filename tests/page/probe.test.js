// The health probe's verdicts against a real server on 127.0.0.1, including answers that are
// slow, not JSON, from another program, or not readable across origins. The time limit runs on
// the page clock, so "slow" is decided by the test, not by the machine's load.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { closedPort, health, openPage, startWorld, until } from "./harness.js";

let world;
let session;
before(async () => {
  world = await startWorld();
  // Any role will do: the probe is one module function, loaded by the real page.
  session = await openPage(world, { role: "tv", clock: true });
  await session.until((s) => s.panels?.[0] === "technician", "the page");
});
after(async () => {
  await session.close();
  await world.close();
});

// Starts one probe in the page and returns a handle on its verdict.
async function startProbe(baseUrl, timeoutMs = 3000) {
  await session.page.evaluate(
    async ([base, limit]) => {
      const { probeServer } = await import("/boot-checklist.js");
      window.__verdict = undefined;
      probeServer(base, limit).then((verdict) => {
        window.__verdict = verdict;
      });
    },
    [baseUrl, timeoutMs],
  );
}

async function verdict() {
  return until(
    () => session.page.evaluate(() => window.__verdict),
    (value) => value !== undefined,
    "the verdict",
  );
}

describe("health probe verdicts", { timeout: 120000 }, () => {
  const table = [
    ["healthy", "healthy"],
    ["recovery", "recovery"],
    ["foreignJson", "foreign"],
    ["markerWrongCase", "foreign"],
    ["jsonNull", "foreign"],
    ["notJson", "foreign"],
    ["noContent", "foreign"],
    ["recoveryWithoutMarker", "foreign"],
    ["unavailableJson", "down"],
    ["unavailableText", "down"],
    ["notFound", "down"],
    ["serverError", "down"],
    ["healthyWithoutCors", "down"],
  ];
  for (const [answer, expected] of table) {
    test(`${answer} is "${expected}"`, async () => {
      world.health.answer(health[answer]);
      await startProbe(world.health.origin);
      assert.equal(await verdict(), expected);
    });
  }

  test("a refused connection is down", async () => {
    await startProbe(`http://127.0.0.1:${await closedPort()}`);
    assert.equal(await verdict(), "down");
  });

  test("an address that is not absolute http or https is down without a request", async () => {
    for (const base of ["not a url <b>x</b>", "/relative", "qyn://localhost", "", undefined]) {
      const asked = world.assets.requests.length;
      await startProbe(base);
      assert.equal(await verdict(), "down", String(base));
      assert.equal(world.assets.requests.length, asked, `no request for ${base}`);
    }
  });
});

describe("health probe time limit", { timeout: 120000 }, () => {
  const slow = [
    { answer: "hold", expected: "down", what: "no answer at all" },
    { answer: "holdBody200", expected: "foreign", what: "a 2xx whose body never completes" },
    { answer: "holdBody503", expected: "down", what: "a 503 whose body never completes" },
  ];
  for (const { answer, expected, what } of slow) {
    test(`${what} is "${expected}" once the limit passes`, async () => {
      world.health.answer(health[answer]);
      const asked = world.health.healthRequests();
      await startProbe(world.health.origin);
      await session.until(() => world.health.healthRequests() > asked, "the request");
      await session.page.clock.runFor(2999);
      await session.settle();
      assert.equal(await session.page.evaluate(() => window.__verdict), undefined);
      await session.page.clock.runFor(1);
      assert.equal(await verdict(), expected);
      world.health.releaseHeld(health.unavailableText);
    });
  }

  for (const [answer, expected] of [["hold", "healthy"], ["holdBody200", "healthy"], ["holdBody503", "recovery"]]) {
    test(`${answer} completed just within the limit is "${expected}"`, async () => {
      world.health.answer(health[answer]);
      const asked = world.health.healthRequests();
      await startProbe(world.health.origin);
      await session.until(() => world.health.healthRequests() > asked, "the request");
      await session.page.clock.runFor(2900);
      world.health.releaseHeld(health.healthy);
      assert.equal(await verdict(), expected);
    });
  }
});
