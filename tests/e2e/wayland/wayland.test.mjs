// The shell on a Wayland desktop (headless sway, two outputs side by side; scripts/with-wayland.sh):
// the tv role's F11 and Escape through its window's key handler, the admin shell's full-screen
// TV window on the second output, and a later start bringing the running window forward with
// the launcher's activation token.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { privateHome, requested, shellPath, start, until, waitForExit } from "../harness.mjs";
import { holds, shopPortFree } from "../menus/support.mjs";
import { captureOutput, focus, pressKey, view, viewTitled } from "./sway.mjs";

const run = promisify(execFile);
const tokenHelper = process.env.QYN_ACTIVATION_TOKEN_HELPER;

/** A shell's environment on the compositor: its socket by full path, the home's own runtime folder. */
function waylandEnvironment(home, extra = {}) {
  const env = {
    ...home.env,
    WAYLAND_DISPLAY: path.join(process.env.XDG_RUNTIME_DIR, process.env.WAYLAND_DISPLAY),
    GDK_BACKEND: "wayland",
    ...extra,
  };
  delete env.DISPLAY;
  return env;
}

async function startShell(t, role, extra = {}, home = undefined) {
  const own = home ?? (await privateHome());
  const shell = start(shellPath(role), [], waylandEnvironment(own, extra));
  t.after(async () => {
    await shell.kill();
    if (!home) await own.dispose();
  });
  return shell;
}

const isFullscreen = async (title) => (await view(title))?.fullscreen === true;
const isFocused = async (title) => (await view(title))?.focused === true;

test("tv: F11 and Escape reach the focused main window through its own key handler; full screen keeps the outputs from idling", async (t) => {
  await startShell(t, "tv");
  await viewTitled("QYN TV");
  await until("the TV window focused", () => isFocused("QYN TV"));
  assert.equal((await view("QYN TV")).inhibitIdle, false);

  await pressKey("Escape"); // not full screen: nothing
  await holds("windowed after Escape", async () => !(await isFullscreen("QYN TV")), { forMs: 1500 });
  await pressKey("F11");
  await until("the main window in full screen", () => isFullscreen("QYN TV"), { timeoutMs: 10_000 });
  await until("idling held off", async () => (await view("QYN TV")).inhibitIdle === true);
  t.diagnostic(`screenshot: ${await captureOutput("HEADLESS-1", "wayland-tv-role-fullscreen-HEADLESS-1")}`);
  // The other output stays empty.
  t.diagnostic(`screenshot: ${await captureOutput("HEADLESS-2", "wayland-tv-role-fullscreen-HEADLESS-2", { painted: false })}`);
  await pressKey("Escape");
  await until("the main window out of full screen", async () => !(await isFullscreen("QYN TV")));
  await until("idling let go", async () => (await view("QYN TV")).inhibitIdle === false);
  await pressKey("Escape");
  await holds("still windowed after another Escape", async () => !(await isFullscreen("QYN TV")), { forMs: 1500 });
});

test("tv: F11 and Escape typed while another program's window has the focus do nothing in the shell", async (t) => {
  await startShell(t, "tv");
  await viewTitled("QYN TV");
  await startShell(t, "client"); // the other program
  await viewTitled("QYN Client");
  await focus("QYN Client");
  await until("the other window focused", () => isFocused("QYN Client"));

  await pressKey("F11");
  await holds("the TV window windowed after F11 for another program", async () => !(await isFullscreen("QYN TV")), { forMs: 1500 });

  await focus("QYN TV");
  await until("the TV window focused", () => isFocused("QYN TV"));
  await pressKey("F11");
  await until("the main window in full screen", () => isFullscreen("QYN TV"), { timeoutMs: 10_000 });
  // Beside the full-screen window, on the other output, the other program takes the focus. New
  // windows open on the focused output, so the next test finds the focus on the first one again.
  t.after(() => run("swaymsg", ["focus output HEADLESS-1"], { env: process.env }));
  await run("swaymsg", ['[title="^QYN Client$"] move container to output HEADLESS-2'], { env: process.env });
  await focus("QYN Client");
  await until("the other window focused", () => isFocused("QYN Client"));
  await pressKey("Escape");
  await holds("the TV window still full screen after Escape for another program", () => isFullscreen("QYN TV"), { forMs: 1500 });
});

test("admin: the TV window a page opens full screen fills the second output, beside the admin window", async (t) => {
  await shopPortFree();
  const home = await privateHome();
  t.after(home.dispose);
  const requests = path.join(home.root, "requests.log");
  await startShell(t, "admin", { QYN_DEMO_OPEN_TV: "1", QYN_DEMO_REQUEST_LOG: requests }, home);
  await viewTitled("QYN Admin");
  await until("the sign-in page", () => requested(requests, "/admin/login"), { timeoutMs: 90_000 });
  // The sign-in page's one link leads to the admin area, whose page opens /tv?fullscreen=1.
  await until("the TV window", async () => {
    if (await view("QYN TV")) return true;
    await pressKey("Tab");
    await pressKey("Return");
    return until("the TV window after the link", async () => (await view("QYN TV")) !== null, { timeoutMs: 5000 })
      .catch(() => false);
  }, { timeoutMs: 60_000 });

  await until("the TV window in full screen", () => isFullscreen("QYN TV"), { timeoutMs: 10_000 });
  for (const output of ["HEADLESS-1", "HEADLESS-2"]) {
    t.diagnostic(`screenshot: ${await captureOutput(output, `wayland-admin-tv-${output}`)}`);
  }
  assert.equal((await view("QYN TV")).output, "HEADLESS-2");
  assert.equal((await view("QYN Admin")).output, "HEADLESS-1");
  assert.equal((await view("QYN Admin")).fullscreen, false);
});

test("a later start with the launcher's activation token brings the running window forward", async (t) => {
  const home = await privateHome();
  t.after(home.dispose);
  await startShell(t, "client", {}, home);
  await viewTitled("QYN Client");
  // Another program's window takes the focus.
  await startShell(t, "tv");
  await viewTitled("QYN TV");
  await focus("QYN TV");
  await until("the other window focused", () => isFocused("QYN TV"));

  const token = (await run(tokenHelper, [], { env: process.env })).stdout.trim();
  assert.ok(token, "the compositor gave a token");
  const later = start(shellPath("client"), [], waylandEnvironment(home, { XDG_ACTIVATION_TOKEN: token }));
  t.after(later.kill);
  const { code } = await waitForExit(later, "the later qyn-client to hand over and end");
  assert.equal(code, 0, later.output());
  await until("the running client's window focused", () => isFocused("QYN Client"), { timeoutMs: 10_000 });
});
