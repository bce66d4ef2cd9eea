// The admin boot checklist: rows painted from the milestone list, and every way a boot watch
// ends. The page clock is paused, so each status tick happens when the test says so; the
// admin's fixed server address is routed to this file's health server.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { ADMIN_URL, health, milestone, openPage, startWorld, texts } from "./harness.js";

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.close());
beforeEach(() => {
  // A server that is not up yet.
  world.health.answer(health.unavailableText);
});

async function adminBoot(answers = {}) {
  const session = await openPage(world, { role: "admin", clock: true, answers });
  await session.untilCalls("connect", 1);
  await session.settle();
  return session;
}

function setMilestones(session, list) {
  return session.answer("boot_milestones", { value: list });
}

function rowStates(seen) {
  return Object.fromEntries(seen.rows.map((row) => [row.step, row.state]));
}

const upToListen = [
  milestone("spawn", "start"),
  milestone("spawn", "ok"),
  milestone("db-open", "start"),
  milestone("db-open", "ok"),
  milestone("migrate", "start"),
  milestone("migrate", "ok", { detail: "12 applied" }),
  milestone("services", "start"),
  milestone("services", "ok"),
  milestone("listen", "start"),
  milestone("listen", "ok"),
];

describe("checklist rendering", { timeout: 120000 }, () => {
  test("rows follow the milestone list tick by tick", async () => {
    const session = await adminBoot();
    const first = await session.read();
    assert.equal(first.checklist, true);
    assert.equal(first.connectingLine, false);
    assert.ok(first.rows.every((row) => row.state === "pending" && row.note === ""));

    const frames = [
      {
        list: [milestone("spawn", "start"), milestone("spawn", "ok"), milestone("db-open", "start")],
        states: { spawn: "done", "db-open": "active", migrate: "pending", reach: "pending", ready: "pending" },
      },
      {
        // A "start" after its "ok" leaves the row done; an unknown state is ignored.
        list: [
          ...upToListen.slice(0, 6),
          milestone("migrate", "start"),
          milestone("services", "start"),
          milestone("services", "ok"),
          milestone("listen", "start"),
          milestone("listen", "warming"),
        ],
        states: { "db-open": "done", migrate: "done", services: "done", listen: "active", reach: "pending" },
      },
      {
        list: upToListen,
        states: { listen: "done", reach: "active", ready: "pending" },
      },
    ];
    for (const { list, states } of frames) {
      await setMilestones(session, list);
      await session.tickAndProbe();
      const seen = await session.read();
      const picked = Object.fromEntries(Object.keys(states).map((step) => [step, rowStates(seen)[step]]));
      assert.deepEqual(picked, states);
    }

    const seen = await session.read();
    const notes = Object.fromEntries(seen.rows.map((row) => [row.step, row.note]));
    assert.deepEqual(notes, {
      spawn: ", done",
      "db-open": ", done",
      migrate: ", done",
      services: ", done",
      listen: ", done",
      reach: ", in progress",
      ready: "",
    });
    assert.equal(seen.rows.find((row) => row.step === "migrate").detail, "\u2014 12 applied");
    assert.deepEqual(seen.panels, ["connecting"]);
    assert.equal(seen.serverStatus, "server: running");
    await session.close();
  });
});

describe("boot watch exits", { timeout: 180000 }, () => {
  const handovers = [
    { name: "healthy after the listener came up", list: upToListen, answer: "healthy" },
    { name: "healthy before the listener was reported", list: [milestone("spawn", "ok")], answer: "healthy" },
    { name: "a recovery-mode server that reports no milestones", list: [], answer: "recovery" },
  ];
  for (const { name, list, answer } of handovers) {
    test(`handover: ${name}`, async () => {
      const session = await adminBoot({ boot_milestones: { value: list } });
      world.health.answer(health[answer]);
      await session.advance(1000);
      assert.equal(await session.untilHandover(), `${ADMIN_URL}/admin/login`);
      await session.close();
    });
  }

  const failures = [
    {
      name: "a failed migration",
      list: [...upToListen.slice(0, 5), milestone("migrate", "fail", { error: "disk full" })],
      reason: "Server failed while applying migrations: disk full",
      states: { spawn: "done", "db-open": "done", migrate: "fail", services: "pending", reach: "pending" },
    },
    {
      name: "a failure outside the four steps",
      list: [milestone("spawn", "ok"), milestone("startup", "fail", { error: "port 4200 in use" })],
      reason: "Server failed while starting up: port 4200 in use",
      states: { spawn: "done", "db-open": "pending", reach: "pending" },
    },
    {
      name: "a failed step without a phrase or an error",
      list: [...upToListen, milestone("cache-warm", "fail", { error: "" })],
      reason: "Server failed while cache-warm",
      // Nothing pulses under a failed attempt.
      states: { listen: "done", reach: "pending", ready: "pending" },
    },
  ];
  for (const { name, list, reason, states } of failures) {
    test(`milestone failure: ${name}`, async () => {
      const session = await adminBoot({ boot_milestones: { value: list } });
      await session.advance(1000);
      const seen = await session.until((s) => s.panels?.[0] === "fallback", "the fallback");
      assert.equal(seen.reason, reason);
      assert.equal(seen.checklist, true, "the list stays above the fallback");
      const picked = Object.fromEntries(Object.keys(states).map((step) => [step, rowStates(seen)[step]]));
      assert.deepEqual(picked, states);
      assert.equal(seen.target, "Server address: 127.0.0.1:4200");
      assert.equal(seen.retry, texts.RETRY_MANUAL);
      assert.equal(seen.troubleshooting, false);
      assert.equal(seen.outputBox, true);
      await session.close();
    });
  }

  test("foreign port: waits before the listener is up, fails at once after", async () => {
    world.health.answer(health.foreignJson);
    const session = await adminBoot({ boot_milestones: { value: upToListen.slice(0, 8) } });
    for (let tick = 0; tick < 8; tick += 1) await session.tickAndProbe();
    assert.deepEqual((await session.read()).panels, ["connecting"]);
    await setMilestones(session, upToListen);
    await session.tickAndProbe();
    const seen = await session.until((s) => s.panels[0] === "fallback", "the fallback");
    assert.equal(seen.reason, texts.FOREIGN_PORT);
    assert.equal(seen.checklist, true);
    assert.equal(rowStates(seen).listen, "done");
    assert.equal(rowStates(seen).reach, "fail");
    await session.close();
  });

  test("unreachable: four down probes and then a healthy one hand over", async () => {
    const session = await adminBoot({ boot_milestones: { value: upToListen } });
    for (let tick = 0; tick < 4; tick += 1) await session.tickAndProbe();
    assert.deepEqual((await session.read()).panels, ["connecting"]);
    world.health.answer(health.healthy);
    await session.advance(1000);
    assert.equal(await session.untilHandover(), `${ADMIN_URL}/admin/login`);
    await session.close();
  });

  test("unreachable: five down probes after the listener fail the boot", async () => {
    const session = await adminBoot({ boot_milestones: { value: upToListen } });
    for (let tick = 0; tick < 4; tick += 1) await session.tickAndProbe();
    await session.tickAndProbe();
    const seen = await session.until((s) => s.panels[0] === "fallback", "the fallback");
    assert.equal(seen.reason, texts.UNREACHABLE_STARTED);
    assert.equal(rowStates(seen).reach, "fail");
    await session.close();
  });

  test("unreachable: a new attempt's list without the listener resets the strikes", async () => {
    const session = await adminBoot({ boot_milestones: { value: upToListen } });
    for (let tick = 0; tick < 4; tick += 1) await session.tickAndProbe();
    await setMilestones(session, [milestone("spawn", "ok")]);
    await session.tickAndProbe();
    await setMilestones(session, upToListen);
    for (let tick = 0; tick < 4; tick += 1) await session.tickAndProbe();
    assert.deepEqual((await session.read()).panels, ["connecting"]);
    await session.tickAndProbe();
    await session.until((s) => s.reason === texts.UNREACHABLE_STARTED && s.panels[0] === "fallback", "the fifth strike");
    await session.close();
  });

  test("stall: sixty seconds without a new milestone fall back without a reason", async () => {
    const session = await adminBoot({ boot_milestones: { value: [] } });
    await session.advance(59000);
    await session.settle();
    assert.deepEqual((await session.read()).panels, ["connecting"]);
    await session.advance(1000);
    const seen = await session.until((s) => s.panels[0] === "fallback", "the fallback");
    assert.equal(seen.reason, texts.UNREACHABLE);
    assert.equal(seen.checklist, false);
    await session.close();
  });

  test("stall: a new milestone every fifty seconds moves the stall timer", async () => {
    const list = [milestone("spawn", "ok"), milestone("db-open", "ok"), milestone("migrate", "start")];
    const session = await adminBoot({ boot_milestones: { value: list.slice(0, 1) } });
    for (let count = 2; count <= 3; count += 1) {
      await session.advance(50000);
      await setMilestones(session, list.slice(0, count));
      await session.tickAndProbe();
      assert.deepEqual((await session.read()).panels, ["connecting"], `after ${count} milestones`);
    }
    await session.advance(50000);
    await session.settle();
    assert.deepEqual((await session.read()).panels, ["connecting"]);
    await session.advance(10000);
    await session.until((s) => s.panels[0] === "fallback", "the stall");
    await session.close();
  });

  const bails = [
    {
      name: "stopped without a failed step",
      status: "stopped",
      milestones: { value: [milestone("spawn", "ok")] },
    },
    {
      name: "backoff with an unreadable list",
      status: "backoff",
      milestones: { reject: "busy" },
    },
  ];
  for (const { name, status, milestones } of bails) {
    test(`supervisor bail: ${name} keeps the generic line and hides the list`, async () => {
      // Both reads are held, so the watch's own read cannot answer first.
      const session = await adminBoot({ boot_milestones: { hold: true } });
      await session.answer("server_status", { value: status });
      await session.advance(1000);
      await session.untilHeld("boot_milestones", 2);
      await session.release("boot_milestones", milestones);
      await session.release("boot_milestones", milestones);
      const seen = await session.until((s) => s.panels[0] === "fallback", "the fallback");
      assert.equal(seen.reason, texts.UNREACHABLE);
      assert.equal(seen.checklist, false, "a child that named no step leaves no row");
      await session.close();
    });
  }

  test("superseded: a Retry makes the old watch's late probe harmless", async () => {
    world.health.answer(health.hold);
    const failed = [milestone("spawn", "ok"), milestone("db-open", "fail", { error: "locked" })];
    const session = await adminBoot({ boot_milestones: { value: failed } });
    await session.advance(1000);
    await session.until((s) => s.panels[0] === "fallback", "the fallback");
    await setMilestones(session, []);
    await session.click("retry-btn");
    await session.untilCalls("connect", 2);
    const retried = await session.until((s) => s.panels[0] === "connecting", "the new attempt");
    assert.equal(retried.checklist, true);
    assert.ok(retried.rows.every((row) => row.state === "pending"), "the new attempt starts pending");
    // The old watch's probe now says healthy: it must not hand over for the new attempt.
    world.health.releaseHeld(health.healthy);
    await session.until((s) => s.healthFetches >= 1, "the old probe's answer");
    await session.settle();
    assert.equal((await session.read()).shell, true);
    world.health.answer(health.healthy);
    await session.advance(1000);
    assert.equal(await session.untilHandover(), `${ADMIN_URL}/admin/login`);
    await session.close();
  });

  test("superseded: the technician panel stops the tick and hides the list", async () => {
    const failed = [milestone("spawn", "fail", { error: "ENOENT node" })];
    const session = await adminBoot({ boot_milestones: { value: failed } });
    await session.advance(1000);
    await session.until((s) => s.panels[0] === "fallback", "the fallback");
    await session.click("reconfigure-btn");
    const seen = await session.until((s) => s.panels[0] === "technician", "the technician panel");
    assert.equal(seen.checklist, false);
    // The admin machine always has its own server to go back to.
    assert.equal(seen.backRow, true);
    const polls = (await session.calls("server_status")).length;
    await session.advance(5000);
    await session.settle();
    assert.equal((await session.calls("server_status")).length, polls);
    await session.click("back-btn");
    await session.untilCalls("connect", 2);
    assert.equal((await session.read()).checklist, true);
    await session.close();
  });

  test("a rejected status poll empties the status line", async () => {
    const session = await adminBoot();
    await session.until((s) => s.serverStatus === "server: running", "the status line");
    await session.answer("server_status", { reject: "busy" });
    await session.advance(1000);
    await session.until((s) => s.serverStatus === "", "the status line emptied");
    await session.close();
  });
});

// A server that prints a failed step and exits at once: the supervisor reports "backoff" in
// the same tick as the list that names the failure, and its exit watcher may even run ahead
// of the line that reports it. Whichever answer comes first, the failure is what shows.
describe("a failed step and the supervisor's backoff together", { timeout: 120000 }, () => {
  const beforeFailure = upToListen.slice(0, 5);
  const failed = [...beforeFailure, milestone("migrate", "fail", { error: "disk full" })];
  async function failureFirst(session) {
    await session.answer("server_status", { hold: true });
    await setMilestones(session, failed);
    await session.advance(1000);
    await session.until((s) => s.panels[0] === "fallback", "the fallback");
    await session.release("server_status", { value: "backoff" });
  }
  // The tick's own read and the one the backoff report starts answer with these lists.
  async function backoffFirst(session, [tickRead, nextRead]) {
    await session.answer("boot_milestones", { hold: true });
    await session.answer("server_status", { value: "backoff" });
    await session.advance(1000);
    await session.untilHeld("boot_milestones", 2);
    await session.release("boot_milestones", { value: tickRead });
    await session.release("boot_milestones", { value: nextRead });
  }
  const orders = [
    { name: "the failed step answers first", run: failureFirst },
    {
      name: "backoff answers first, the same tick's list names the failure",
      run: (session) => backoffFirst(session, [failed, failed]),
    },
    {
      // The supervisor retries after a second; on a busy machine the next read already shows
      // the new child's list.
      name: "backoff answers first, the same tick's list names the failure, the next one is a retry's",
      run: (session) => backoffFirst(session, [failed, [milestone("spawn", "ok")]]),
    },
    {
      name: "backoff answers first, only the next list names the failure",
      run: (session) => backoffFirst(session, [beforeFailure, failed]),
    },
  ];
  for (const { name, run } of orders) {
    test(name, async () => {
      const session = await adminBoot();
      await run(session);
      await session.settle();
      // Further backoff reports count toward the crash loop but never replace the named step.
      await session.answer("server_status", { value: "backoff" });
      await session.answer("boot_milestones", { default: true });
      for (let tick = 0; tick < 3; tick += 1) await session.advance(1000);
      await session.settle();
      const seen = await session.until((s) => s.panels[0] === "fallback", "the fallback");
      assert.equal(seen.reason, "Server failed while applying migrations: disk full");
      assert.equal(seen.checklist, true, "the crossed row stays above the fallback");
      assert.deepEqual(
        seen.rows.map((row) => [row.step, row.state, row.note]),
        [
          ["spawn", "done", ", done"],
          ["db-open", "done", ", done"],
          ["migrate", "fail", ", failed"],
          ["services", "pending", ""],
          ["listen", "pending", ""],
          ["reach", "pending", ""],
          ["ready", "pending", ""],
        ],
      );
      await session.close();
    });
  }
});
