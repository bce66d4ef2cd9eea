// What the running shell leaves undone in the background: WebKit's memory-use polling, which
// would read the system's memory files every few seconds and each web process's smaps every
// half minute for as long as the shell runs.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { test } from "node:test";

import { closeAsUser, privateHome, shellPath, start, until, waitForExit, windowTitled } from "../harness.mjs";
import { webProcessesOf } from "./processes.mjs";

const threadNames = (pid) =>
  readdirSync(`/proc/${pid}/task`).map((tid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
    } catch {
      return ""; // the thread ended meanwhile
    }
  });


test("admin: WebKit's memory-pressure monitor is not running", async (t) => {
  const home = await privateHome();
  t.after(home.dispose);
  const shell = start(shellPath("admin"), [], home.env);
  t.after(shell.kill);
  const window = await windowTitled("QYN Admin");
  // The web process exists once the start page loads, long after WebKit set up its monitor.
  const [webProcess] = await until("the start page's web process",
    () => { const found = webProcessesOf(shell.child.pid); return found.length ? found : null; });

  assert.ok(!threadNames(shell.child.pid).includes("PressureMonitor"),
    `threads of the shell: ${threadNames(shell.child.pid).join(", ")}`);
  const environment = readFileSync(`/proc/${webProcess}/environ`, "utf8").split("\0");
  assert.ok(environment.includes("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1"),
    "the web process runs without a memory-pressure handler of its own");

  await closeAsUser(window);
  assert.equal((await waitForExit(shell, "qyn-admin to end with its window")).code, 0, shell.output());
});
