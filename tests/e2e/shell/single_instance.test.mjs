// A second start hands over to the running shell: no second window, exit status 0, and the
// running shell's window takes the focus. Shells of other executables are not affected.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  activate, activeWindow, closeAsUser, privateHome, shellPath, start, until, waitForExit,
  windowTitled, windowsTitled,
} from "../harness.mjs";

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

  const second = start(shellPath("client"), [], home.env);
  t.after(second.kill);
  const { code } = await waitForExit(second, "the second qyn-client to end");
  assert.equal(code, 0, second.output());
  assert.deepEqual(await windowsTitled("QYN Client"), [clientWindow]);
  await until("the running client's window to take the focus",
    async () => (await activeWindow()) === clientWindow);
  assert.ok(client.running() && tv.running());

  for (const [shell, window] of [[client, clientWindow], [tv, tvWindow]]) {
    await closeAsUser(window);
    assert.equal((await waitForExit(shell, "a shell to end with its window")).code, 0);
  }
});
