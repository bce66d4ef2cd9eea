// The client shell's "Change Server Address..." with the real executable and the demo shop
// server: it brings back the technician panel over the server's pages and over its own page.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";

import { outDir, privateHome, screenshot, shellPath, start, until, windowTitled } from "../harness.mjs";
import { a11y, clickMenuItem, menuState, pageTitle, shellEnvironment } from "./support.mjs";

const client = "QYN Client";

/** The demo shop server on a port of its own, so that it never meets an admin shell's. */
async function demoServer(t, home) {
  const port = 20000 + (process.pid % 20000);
  const server = spawn(path.join(outDir, "node"), [path.join(outDir, "server/dist/src/main.js")], {
    env: { PATH: process.env.PATH, PORT: String(port), DB_PATH: path.join(home.root, "shop.db"), QYN_DEMO_STEP_DELAY_MS: "0" },
    stdio: "ignore",
  });
  t.after(() => server.kill("SIGKILL"));
  const origin = `http://127.0.0.1:${port}`;
  await until("the demo server", async () => (await fetch(`${origin}/api/health`)).ok);
  return origin;
}

test("Change Server Address... brings back the technician panel", async (t) => {
  const home = await privateHome();
  t.after(() => home.dispose());
  const origin = await demoServer(t, home);
  const configFolder = path.join(home.env.XDG_CONFIG_HOME, "app.qyn.admin");
  await mkdir(configFolder, { recursive: true });
  await writeFile(
    path.join(configFolder, "shell-config.json"),
    JSON.stringify({ serverUrl: origin, serverLaunch: null }, null, 2),
  );

  const shell = start(shellPath("client"), [], shellEnvironment(home));
  t.after(() => shell.kill());
  const main = await windowTitled(client);
  assert.deepEqual(await until("the client menu", () => menuState(client)), [
    ["Change Server Address...", true, false],
    ["Check for Updates...", true, false],
  ]);

  await until("the server's page", async () => (await pageTitle(client)) === "Sign in", { timeoutMs: 90_000 });
  await screenshot(main, "client-server-page");

  await clickMenuItem(client, "Change Server Address...");
  await until("the technician panel over the server's page", () => a11y("find", client, "Test connection"));
  await new Promise((resolve) => setTimeout(resolve, 1000)); // let the panel paint for the picture
  await screenshot(main, "client-technician-panel");

  // Pressed again on the bootstrap page itself: the panel stays, the page is not reloaded.
  await clickMenuItem(client, "Change Server Address...");
  await until("the technician panel", () => a11y("find", client, "Test connection"));
});
