// Where pages draw through the GPU, the admin shell's two windows on the shop server's pages
// share one web process, and when that process is killed both windows load their pages again
// by themselves. Where they draw in software, the TV window has a process of its own: there,
// WebKitGTK's shared process crashes as the TV window closes, taking the admin page with it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { closeAsUser, screenshot, until, windowTitled, windowsTitled } from "../harness.mjs";
import { clickControl, holds, pageTitle } from "../menus/support.mjs";
import { webProcessesOf } from "../shell/processes.mjs";
import { adminOnSignInPage, requestLog, requestsFor } from "./support.mjs";

const admin = "QYN Admin";
const tv = "QYN TV";

test("drawn in software, the TV window has a web process of its own", async (t) => {
  const { shell } = await adminOnSignInPage(t, () => ({ QYN_DEMO_OPEN_TV: "1", QYN_DRAWING: "software" }));
  const beforeTv = webProcessesOf(shell.child.pid);
  await clickControl(admin, "Continue to the admin area");
  await windowTitled(tv);
  await until("the TV page", async () => (await pageTitle(tv)) === "TV");
  await until("a web process for the TV window", () =>
    webProcessesOf(shell.child.pid).some((pid) => !beforeTv.includes(pid)),
  );
});

test("drawn through the GPU, the TV window adds no web process, and a crash of the shared one reloads both windows", async (t) => {
  const { shell, log, main } = await adminOnSignInPage(t, () => ({ QYN_DEMO_OPEN_TV: "1", QYN_DRAWING: "gpu" }));
  const beforeTv = webProcessesOf(shell.child.pid);
  assert.ok(beforeTv.length > 0);

  // The admin page asks for the TV window from a timer as it loads.
  await clickControl(admin, "Continue to the admin area");
  const tvWindow = await windowTitled(tv);
  await until("the TV page", async () => (await pageTitle(tv)) === "TV");
  await until("the admin page", async () => (await pageTitle(admin)) === "Admin");
  const withTv = webProcessesOf(shell.child.pid);
  assert.deepEqual(
    withTv.filter((pid) => !beforeTv.includes(pid)),
    [],
    `web processes before the TV window ${beforeTv}, with it ${withTv}`,
  );

  // The process is killed as the kernel kills it short of memory: both pages come back.
  const adminLoads = requestsFor(log, "/admin").length;
  const tvLoads = requestsFor(log, "/tv").length;
  for (const pid of withTv) process.kill(pid, "SIGKILL");
  try {
    await until("the admin page loaded again", () => requestsFor(log, "/admin").length > adminLoads, {
      timeoutMs: 60_000,
    });
    await until("the TV page loaded again", () => requestsFor(log, "/tv").length > tvLoads, {
      timeoutMs: 60_000,
    });
    await until("the admin page shown again", async () => (await pageTitle(admin)) === "Admin");
    await until("the TV page shown again", async () => (await pageTitle(tv)) === "TV");
  } catch (error) {
    t.diagnostic(`screenshots: ${await screenshot(main, "main-after-crash")} ${await screenshot(tvWindow, "tv-after-crash")}`);
    t.diagnostic(`requests: ${JSON.stringify(requestLog(log).slice(-12))}`);
    t.diagnostic(shell.output());
    throw error;
  }
  assert.ok(shell.running(), shell.output());
  // Loaded again, the two pages still share their process.
  const reloaded = webProcessesOf(shell.child.pid);
  assert.ok(reloaded.length <= withTv.length, `web processes with the TV window ${withTv}, after the reload ${reloaded}`);
});

for (const drawing of ["software", "gpu"]) {
  test(`drawn in ${drawing}, closing the TV window leaves the admin page and its process alone`, async (t) => {
    const { shell, log } = await adminOnSignInPage(t, () => ({ QYN_DRAWING: drawing }));
    await clickControl(admin, "Continue to the admin area");
    await clickControl(admin, "Open TV display"); // full screen, over the admin window
    const tvWindow = await windowTitled(tv);
    await until("the TV page", async () => (await pageTitle(tv)) === "TV");
    await until("the admin page", async () => (await pageTitle(admin)) === "Admin");
    const withTv = webProcessesOf(shell.child.pid);
    const adminLoads = requestsFor(log, "/admin").length;

    await closeAsUser(tvWindow);
    await until("the TV window gone", async () => (await windowsTitled(tv)).length === 0);
    await holds("the admin page not loaded again", () => requestsFor(log, "/admin").length === adminLoads);
    const after = webProcessesOf(shell.child.pid);
    assert.ok(
      after.length > 0 && after.every((pid) => withTv.includes(pid)),
      `web processes with the TV window ${withTv}, after it closed ${after}`,
    );
    assert.doesNotMatch(shell.output(), /web process of window "main" ended/);
    assert.equal(await pageTitle(admin), "Admin");
  });
}
