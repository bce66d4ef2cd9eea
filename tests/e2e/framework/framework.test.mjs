// The framework's facilities seen from outside, on an application of its own: menu items,
// events from other threads, global shortcuts, message boxes, refused new windows, exit, and
// a failing setup.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { activate, geometry, privateHome, start, until, waitForExit, windowTitled, windowsTitled }
  from "../harness.mjs";

const frameworkPath = process.env.QYN_FRAMEWORK;
const xdotool = (...args) => promisify(execFile)("xdotool", args);
const xprop = (...args) => promisify(execFile)("xprop", args);

/** Waits for a line the application printed. */
const said = (app, line) =>
  until(`the line "${line}"`, async () => app.output().split("\n").includes(line))
    .catch((error) => {
      throw new Error(`${error.message}; the application said:\n${app.output()}`);
    });

/** Activates a menu bar item by keyboard, as a user without a mouse does. */
async function chooseMenuItem(window, position) {
  await activate(window);
  await xdotool("key", "F10", ...Array(position).fill("Right"), "Return");
}

/** Serves one file as an attachment on 127.0.0.1. */
async function attachmentServer(body) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, {
      "content-type": "text/plain",
      "content-disposition": 'attachment; filename="report.txt"',
    }).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/file.txt`, server };
}

test("menus, events, shortcuts, dialogs, new windows, downloads and exit", async (t) => {
  const home = await privateHome();
  t.after(home.dispose);
  const attachment = await attachmentServer("the attachment's bytes\n");
  t.after(() => attachment.server.close());
  const saved = path.join(home.env.HOME, "saved.txt");
  const app = start(frameworkPath, ["run", attachment.url, saved], home.env);
  t.after(app.kill);
  await said(app, "ready");
  await said(app, "shortcut-registered true");
  const window = await windowTitled("Framework test");

  // A path that is not an asset is answered with the start page.
  await said(app, 'event "fallback /no/such/page"');

  // Window facts asked from another thread.
  await chooseMenuItem(window, 3);
  await said(app, "facts monitors=1 monitor=1920x1080 fullscreen=false " +
    "url=qyn://localhost/index.html other=no");
  await said(app, 'event "inner=800x600"');

  // Events emitted from another thread reach the page, which answers through the bridge, in
  // the order they were sent, before a script run after them.
  await chooseMenuItem(window, 0);
  await said(app, 'event "ran"');
  const seen = app.output().split("\n").filter((line) => /^event (\{"n"|"ran")/.test(line));
  assert.deepEqual(seen, ['event {"n":1}', 'event {"n":2}', 'event "ran"']);

  // A check item flips itself before the handler runs.
  await chooseMenuItem(window, 1);
  await said(app, "menu flag checked=true");

  // The shortcut is global: the key is taken whichever window has the focus.
  await xdotool("key", "F11");
  await said(app, "shortcut F11 ui=false");

  // A page's requests for a new window, by link and by script, are reported and refused.
  const { height } = await geometry(window);
  const menuBar = height - 600;
  await xdotool("mousemove", "--window", window, "40", String(menuBar + 30), "click", "1");
  await said(app, "new-window http://127.0.0.1:4999/popup");
  await xdotool("mousemove", "--window", window, "40", String(menuBar + 90), "click", "1");
  await said(app, "new-window http://127.0.0.1:4999/opened");
  assert.deepEqual(await windowsTitled("Framework test"), [window]);

  // A download goes where the handler says, and its end is reported.
  await xdotool("mousemove", "--window", window, "40", String(menuBar + 150), "click", "1");
  await said(app, `download ${attachment.url} report.txt`);
  await said(app, `download-finished ${attachment.url} ${saved} true`);
  assert.equal(await readFile(saved, "utf8"), "the attachment's bytes\n");

  // A message box from another thread: captioned with the product name, modal, and attached to
  // no window. It blocks only the thread that asked: the UI thread still serves a second start,
  // whose hand-over sends an event that the page answers through the bridge.
  await chooseMenuItem(window, 2);
  const dialog = await windowTitled("QYN Framework Test");
  const properties = await until("the message box mapped", async () => {
    const { stdout } = await xprop("-id", dialog, "WM_TRANSIENT_FOR", "_NET_WM_STATE");
    return stdout.includes("_NET_WM_STATE(ATOM)") ? stdout : null;
  });
  assert.match(properties, /WM_TRANSIENT_FOR:\s+not found/);
  assert.match(properties, /_NET_WM_STATE_MODAL/);
  const second = start(frameworkPath, ["run"], home.env);
  t.after(second.kill);
  assert.equal((await waitForExit(second, "the second start to hand over")).code, 0);
  await said(app, 'event {"second":true}');
  await activate(dialog);
  await xdotool("key", "Return");
  await said(app, "message answered");

  // App::exit ends the loop; the exit hook runs once, and late UI work neither runs nor hangs.
  await chooseMenuItem(window, 4);
  const { code } = await waitForExit(app, "the application to exit");
  assert.equal(code, 0, app.output());
  const lines = app.output().split("\n");
  assert.equal(lines.filter((line) => line === "exit").length, 1);
  assert.ok(lines.includes("late-ui-call returned ran=false"), app.output());
});

test("a failing setup ends the application with an error and leaves no window", async (t) => {
  const home = await privateHome();
  t.after(home.dispose);
  const app = start(frameworkPath, ["setup-fails"], home.env);
  t.after(app.kill);
  const { code } = await waitForExit(app, "the application to give up");
  assert.notEqual(code, 0);
  assert.match(app.output(), /error while running the application's setup: boom/);
  assert.doesNotMatch(app.output(), /^exit$/m, "no exit hook without a running application");
  assert.deepEqual(await windowsTitled("Framework test"), []);
});
