// The start page in the real shells: a boot step that fails stays on screen, crossed, above the
// fallback panel while the supervisor keeps bringing the server back; a server that stops a
// moment after every start is called a crash loop; "Change Server Address..." pressed on the
// start page opens the technician panel without reloading the page; and a page whose web
// process crashed comes back by itself.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { test } from "node:test";

import { privateHome, screenshot, shellPath, start, until, windowTitled } from "../harness.mjs";
import { a11y, clickMenuItem, holds, pageTitle, shellEnvironment, shopPortFree } from "../menus/support.mjs";
import { webProcessesOf } from "../shell/processes.mjs";

const admin = "QYN Admin";
const client = "QYN Client";

/** A shell of the role in a private home, with a configuration file when one is given. */
async function startShell(t, role, { env = {}, config } = {}) {
  const home = await privateHome();
  if (config) {
    await writeShellConfig(home, config);
  }
  const shell = start(shellPath(role), [], shellEnvironment(home, env));
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  return { home, shell };
}

async function writeShellConfig(home, config) {
  const folder = path.join(home.env.XDG_CONFIG_HOME, "app.qyn.admin");
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, "shell-config.json"), JSON.stringify(config, null, 2));
}

/** A port on 127.0.0.1 where nothing listens: bound, then released. */
function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

test("a failed boot step stays crossed above the fallback while the server keeps coming back", async (t) => {
  await shopPortFree();
  // The demo server reports the step as failed and exits at once, on every start.
  const { shell } = await startShell(t, "admin", {
    env: { QYN_DEMO_FAIL_STEP: "migrate", QYN_DEMO_FAIL_ERROR: "disk full" },
  });
  const main = await windowTitled(admin);

  // A row's name is its label followed by its state note, which only screen readers hear. The
  // accessibility tree follows the page a moment later, so every look waits for it.
  const find = (what, name) => until(what, () => a11y("find", admin, name), { everyMs: 500 });
  let retry;
  let failedRow;
  try {
    retry = await find("the fallback panel", "Retry now");
    failedRow = await find("the failed row", "Applying migrations , failed");
    await find("the passed steps ticked", "Opening database , done");
  } finally {
    await screenshot(main, "admin-failed-step");
  }
  assert.ok(failedRow.y < retry.y, `the failed row (${failedRow.y}) above the fallback's buttons (${retry.y})`);

  // The supervisor's retries fail the same way and report "backoff" again; the row stays.
  await holds("the failed row on screen", () => a11y("find", admin, "Applying migrations , failed"), {
    forMs: 4000,
    everyMs: 500,
  });
  assert.ok(shell.running());
});

test("a server that stops right after a boot step on every start is called a crash loop", async (t) => {
  await shopPortFree();
  // The demo server reports its steps up to "services" "ok" and exits with 1, on every start;
  // the supervisor brings it back a second later each time.
  const { shell } = await startShell(t, "admin", { env: { QYN_DEMO_EXIT: "1" } });
  const main = await windowTitled(admin);
  try {
    await until("the crash-loop line", () => a11y("text", admin, "The server keeps stopping. Call QYN for help."),
      { everyMs: 500 });
  } finally {
    await screenshot(main, "admin-crash-loop");
  }
  assert.ok(shell.running());
});

test('"Change Server Address..." on the start page opens the panel without reloading it', async (t) => {
  // A saved address where nothing answers: the client shows the fallback panel.
  const { home } = await startShell(t, "client", {
    config: { serverUrl: `http://127.0.0.1:${await closedPort()}`, serverLaunch: null },
  });
  const main = await windowTitled(client);
  await until("the fallback panel", () => a11y("find", client, "Retry now"), { everyMs: 500 });

  // The file changes under the running page. A reload would read it again and, with no address
  // saved, hide the Back row; the page that only sees its fragment change keeps the
  // configuration it started with, and with it the Back row.
  await writeShellConfig(home, { serverUrl: null, serverLaunch: null });
  await clickMenuItem(client, "Change Server Address...");
  await until("the technician panel", () => a11y("find", client, "Test connection"), { everyMs: 500 });
  await holds("the Back row of the page's own configuration", () => a11y("find", client, "Back"));
  await screenshot(main, "client-technician-panel-from-start-page");
});

// WebKit's web process can crash under the shell (it did here, under load, in the middle of the
// hand-over); the view then keeps the page's last picture with nothing running behind it.
const crashCases = [
  // The server never listens, so the start page stays and keeps probing.
  { name: "the start page", env: { QYN_DEMO_HANG: "1" }, title: "QYN Shell" },
  { name: "the shop server's sign-in page", env: {}, title: "Sign in" },
];

for (const { name, env, title } of crashCases) {
  test(`${name} comes back after its web process crashed`, async (t) => {
    await shopPortFree();
    const { shell } = await startShell(t, "admin", { env });
    await windowTitled(admin);
    await until(name, async () => (await pageTitle(admin)) === title, { timeoutMs: 90_000 });

    const crashed = webProcessesOf(shell.child.pid);
    assert.ok(crashed.length > 0, "the page's web process");
    for (const pid of crashed) process.kill(pid, "SIGKILL");

    await until("a new web process", () => webProcessesOf(shell.child.pid).some((pid) => !crashed.includes(pid)));
    await until(`${name} again`, async () => (await pageTitle(admin)) === title, { timeoutMs: 60_000 });
    assert.ok(shell.running());
  });
}
