// The update flow as the user meets it in the real shell: the menu item, the native message
// boxes and the progress window, driven through xdotool and wmctrl.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { until, windowsTitled } from "../harness.mjs";
import { a11y } from "../menus/support.mjs";

const run = promisify(execFile);
export const xdotool = (...args) => run("xdotool", args, { env: process.env });

// Items stand directly on the menu bar; "Check for Updates..." is the third, and one click
// on it starts the check.
export async function checkForUpdates(main) {
  const info = (await run("xwininfo", ["-id", main])).stdout;
  const x = Number(info.match(/Absolute upper-left X:\s+(-?\d+)/)[1]);
  const y = Number(info.match(/Absolute upper-left Y:\s+(-?\d+)/)[1]);
  await xdotool("mousemove", "--sync", String(x + 380), String(y + 12));
  await xdotool("click", "1");
}

// xdotool does not match titles beyond ASCII; wmctrl reads the UTF-8 title.
export async function windowsNamed(title) {
  const { stdout } = await run("wmctrl", ["-l"], { env: process.env });
  return stdout.split("\n").filter((line) => line.split(/\s+/).slice(3).join(" ") === title)
    .map((line) => String(Number(line.split(/\s+/)[0])));
}

export const progressWindows = () => windowsNamed("Downloading update\u2026");

export async function xprop(windowId, ...properties) {
  return (await run("xprop", ["-id", windowId, ...properties], { env: process.env })).stdout;
}

/**
 * The message box: the one window captioned with the product name besides the main one. It
 * stands for the application, not for a window: modal, and attached to none. Given a kind, the
 * box must also be announced to accessibility as that kind (the shell needs its accessibility
 * bridge for that: shellEnvironment() of the menu tests).
 */
export async function messageBox(main, what, kind) {
  const box = await until(what, async () => {
    const others = (await windowsTitled("QYN Admin")).filter((id) => id !== main);
    return others.length === 1 ? others[0] : null;
  }, { timeoutMs: 30_000 });
  const properties = await until(`${what} mapped`, async () => {
    const text = await xprop(box, "WM_TRANSIENT_FOR", "_NET_WM_STATE");
    return text.includes("_NET_WM_STATE(ATOM)") ? text : null;
  });
  assert.match(properties, /WM_TRANSIENT_FOR:\s+not found/);
  assert.match(properties, /_NET_WM_STATE_MODAL/);
  if (kind) {
    assert.deepEqual(await until(`${what} as seen by accessibility`, async () => {
      const shown = await a11y("alerts");
      return shown.length ? shown : null;
    }), [kind]);
  }
  return box;
}

export async function answer(box, key) {
  await xdotool("windowactivate", "--sync", box);
  await xdotool("key", key);
  await until("the message box to close", async () => !(await windowsTitled("QYN Admin")).includes(box));
}
