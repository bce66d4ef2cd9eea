// What the Wayland tests add to the end-to-end harness: the windows as the compositor (sway)
// sees them, keys typed through its virtual keyboard, and its outputs captured.
import { execFile } from "node:child_process";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

import { artifactsDir, until } from "../harness.mjs";

const run = promisify(execFile);

/**
 * Every window (view) of the compositor: {name, appId, output, fullscreen, focused, pid,
 * inhibitIdle}; inhibitIdle tells that the window keeps the outputs from idling now.
 */
export async function views() {
  const { stdout } = await run("swaymsg", ["-r", "-t", "get_tree"], { env: process.env });
  const found = [];
  const walk = (node, output) => {
    const on = node.type === "output" ? node.name : output;
    if (node.app_id !== undefined && (node.type === "con" || node.type === "floating_con")) {
      found.push({
        name: node.name, appId: node.app_id, output: on, pid: node.pid,
        fullscreen: node.fullscreen_mode !== 0, focused: node.focused, inhibitIdle: node.inhibit_idle,
      });
    }
    for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child, on);
  };
  walk(JSON.parse(stdout));
  return found;
}

/** The one window titled so, once there is exactly one. */
export function viewTitled(title, options) {
  return until(`a window titled "${title}"`, async () => {
    const found = (await views()).filter((view) => view.name === title);
    return found.length === 1 ? found[0] : null;
  }, options);
}

/** The window titled so as it is now, or null. */
export async function view(title) {
  return (await views()).find((found) => found.name === title) ?? null;
}

/**
 * A key as a user presses it: down, a moment, up. Each wtype brings a virtual keyboard of its
 * own, whose keymap the compositor sends the window first: a key sent at once was seen lost
 * about every other time, one sent 400 ms later never.
 */
export const pressKey = (key) =>
  run("wtype", ["-s", "400", "-P", key, "-s", "50", "-p", key, "-s", "200"], { env: process.env });

/** Gives the focus to the window titled so, as a click on it would. */
export const focus = (title) => run("swaymsg", [`[title="^${title}$"] focus`], { env: process.env });

/**
 * A picture of one output as the compositor shows it; with painted, once a page on it has
 * painted (a blank web view or an empty output shows only a few colours).
 */
export async function captureOutput(output, name, { painted = true } = {}) {
  await mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  return until(`a painted picture on ${output}`, async () => {
    await run("grim", ["-o", output, file], { env: process.env });
    if (!painted) return file;
    const { stdout } = await run("convert", [file, "-format", "%k", "info:"], { env: process.env });
    return Number(stdout) > 16 ? file : null;
  }, { timeoutMs: 30_000, everyMs: 500 });
}
