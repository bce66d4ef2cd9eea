// Each role's main window: its title, its inner (web view) size, and the process ending with
// its last window.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  closeAsUser, geometry, painted, privateHome, probePath, reportServer, roles, screenshot,
  shellPath, start, waitForExit, windowTitled,
} from "../harness.mjs";

for (const [role, look] of Object.entries(roles)) {
  test(`${role}: "${look.title}" with a ${look.width}x${look.height} web view, ending with its window`, async (t) => {
    const home = await privateHome();
    t.after(home.dispose);
    const server = await reportServer({});
    t.after(server.close);

    // The probe runs the same assembly; its page measures the web view from inside.
    const probe = start(probePath, [role, server.origin], home.env);
    t.after(probe.kill);
    const probeWindow = await windowTitled(look.title);
    const seen = await server.report("identity");
    assert.deepEqual(seen.inner, { width: look.width, height: look.height });
    const withMenuBar = await geometry(probeWindow);
    await closeAsUser(probeWindow);
    assert.equal((await waitForExit(probe, "the probe to end with its window")).code, 0);

    // The real executable: the same window, so the same web view inside it.
    const shell = start(shellPath(role), [], home.env);
    t.after(shell.kill);
    const window = await windowTitled(look.title);
    const outside = await geometry(window);
    assert.equal(outside.width, look.width);
    assert.deepEqual(outside, withMenuBar);
    assert.ok(outside.height > look.height, "the menu bar stands above the web view");

    if (role === "admin") {
      const menuBar = outside.height - look.height;
      const file = await painted(window, `${role}-window`,
        { x: 0, y: menuBar, width: look.width, height: look.height });
      t.diagnostic(`screenshot: ${file}`);
    }

    await closeAsUser(window);
    const { code } = await waitForExit(shell, `qyn-${role} to end with its last window`);
    assert.equal(code, 0, shell.output());
  });
}
