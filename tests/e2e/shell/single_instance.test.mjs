// A second start hands over to the running shell: no second window, exit status 0, and the
// running shell's window takes the focus. Shells of other executables are not affected, and
// neither is a shell whose session has no runtime folder when another user has squatted the
// shared place one used to fall back on.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, rmdir } from "node:fs/promises";
import { test } from "node:test";
import { promisify } from "node:util";

import {
  activate, activeWindow, closeAsUser, privateHome, shellPath, start, until, waitForExit,
  windowTitled, windowsTitled,
} from "../harness.mjs";

const run = promisify(execFile);

test("a second qyn-client ends at once and focuses the running one; qyn-tv runs beside it", async (t) => {
  const home = await privateHome();
  t.after(home.dispose);

  const client = start(shellPath("client"), [], home.env);
  t.after(client.kill);
  const clientWindow = await windowTitled("QYN Client");

  // Same identifier, other executable: a shell of its own, not a second start of the client.
  const tv = start(shellPath("tv"), [], home.env);
  t.after(tv.kill);
  const tvWindow = await windowTitled("QYN TV");
  await activate(tvWindow);

  // Started by a launcher: its start-up notification is the running window's to end.
  const launch = "qyn-e2e-launcher-1-client_TIME0";
  const second = start(shellPath("client"), [], { ...home.env, DESKTOP_STARTUP_ID: launch });
  t.after(second.kill);
  const { code } = await waitForExit(second, "the second qyn-client to end");
  assert.equal(code, 0, second.output());
  assert.deepEqual(await windowsTitled("QYN Client"), [clientWindow]);
  await until("the running client's window to take the focus",
    async () => (await activeWindow()) === clientWindow);
  const { stdout } = await run("xprop", ["-id", clientWindow, "_NET_STARTUP_ID"], { env: process.env });
  assert.equal(stdout.trim(), `_NET_STARTUP_ID(UTF8_STRING) = "${launch}"`);
  assert.ok(client.running() && tv.running());

  for (const [shell, window] of [[client, clientWindow], [tv, tvWindow]]) {
    await closeAsUser(window);
    assert.equal((await waitForExit(shell, "a shell to end with its window")).code, 0);
  }
});

test("without a runtime folder, a folder another user made at /tmp/qyn-<uid> keeps neither the shell nor a second start from working", {
  skip: process.getuid() !== 0 && "a mount namespace needs root",
}, async (t) => {
  const home = await privateHome();
  t.after(home.dispose);
  const env = { ...home.env };
  delete env.XDG_RUNTIME_DIR;
  // The place a shell without a runtime folder once used, taken by another user: in a mount
  // namespace of the shell's own, so that no other program on this machine sees the squat.
  const squatted = `/tmp/qyn-${process.getuid()}`;
  const madeHere = await mkdir(squatted, { mode: 0o700 }).then(() => true, () => false);
  t.after(() => madeHere && rmdir(squatted).catch(() => {}));
  const other = Number((await run("id", ["-u", "nobody"])).stdout.trim());
  const squat = (executable) => start("unshare", [
    "--mount", "--propagation", "private", "sh", "-c",
    `mount -t tmpfs -o mode=0777,uid=${other},gid=${other} squat "$1" && exec "$0"`,
    executable, squatted,
  ], env);

  const client = squat(shellPath("client"));
  t.after(client.kill);
  const clientWindow = await Promise.race([
    windowTitled("QYN Client"),
    client.exited.then((code) => assert.fail(`the shell ended (${code}): ${client.output()}`)),
  ]);

  const second = squat(shellPath("client"));
  t.after(second.kill);
  const { code } = await waitForExit(second, "the second qyn-client to end");
  assert.equal(code, 0, second.output());
  assert.deepEqual(await windowsTitled("QYN Client"), [clientWindow]);
  assert.ok(client.running());
});
