// What pages see: the identity global before their first script in every top-frame document,
// and the command bridge only in top-frame documents of the asset origin.
import assert from "node:assert/strict";
import { test } from "node:test";

import { closeAsUser, privateHome, probePath, reportServer, start, waitForExit, windowTitled }
  from "../harness.mjs";

/** A page of the test server's origin that tries every way to the commands it can see. */
const foreignPage = (name) => `<!doctype html>
<html><head><meta charset="utf-8"><title>${name}</title><script>
  const seen = {
    ipc: typeof window.__QYN_IPC__,
    handler: typeof window.webkit?.messageHandlers?.qynBridge,
    shell: window.__ZEM_SHELL__ ?? null,
    answered: false,
  };
  window.addEventListener("qyn-ipc-reply", () => { seen.answered = true; });
  window.dispatchEvent(new CustomEvent("qyn-ipc-request",
    { detail: JSON.stringify({ id: 1, command: "get_config", args: {} }) }));
  try {
    window.webkit.messageHandlers.qynBridge.postMessage(JSON.stringify({ command: "get_config" }));
    seen.posted = "sent";
  } catch {
    seen.posted = "refused";
  }
  // A relay, were there one, answers within the same turn of the page's event loop or so.
  setTimeout(() => fetch("/report/${name}", { method: "POST", body: JSON.stringify(seen) }), 1000);
</script></head><body>${name}</body></html>`;

test("identity and command bridge, by origin and frame", async (t) => {
  const home = await privateHome();
  t.after(home.dispose);
  const server = await reportServer({
    "/frame.html": foreignPage("nested-foreign"),
    "/foreign.html": foreignPage("foreign"),
  });
  t.after(server.close);
  const version = process.env.QYN_VERSION;

  const probe = start(probePath, ["admin", server.origin], home.env);
  t.after(probe.kill);
  const window = await windowTitled("QYN Admin");

  const identity = await server.report("identity");
  assert.deepEqual(identity.shell, { keys: ["version", "role"], version, role: "admin", frozen: true });
  assert.equal(identity.ipc, "object");

  const commands = await server.report("commands");
  assert.deepEqual(commands.unknown, { rejected: "command no_such_command not found" });
  assert.deepEqual(commands.wrongCase, { rejected: "command GET_CONFIG not found" });
  assert.equal(commands.getConfig.resolved?.role, "admin", JSON.stringify(commands.getConfig));

  const refused = { ipc: "undefined", handler: "undefined", answered: false, posted: "refused" };
  // Nested frames get neither the bridge nor the identity, whatever their origin.
  assert.deepEqual(await server.report("nested-asset"),
    { shell: null, ipc: "undefined", handler: "undefined" });
  assert.deepEqual(await server.report("nested-foreign"), { ...refused, shell: null });
  // A top-level page of another origin gets the identity, never the bridge.
  assert.deepEqual(await server.report("foreign"),
    { ...refused, shell: { version, role: "admin" } });

  await closeAsUser(window);
  assert.equal((await waitForExit(probe, "the probe to end with its window")).code, 0);
});
