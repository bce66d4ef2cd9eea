// Saving a download with the real admin shell: the demo shop server's "Download orders (CSV)"
// link, the native save dialog answered as a user does, and the file arriving where chosen.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, readdir, mkdir } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import {
  privateHome, requested, screenshot, shellPath, start, until, windowTitled, windowsTitled,
} from "../harness.mjs";

const run = promisify(execFile);
const xdotool = (...args) => run("xdotool", args, { env: process.env });

// A click on an empty part of the page gives it the keyboard; then links are followed as a
// keyboard user does. Keys go through XTEST: GTK ignores synthetic key events.
async function followLink(windowId, tabs) {
  await xdotool("windowactivate", "--sync", windowId);
  await xdotool("mousemove", "--window", windowId, "900", "700");
  await xdotool("click", "1");
  for (let i = 0; i < tabs; i++) await xdotool("key", "Tab");
  await xdotool("key", "Return");
}

test("a download from the shop server is saved where the user chose", async (t) => {
  const home = await privateHome();
  const requestLog = path.join(home.root, "requests.log");
  const shell = start(shellPath("admin"), [], { ...home.env, QYN_DEMO_REQUEST_LOG: requestLog });
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  const main = await windowTitled("QYN Admin");

  await until("the server's sign-in page", () => requested(requestLog, "/admin/login"), {
    timeoutMs: 90_000,
  }).catch((error) => {
    // The shop server's port is the machine's: another shell's server may hold it.
    t.diagnostic(shell.output().slice(-3000));
    throw error;
  });
  await until("the admin page", async () => {
    if (!(await requested(requestLog, "/admin"))) await followLink(main, 1);
    return requested(requestLog, "/admin");
  }, { timeoutMs: 30_000, everyMs: 2000 });
  await until("the orders download", async () => {
    if (!(await requested(requestLog, "/admin/export/orders.csv"))) await followLink(main, 3);
    return requested(requestLog, "/admin/export/orders.csv");
  }, { timeoutMs: 30_000, everyMs: 2000 });

  // The toolkit's own save dialog: no title of its own (the window system shows the
  // application's name), and it stands over no window.
  const dialog = await until("the save dialog", async () => {
    const others = (await windowsTitled("QYN Admin")).filter((id) => id !== main);
    return others.length === 1 ? others[0] : null;
  }, { timeoutMs: 30_000 });
  const transientFor = await until("the save dialog mapped", async () => {
    const { stdout } = await run("xprop", ["-id", dialog, "WM_TRANSIENT_FOR", "WM_STATE"]);
    return stdout.includes("WM_STATE(WM_STATE)") ? stdout.split("\n")[0] : null;
  });
  assert.match(transientFor, /WM_TRANSIENT_FOR:\s+not found/);
  await screenshot(dialog, "save-download-dialog");
  const chosenFolder = path.join(home.root, "chosen");
  await mkdir(chosenFolder);
  const chosen = path.join(chosenFolder, "orders-saved.csv");
  await xdotool("windowactivate", "--sync", dialog);
  await xdotool("key", "ctrl+a");
  await xdotool("type", "--delay", "20", chosen);
  await xdotool("key", "Return");

  const saved = await until("the saved file", async () => {
    try {
      return await readFile(chosen, "utf8");
    } catch {
      return null;
    }
  }, { timeoutMs: 30_000 });
  const served = await (await fetch("http://127.0.0.1:4200/admin/export/orders.csv")).text();
  assert.equal(saved, served);
  assert.deepEqual(await readdir(chosenFolder), ["orders-saved.csv"]);
  const staging = path.join(home.env.XDG_DATA_HOME, "app.qyn.admin", "downloads-tmp");
  await until("an empty staging folder", async () => (await readdir(staging)).length === 0);
});
