// The fallback panel: the client and TV countdown with its ten automatic cycles, the reasons
// and the address line, the admin's output box and its crash-loop escalation, and the panel
// epoch that keeps a late answer off a newer screen.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { closedPort, health, milestone, openPage, startWorld, texts } from "./harness.js";

let world;
let deadUrl;
before(async () => {
  world = await startWorld();
  deadUrl = `http://127.0.0.1:${await closedPort()}`;
});
after(() => world.close());
beforeEach(() => {
  world.health.answer(health.unavailableText);
});

function onFallback(session, what = "the fallback") {
  return session.until((s) => s.panels?.[0] === "fallback", what);
}

function troubleshootingItems(session) {
  return session.page.$$eval("#fallback-troubleshooting li", (items) => items.map((li) => li.textContent));
}

describe("client and TV fallback", { timeout: 240000 }, () => {
  test("a server that is off: reason, address, help, and a countdown into a new attempt", async () => {
    const session = await openPage(world, { role: "client", stored: { serverUrl: deadUrl }, clock: true });
    const seen = await onFallback(session);
    assert.equal(seen.reason, texts.UNREACHABLE);
    assert.equal(seen.target, `Server address: ${deadUrl.slice("http://".length)}`);
    assert.equal(seen.troubleshooting, true);
    assert.deepEqual(await troubleshootingItems(session), [
      "Is the admin machine switched on?",
      "Are both machines on the same network?",
      'Is the server address right? Check it with "Technician panel" below.',
    ]);
    assert.equal(seen.outputBox, false);
    assert.equal(seen.retry, "Retrying in 5s...");
    for (const left of [4, 3, 2, 1]) {
      await session.advance(1000);
      assert.equal((await session.read()).retry, `Retrying in ${left}s...`);
    }
    assert.equal((await session.calls("connect")).length, 1);
    // Held, so the new attempt's own failure cannot repaint the line before it is read.
    await session.answer("connect", { hold: true });
    await session.advance(1000);
    await session.untilHeld("connect");
    const attempt = await session.read();
    assert.equal(attempt.retry, "Retrying in 0s...");
    assert.deepEqual(attempt.panels, ["connecting"]);
    await session.release("connect", { value: null });
    await session.until((s) => s.panels[0] === "fallback" && s.retry === "Retrying in 5s...", "the next countdown");
    assert.equal((await session.calls("server_output_tail")).length, 0);
    assert.equal((await session.calls("server_status")).length, 0);
    await session.close();
  });

  test("ten automatic cycles, then a stop until Retry now starts a fresh run", async () => {
    const session = await openPage(world, { role: "tv", stored: { serverUrl: deadUrl }, clock: true });
    await onFallback(session);
    for (let cycle = 1; cycle <= 10; cycle += 1) {
      await session.advance(5000);
      await session.untilCalls("connect", cycle + 1);
      await onFallback(session, `the fallback after automatic attempt ${cycle}`);
    }
    const stopped = await session.read();
    assert.equal(stopped.retry, texts.RETRY_STOPPED);
    await session.advance(30000);
    await session.settle();
    assert.equal((await session.calls("connect")).length, 11);

    await session.click("retry-btn");
    await session.untilCalls("connect", 12);
    await session.until((s) => s.panels[0] === "fallback" && s.retry === "Retrying in 5s...", "a fresh countdown");
    await session.close();
  });

  test("Retry now during a countdown leaves exactly one countdown running", async () => {
    const session = await openPage(world, { role: "client", stored: { serverUrl: deadUrl }, clock: true });
    await onFallback(session);
    await session.advance(2000);
    await session.click("retry-btn");
    await session.untilCalls("connect", 2);
    await session.until((s) => s.panels[0] === "fallback" && s.retry === "Retrying in 5s...", "a new countdown");
    await session.advance(5000);
    await session.untilCalls("connect", 3);
    await onFallback(session);
    await session.settle();
    assert.equal((await session.calls("connect")).length, 3);
    await session.close();
  });

  const reasons = [
    { role: "client", answer: "recovery", reason: texts.RECOVERY_NEEDS_ADMIN },
    { role: "tv", answer: "foreignJson", reason: texts.FOREIGN_SERVER },
    { role: "client", answer: "notJson", reason: texts.FOREIGN_SERVER },
    { role: "tv", answer: "recoveryWithoutMarker", reason: texts.FOREIGN_SERVER },
    { role: "client", answer: "notFound", reason: texts.UNREACHABLE },
  ];
  for (const { role, answer, reason } of reasons) {
    test(`${role}: ${answer} falls back with "${reason.slice(0, 40)}..."`, async () => {
      world.health.answer(health[answer]);
      const session = await openPage(world, { role, stored: { serverUrl: world.health.origin }, clock: true });
      const seen = await onFallback(session);
      assert.equal(seen.reason, reason);
      assert.equal(seen.target, `Server address: 127.0.0.1:${world.health.port}`);
      await session.close();
    });
  }

  const addresses = [
    { saved: "not a url <b>bold</b>", shown: "Server address: not a url <b>bold</b>" },
    { saved: "mailto:shop@example.com", shown: "Server address: mailto:shop@example.com" },
    { saved: "https://shop.example:443/pos", shown: "Server address: shop.example" },
  ];
  for (const { saved, shown } of addresses) {
    test(`the address line for the saved address ${JSON.stringify(saved)}`, async () => {
      const asked = world.assets.requests.length;
      const session = await openPage(world, { role: "client", stored: { serverUrl: saved }, clock: true });
      const seen = await onFallback(session);
      assert.equal(seen.target, shown);
      assert.equal(await session.page.$$eval("#fallback-target *", (nodes) => nodes.length), 0, "no markup");
      assert.equal(seen.reason, texts.UNREACHABLE);
      const probedOwnOrigin = world.assets.requests.slice(asked).some((p) => p.endsWith("/api/health"));
      assert.equal(probedOwnOrigin, false);
      await session.close();
    });
  }

  test("an attempt superseded during its probe never repaints", async () => {
    world.health.answer(health.hold);
    const session = await openPage(world, { role: "client", stored: { serverUrl: world.health.origin }, clock: true });
    await session.until(() => world.health.healthRequests() > 0, "the probe");
    await session.goToFragment("technician");
    await session.until((s) => s.panels[0] === "technician", "the technician panel");
    world.health.releaseHeld(health.notFound);
    await session.until((s) => s.healthFetches >= 1, "the probe's answer");
    await session.settle();
    assert.deepEqual((await session.read()).panels, ["technician"]);
    await session.close();
  });

  test("an attempt superseded while connect is pending never repaints", async () => {
    world.health.answer(health.healthy);
    const asked = world.health.healthRequests();
    const session = await openPage(world, {
      role: "client",
      stored: { serverUrl: world.health.origin },
      answers: { connect: { hold: true } },
    });
    await session.untilHeld("connect");
    await session.goToFragment("technician");
    await session.until((s) => s.panels?.[0] === "technician", "the technician panel");
    await session.release("connect", { value: null });
    await session.settle();
    const seen = await session.read();
    assert.deepEqual(seen.panels, ["technician"]);
    assert.equal(seen.fetchStarts, 0, "no probe");
    assert.equal(world.health.healthRequests(), asked, "no probe");
    await session.close();
  });
});

describe("admin fallback", { timeout: 240000 }, () => {
  async function adminFailure(answers = {}) {
    const failed = [milestone("spawn", "ok"), milestone("db-open", "fail", { error: "locked" })];
    const session = await openPage(world, {
      role: "admin",
      clock: true,
      answers: { boot_milestones: { value: failed }, ...answers },
    });
    await session.untilCalls("connect", 1);
    await session.advance(1000);
    await onFallback(session);
    return session;
  }

  const tails = [
    { tail: { value: "boot 1\n<b>not markup</b>\nlisten failed\n" }, shown: "boot 1\n<b>not markup</b>\nlisten failed\n" },
    { tail: { value: " \n\t" }, shown: texts.OUTPUT_EMPTY },
    { tail: { value: "" }, shown: texts.OUTPUT_EMPTY },
    { tail: { reject: "unknown path" }, shown: texts.OUTPUT_FAILED },
  ];
  for (const { tail, shown } of tails) {
    test(`the output box shows ${JSON.stringify(shown).slice(0, 30)}`, async () => {
      const session = await adminFailure({ server_output_tail: tail });
      const seen = await session.until((s) => s.output === shown, "the output");
      assert.equal(seen.outputBox, true);
      assert.equal(seen.outputOpen, false);
      assert.equal(seen.troubleshooting, false);
      assert.equal(seen.retry, texts.RETRY_MANUAL);
      assert.equal(await session.page.$$eval("#server-output-tail *", (nodes) => nodes.length), 0);
      await session.close();
    });
  }

  test("a long output is scrolled to its newest lines", async () => {
    const lines = Array.from({ length: 80 }, (_, n) => `line ${n}`).join("\n");
    const session = await adminFailure({ server_output_tail: { value: lines } });
    await session.until((s) => s.output === lines, "the output");
    await session.click("server-output summary");
    const scroll = await session.page.$eval("#server-output-tail", (pre) => ({
      top: pre.scrollTop,
      bottom: pre.scrollHeight - pre.clientHeight,
    }));
    assert.ok(scroll.bottom > 0, "the block scrolls");
    assert.ok(Math.abs(scroll.top - scroll.bottom) <= 1, JSON.stringify(scroll));
    await session.close();
  });

  test("never counts down", async () => {
    const session = await adminFailure();
    await session.advance(20000);
    await session.settle();
    const seen = await session.read();
    assert.deepEqual(seen.panels, ["fallback"]);
    assert.equal(seen.retry, texts.RETRY_MANUAL);
    assert.equal((await session.calls("connect")).length, 1);
    await session.close();
  });

  test("the output box stays open across retries and closes with the technician panel", async () => {
    const session = await adminFailure({ server_output_tail: { value: "old line\n" } });
    await session.click("server-output summary");
    assert.equal((await session.read()).outputOpen, true);
    await session.answer("server_output_tail", { value: "new line\n" });
    await session.click("retry-btn");
    await session.untilCalls("connect", 2);
    await session.advance(1000);
    const again = await session.until((s) => s.panels[0] === "fallback" && s.output === "new line\n", "the new output");
    assert.equal(again.outputOpen, true);
    await session.click("reconfigure-btn");
    assert.equal((await session.read()).outputOpen, false);
    await session.close();
  });

  test("an output read still in flight when the technician panel opens is not written", async () => {
    const session = await adminFailure({ server_output_tail: { hold: true } });
    await session.untilHeld("server_output_tail");
    await session.click("reconfigure-btn");
    await session.release("server_output_tail", { value: "late output\n" });
    await session.settle();
    const seen = await session.read();
    assert.equal(seen.output, "");
    assert.deepEqual(seen.panels, ["technician"]);
    await session.close();
  });

  // A supervisor that is backing off ends the watch at the first status answer, which the
  // attempt asks for at once, with the generic line.
  async function backoffBail() {
    const session = await openPage(world, { role: "admin", clock: true, answers: { server_status: { value: "backoff" } } });
    const seen = await onFallback(session);
    assert.equal(seen.reason, texts.UNREACHABLE);
    return session;
  }

  test("three backoff polls while the panel shows turn the generic line into the crash-loop line", async () => {
    const session = await backoffBail();
    for (const expected of [texts.UNREACHABLE, texts.UNREACHABLE, texts.CRASH_LOOP]) {
      await session.advance(1000);
      await session.settle();
      assert.equal((await session.read()).reason, expected);
    }
    // Still in the loop: a retry opens on the crash-loop line at once.
    await session.click("retry-btn");
    await session.untilCalls("connect", 2);
    await session.advance(1000);
    await session.until((s) => s.panels[0] === "fallback" && s.reason === texts.CRASH_LOOP, "the escalated fallback");
    await session.close();
  });

  // A server that fails a moment after each start: the supervisor brings it back a second
  // after each exit, so the polls alternate between its short runs and its backoffs.
  for (const { run, listened, reasons } of [
    {
      run: "never reaches the port",
      listened: false,
      reasons: [texts.UNREACHABLE, texts.UNREACHABLE, texts.UNREACHABLE, texts.UNREACHABLE, texts.UNREACHABLE, texts.CRASH_LOOP],
    },
    {
      run: 'reaches "listen" "ok"',
      listened: true,
      reasons: [texts.UNREACHABLE, texts.UNREACHABLE, texts.UNREACHABLE, texts.UNREACHABLE, texts.UNREACHABLE, texts.UNREACHABLE],
    },
  ]) {
    test(`backoffs between runs that each ${run} ${listened ? "never escalate" : "escalate after the third"}`, async () => {
      const session = await backoffBail();
      const runMilestones = [milestone("spawn", "ok"), milestone("db-open", "ok"), milestone("services", "ok")];
      if (listened) runMilestones.push(milestone("listen", "ok"));
      await session.answer("boot_milestones", { value: runMilestones });
      const statuses = ["running", "backoff", "running", "backoff", "running", "backoff"];
      for (const [index, status] of statuses.entries()) {
        await session.answer("server_status", { value: status });
        await session.advance(1000);
        await session.settle();
        assert.equal((await session.read()).reason, reasons[index], `after poll ${index + 1} (${status})`);
      }
      // Once escalated, a retry in the loop opens on the crash-loop line at once.
      await session.click("retry-btn");
      await session.untilCalls("connect", 2);
      await session.advance(1000);
      const expected = listened ? texts.UNREACHABLE : texts.CRASH_LOOP;
      await session.until((s) => s.panels[0] === "fallback" && s.reason === expected, `the fallback with "${expected}"`);
      await session.close();
    });
  }

  test("a run that reaches the port ends an escalated stretch", async () => {
    const session = await backoffBail();
    await session.advance(3000);
    await session.until((s) => s.reason === texts.CRASH_LOOP, "the crash-loop line");
    await session.answer("boot_milestones", { value: [milestone("spawn", "ok"), milestone("listen", "ok")] });
    await session.answer("server_status", { value: "running" });
    await session.advance(1000);
    await session.settle();
    await session.answer("server_status", { value: "backoff" });
    await session.click("retry-btn");
    await session.untilCalls("connect", 2);
    await session.advance(1000);
    const seen = await onFallback(session);
    assert.equal(seen.reason, texts.UNREACHABLE);
    await session.close();
  });

  test("a named failure is never replaced by the crash-loop line", async () => {
    const session = await adminFailure();
    await session.answer("server_status", { value: "backoff" });
    await session.advance(5000);
    await session.settle();
    assert.equal((await session.read()).reason, "Server failed while opening the database: locked");
    await session.close();
  });

  test("the technician panel forgets the stretch of failures", async () => {
    const session = await backoffBail();
    await session.advance(3000);
    await session.until((s) => s.reason === texts.CRASH_LOOP, "the crash-loop line");
    await session.click("reconfigure-btn");
    await session.click("back-btn");
    await session.untilCalls("connect", 2);
    await session.advance(1000);
    const seen = await onFallback(session);
    assert.equal(seen.reason, texts.UNREACHABLE);
    await session.close();
  });
});
