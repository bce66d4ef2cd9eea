// Takes screenshots of the start page's screens in Chromium, for a person to look at against
// the styling rules. Not a test: run it by hand.
//
//   node tests/page/screenshots.js [output folder, default build/page-screenshots]

import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { health, milestone, openPage, startWorld } from "./harness.js";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outputDir = path.resolve(process.argv[2] ?? path.join(repo, "build/page-screenshots"));

const serverOutput = [
  "--- 2026-01-05 09:00:00 UTC starting server (attempt 1) ---",
  '{"qyn":"boot","step":"db-open","state":"ok"}',
  '{"qyn":"boot","step":"migrate","state":"start"}',
  "Error: SQLITE_FULL: database or disk is full",
  "    at Migrator.apply (/opt/qyn/server/dist/src/db/migrate.js:88:13)",
  '{"qyn":"boot","step":"migrate","state":"fail","error":"database or disk is full"}',
  "--- 2026-01-05 09:00:02 UTC server exited with code 1, restarting in 1s ---",
  "",
].join("\n");

const midBoot = [
  milestone("spawn", "start"),
  milestone("spawn", "ok"),
  milestone("db-open", "start"),
  milestone("db-open", "ok"),
  milestone("migrate", "start"),
  milestone("migrate", "ok", { detail: "12 applied" }),
  milestone("services", "start"),
];

async function shoot(session, name) {
  await session.page.screenshot({ path: path.join(outputDir, `${name}.png`), fullPage: true });
  console.log(path.join(outputDir, `${name}.png`));
}

async function main() {
  await mkdir(outputDir, { recursive: true });
  const world = await startWorld();
  try {
    world.health.answer(health.unavailableText);

    const firstRun = await openPage(world, { role: "client" });
    await firstRun.until((s) => s.panels?.[0] === "technician", "the technician panel");
    await shoot(firstRun, "1-technician-first-run");
    await firstRun.type("192.168.1.50:4200");
    await firstRun.click("test-connection-btn");
    await firstRun.until((s) => s.testResult !== "", "a result");
    await firstRun.page.focus("#server-url-input");
    await shoot(firstRun, "2-technician-malformed");
    await firstRun.close();

    world.health.answer(health.hold);
    const reconfigure = await openPage(world, {
      role: "tv",
      stored: { serverUrl: world.health.origin },
      hash: "#technician",
    });
    await reconfigure.until((s) => s.panels?.[0] === "technician", "the technician panel");
    await reconfigure.click("test-connection-btn");
    await reconfigure.until((s) => s.testResult === "Testing...", "Testing...");
    await shoot(reconfigure, "3-technician-testing");
    await reconfigure.close();
    world.health.releaseHeld(health.unavailableText);
    world.health.answer(health.unavailableText);

    const booting = await openPage(world, { role: "admin", clock: true, answers: { boot_milestones: { value: midBoot } } });
    await booting.untilCalls("connect", 1);
    await booting.tickAndProbe();
    await shoot(booting, "4-admin-checklist-mid-boot");
    await booting.answer("boot_milestones", {
      value: [...midBoot, milestone("services", "ok"), milestone("listen", "start"), milestone("listen", "ok")],
    });
    await booting.tickAndProbe();
    await shoot(booting, "5-admin-checklist-checking-server");
    await booting.close();

    const failed = await openPage(world, {
      role: "admin",
      clock: true,
      answers: {
        boot_milestones: {
          value: [...midBoot.slice(0, 5), milestone("migrate", "fail", { error: "database or disk is full" })],
        },
        server_output_tail: { value: serverOutput },
      },
    });
    await failed.untilCalls("connect", 1);
    await failed.advance(1000);
    await failed.until((s) => s.panels?.[0] === "fallback" && s.output !== "", "the admin fallback");
    await failed.click("server-output summary");
    await failed.click("diagnostics-btn");
    await failed.until((s) => s.diagnostics.startsWith("Diagnostics saved"), "the diagnostics line");
    await shoot(failed, "6-admin-fallback-with-output");
    await failed.close();

    const client = await openPage(world, { role: "client", clock: true, stored: { serverUrl: "http://127.0.0.1:9" } });
    await client.until((s) => s.panels?.[0] === "fallback", "the client fallback");
    await client.advance(2000);
    await shoot(client, "7-client-fallback-countdown");
    await client.close();

    const narrow = await openPage(world, {
      role: "client",
      clock: true,
      viewport: { width: 360, height: 720 },
      stored: { serverUrl: `http://shop-${"backoffice".repeat(6)}.example:4200` },
    });
    await narrow.until((s) => s.panels?.[0] === "fallback", "the narrow fallback");
    await shoot(narrow, "8-narrow-client-fallback");
    await narrow.goToFragment("technician");
    await narrow.until((s) => s.panels?.[0] === "technician", "the narrow technician panel");
    await shoot(narrow, "9-narrow-technician");
    await narrow.close();

    const narrowBoot = await openPage(world, {
      role: "admin",
      clock: true,
      viewport: { width: 360, height: 720 },
      answers: {
        boot_milestones: {
          value: [...midBoot.slice(0, 5), milestone("migrate", "ok", { detail: "applied 20260105120000_add_loyalty_points_to_orders" })],
        },
      },
    });
    await narrowBoot.untilCalls("connect", 1);
    await narrowBoot.tickAndProbe();
    await shoot(narrowBoot, "10-narrow-admin-checklist");
    await narrowBoot.close();
  } finally {
    await world.close();
  }
}

await main();
