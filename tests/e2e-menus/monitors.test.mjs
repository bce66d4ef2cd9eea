// The TV window on a display with two monitors: it opens at the top-left corner of the second.
// Runs on one wide virtual screen that RandR splits into two monitors side by side.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { test } from "node:test";
import { promisify } from "node:util";

import { privateHome, screenshot, shellPath, start, until, windowTitled } from "../e2e/harness.mjs";
import { activateMenuItem, clickControl, menuItem, pageTitle, position, shellEnvironment } from "./support.mjs";

const admin = "QYN Admin";
const tv = "QYN TV";

const run = promisify(execFile);
const second = { x: 1280, y: 0 };

async function twoMonitors() {
  const { stdout } = await run("xrandr", ["--query"], { env: process.env });
  const [, width, height] = stdout.match(/current (\d+) x (\d+)/).map(Number);
  assert.ok(width >= 2 * second.x, `a screen wide enough for two monitors: ${width}`);
  const monitor = (name, x, output) =>
    run("xrandr", ["--setmonitor", name, `${second.x}/338x${height}/270+${x}+0`, output], { env: process.env });
  await monitor("qyn-first", 0, "screen");
  await monitor("qyn-second", second.x, "none");
}

test("the TV window opens at the top-left corner of the second monitor", async (t) => {
  await twoMonitors();
  const home = await privateHome();
  const shell = start(shellPath("admin"), [], shellEnvironment(home));
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  const main = await windowTitled(admin);
  await until("the sign-in page", async () => (await pageTitle(admin)) === "Sign in", { timeoutMs: 90_000 });
  // The menu item is enabled only inside the admin area; the page's link leads there.
  await clickControl(admin, "Continue to the admin area");
  await until('"Open TV window" enabled', async () => (await menuItem(admin, "Open TV window"))?.enabled, {
    timeoutMs: 10_000,
  });

  await activateMenuItem(admin, "Open TV window");
  const tvWindow = await windowTitled(tv);
  // The window manager's frame sits at the corner; the page starts just inside it.
  const corner = await until("the TV window placed", async () => {
    const at = await position(tvWindow);
    return at.x >= second.x ? at : null;
  });
  t.diagnostic(`TV window client area at ${JSON.stringify(corner)}, main at ${JSON.stringify(await position(main))}`);
  assert.ok(corner.x - second.x < 40 && corner.y - second.y < 60, JSON.stringify(corner));
  await screenshot("root", "two-monitors-tv-window");
});
