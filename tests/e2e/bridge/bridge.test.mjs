// What pages see: the identity global before their first script in every top-frame document,
// and the command bridge only in top-frame documents of the asset origin in the main window.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { closeAsUser, privateHome, probePath, reportServer, start, waitForExit, windowTitled }
  from "../harness.mjs";

const run = promisify(execFile);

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

test("a page of the asset origin in another window than the main one cannot change the configuration", async (t) => {
  const home = await privateHome();
  t.after(home.dispose);
  // Saved so, the TV window opens on qyn://localhost/tv: the shell's own origin.
  const configFile = path.join(home.env.XDG_CONFIG_HOME, "app.qyn.admin", "shell-config.json");
  await mkdir(path.dirname(configFile), { recursive: true });
  const saved = '{"serverUrl":"qyn://localhost","serverLaunch":null}\n';
  await writeFile(configFile, saved);

  // The probe's main window moves on to this page, whose link asks for the TV window as the
  // shop server's pages do.
  const server = await reportServer({
    "/frame.html": `<script>fetch("/report/nested-foreign", { method: "POST", body: "{}" });</script>`,
    "/foreign.html": `<!doctype html><html><head><meta charset="utf-8"><title>opener</title></head>
      <body style="margin:0"><a href="/tv" target="_blank"
        style="position:fixed;inset:0;font-size:40px">Open the TV window</a>
      <script>fetch("/report/opener", { method: "POST", body: "{}" });</script></body></html>`,
  });
  t.after(server.close);
  const probe = start(probePath, ["admin", server.origin], home.env);
  t.after(probe.kill);
  const main = await windowTitled("QYN Admin");
  await server.report("opener");
  await run("xdotool", ["mousemove", "--window", main, "400", "400", "click", "1"]);
  const tv = await windowTitled("QYN TV");

  assert.deepEqual(await server.report("tv-window"), {
    href: "qyn://localhost/tv", ipc: "undefined", handler: "undefined", answered: false, posted: "refused",
  });
  assert.equal(await readFile(configFile, "utf8"), saved);

  for (const window of [tv, main]) await closeAsUser(window);
  assert.equal((await waitForExit(probe, "the probe to end with its windows")).code, 0);
});
