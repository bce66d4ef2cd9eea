// The admin shell's end with the real executable and the demo shop server: the server's whole
// tree, a helper it daemonised included, is gone before the shell ends; and the shell ends only
// with its last window, so that closing the main window leaves a TV window and the server up.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { closeAsUser, privateHome, shellPath, start, until, waitForExit, windowTitled, windowsTitled }
  from "../harness.mjs";
import {
  clickControl, clickMenuItem, holds, menuItem, shellEnvironment, shopPortFree, signInPage,
} from "../menus/support.mjs";
import { descendsFrom, isAlive, parentOf, stillRunningWhenEnded } from "./processes.mjs";

const run = promisify(execFile);
const admin = "QYN Admin";

/** The real admin shell; extraEnv(home) adds to its environment. */
async function startAdmin(t, extraEnv = () => ({})) {
  await shopPortFree();
  const home = await privateHome();
  const shell = start(shellPath("admin"), [], shellEnvironment(home, extraEnv(home)));
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  const main = await windowTitled(admin);
  return { home, shell, main };
}

const healthy = async () => {
  try {
    return (await fetch("http://127.0.0.1:4200/api/health")).ok;
  } catch {
    return false;
  }
};

/** The shop server once it answers: the shell's child that runs main.js. */
async function serverPid(shell) {
  await until("the shop server", healthy, { timeoutMs: 90_000 }).catch((error) => {
    throw new Error(`${error.message}; the shell said:\n${shell.output().slice(-3000)}`);
  });
  // The server runs below the keeper that holds its tree, not right below the shell; the
  // keepers' own command lines name the server too.
  const { stdout } = await run("pgrep", ["-f", "^[^ ]*/node .*server/dist/src/main.js"]);
  const servers = stdout.trim().split("\n").map(Number).filter((pid) => descendsFrom(pid, shell.child.pid));
  assert.equal(servers.length, 1, `one shop server below the shell: ${servers}`);
  return servers[0];
}

test(
  "closing the last window ends the server's whole tree, a daemonised helper included, before the shell ends",
  async (t) => {
    const pidFile = (home) => path.join(home.root, "helper.pid");
    const { home, shell, main } = await startAdmin(t, (home) => ({
      QYN_DEMO_GRANDCHILD: "daemon",
      QYN_DEMO_GRANDCHILD_PID_FILE: pidFile(home),
    }));
    const server = await serverPid(shell);
    const helper = await until("the daemonised helper", async () => Number(await readFile(pidFile(home), "utf8")));
    t.after(() => {
      if (isAlive(helper)) process.kill(helper, "SIGKILL");
    });
    assert.ok(isAlive(server) && isAlive(helper));
    t.diagnostic(`shell ${shell.child.pid}, server ${server}, helper ${helper} with parent ${parentOf(helper)}`);

    await closeAsUser(main);
    const outlived = stillRunningWhenEnded(shell.child.pid, [server, helper]);
    assert.deepEqual(outlived.map((pid) => (pid === server ? "the server" : "the daemonised helper")), []);
    assert.equal((await waitForExit(shell, "the shell's exit status")).code, 0);
  },
);

test("with the TV window open, closing the main window leaves the shell and the server up until the TV window closes", async (t) => {
  const { shell, main } = await startAdmin(t);
  const server = await serverPid(shell);
  await signInPage(admin, main);
  await clickControl(admin, "Continue to the admin area");
  await until('"Open TV window" enabled', async () => (await menuItem(admin, "Open TV window"))?.enabled);
  await clickMenuItem(admin, "Open TV window");
  const tv = await windowTitled("QYN TV");

  await closeAsUser(main);
  await until("the main window gone", async () => (await windowsTitled(admin)).length === 0);
  await holds("the shell and the server up with the TV window", async () =>
    shell.running() && isAlive(server) && (await healthy()));

  await closeAsUser(tv);
  assert.deepEqual(stillRunningWhenEnded(shell.child.pid, [server]), [], "the server outlived the shell");
  assert.equal((await waitForExit(shell, "the shell's exit status")).code, 0);
});
