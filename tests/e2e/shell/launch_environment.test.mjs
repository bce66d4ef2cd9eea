// The admin shell started the way a launcher or service manager may start it: with its standard
// descriptors closed, under a file-size limit below the size its server output log reaches, or
// from a folder and with an argument whose names are not UTF-8. Either way the shell runs on,
// and ends with its window.
import assert from "node:assert/strict";
import { readFile, readlink, stat } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";

import {
  activate, activeWindow, closeAsUser, privateHome, shellPath, start, until, waitForExit, windowTitled,
  windowsTitled,
} from "../harness.mjs";
import { holds, shopPortFree } from "../menus/support.mjs";
import { isAlive } from "./processes.mjs";

const outputLog = (home) =>
  path.join(home.env.XDG_DATA_HOME, "app.qyn.admin", "logs", "server-output.log");

async function logSize(home) {
  try {
    return (await stat(outputLog(home))).size;
  } catch {
    return 0;
  }
}

/** The shop server's pid, from the first line it printed. */
async function serverPid(home) {
  return until("the server's first line in the output log", async () => {
    const match = (await readFile(outputLog(home), "utf8")).match(/^QYN demo shop server .*pid (\d+)\)$/m);
    return match && Number(match[1]);
  });
}

/** The real admin shell, started by bash with a few words of set-up before the exec. */
async function startAdmin(t, setup, extraEnv) {
  await shopPortFree();
  const home = await privateHome();
  const shell = start("bash", ["-c", `${setup}; exec "$0"`, shellPath("admin")], { ...home.env, ...extraEnv });
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  const main = await windowTitled("QYN Admin");
  return { home, shell, main };
}

test("started with standard input, output and error closed, the shell runs on a flooding server and ends with its window", async (t) => {
  const { home, shell, main } = await startAdmin(t, "exec <&- >&- 2>&-", { QYN_DEMO_FLOOD: "200000" });

  // What the shell writes to its standard output and error goes nowhere, and nothing else.
  for (const fd of [0, 1, 2]) {
    assert.equal(await readlink(`/proc/${shell.child.pid}/fd/${fd}`), "/dev/null", `descriptor ${fd}`);
  }
  await until("a megabyte of the server's standard error in the log", async () => (await logSize(home)) > 1048576,
    { timeoutMs: 90_000 });
  const server = await serverPid(home);

  await closeAsUser(main);
  const { code } = await waitForExit(shell, "the shell to end with its window");
  assert.equal(code, 0);
  assert.equal(isAlive(server), false, "the server ended with the shell");
});

test("under a file-size limit below the log's size, the log stops at the limit and the shell runs on", async (t) => {
  const limit = 64 * 1024;  // ulimit -f counts kibibytes
  const { home, shell, main } = await startAdmin(t, `ulimit -f ${limit / 1024}`, { QYN_DEMO_FLOOD: "200000" });
  const server = await serverPid(home);

  // The write that crosses the limit fills the file up to it and fails; the writer stops.
  await until("the log at the limit", async () => (await logSize(home)) === limit, { timeoutMs: 90_000 })
    .catch((error) => {
      t.diagnostic(shell.output().slice(-3000));
      throw error;
    });
  await holds("the shell and its server running, the log no longer growing", async () =>
    shell.running() && isAlive(server) && (await logSize(home)) === limit);

  await closeAsUser(main);
  const { code } = await waitForExit(shell, "the shell to end with its window");
  assert.equal(code, 0, shell.output().slice(-3000));
  assert.equal(isAlive(server), false, "the server ended with the shell");
});

test("started from a folder named in Latin-1, the shell runs its server; a second start with a Latin-1 argument focuses it", async (t) => {
  // "Kasse-ä" and "café" as a system set to ISO-8859-1 names them: bytes that are not UTF-8.
  const folder = `"$HOME"/Kasse-$'\\xE4'`;
  const { home, shell, main } = await startAdmin(t, `mkdir ${folder} && cd ${folder}`);
  await serverPid(home);

  // Another window has the focus when the second start comes.
  const client = start(shellPath("client"), [], home.env);
  t.after(client.kill);
  await activate(await windowTitled("QYN Client"));

  const second = start("bash", ["-c", `cd ${folder} && exec "$0" caf$'\\xE9'`, shellPath("admin")], home.env);
  t.after(second.kill);
  const { code } = await waitForExit(second, "the second start to hand over and end");
  assert.equal(code, 0, second.output());
  assert.deepEqual(await windowsTitled("QYN Admin"), [main]);
  await until("the running shell's window to take the focus", async () => (await activeWindow()) === main);
  assert.ok(shell.running());
});
