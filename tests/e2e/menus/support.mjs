// What the menu and TV tests add to the end-to-end harness: the shell's menu bar and page
// controls as the accessibility interface reports them, real clicks and keys through xdotool,
// and the window manager's full-screen state.
import { execFile } from "node:child_process";
import net from "node:net";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";

import { screenshot, until } from "../harness.mjs";

const run = promisify(execFile);
const a11yScript = fileURLToPath(new URL("./a11y.py", import.meta.url));
// The system Python is the one that carries the GObject bindings of AT-SPI.
const python = process.env.QYN_SYSTEM_PYTHON ?? "/usr/bin/python3";

export async function a11y(...args) {
  const { stdout } = await run(python, [a11yScript, ...args], { env: process.env, timeout: 30_000 });
  return JSON.parse(stdout);
}

async function xdotool(...args) {
  const { stdout } = await run("xdotool", args, { env: process.env });
  return stdout.trim();
}

/**
 * The environment of a shell under test: its private home, reachable over AT-SPI. The runtime
 * folder is the test run's own (scripts/with-display.sh): the accessibility bus, which a shell
 * may be the one to start, keeps its socket there for the whole run, not in the home of a test
 * that has ended.
 */
export function shellEnvironment(home, extra = {}) {
  const env = {
    ...home.env,
    ...extra,
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR ?? home.env.XDG_RUNTIME_DIR,
  };
  delete env.NO_AT_BRIDGE;
  return env;
}

/** The menu bar of the window with this title: {showing, items: [{name, enabled, checked}]}. */
export const menuBar = (title) => a11y("menu", title);

/** The items as [name, enabled, checked] triples, for comparing whole menus at once. */
export async function menuState(title) {
  const bar = await menuBar(title);
  return bar ? bar.items.map((item) => [item.name, item.enabled, item.checked]) : null;
}

export async function menuItem(title, name) {
  const bar = await menuBar(title);
  return bar?.items.find((item) => item.name === name) ?? null;
}

async function clickAt({ x, y }) {
  await xdotool("mousemove", "--sync", String(x), String(y));
  await xdotool("click", "1");
}

/** Clicks a control of the page shown in the window, once it shows. */
export async function clickControl(title, name) {
  await clickAt(await until(`"${name}" in "${title}"`, () => a11y("find", title, name)));
}

/** Clicks an item of the window's menu bar once, as a user does, once it shows. */
export async function clickMenuItem(title, name) {
  await clickAt(await until(`menu item "${name}" in "${title}"`, () => a11y("item", title, name)));
}

/** The title of the page the window shows. */
export const pageTitle = (title) => a11y("page", title);

export const pressKey = (key) => xdotool("key", "--clearmodifiers", key);

export async function isFullscreen(windowId) {
  const { stdout } = await run("xprop", ["-id", windowId, "_NET_WM_STATE"], { env: process.env });
  return stdout.includes("_NET_WM_STATE_FULLSCREEN");
}

/** The client area's top-left corner in screen coordinates. */
export async function position(windowId) {
  const { stdout } = await run("xwininfo", ["-id", windowId], { env: process.env });
  const field = (name) => Number(stdout.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return { x: field("Absolute upper-left X"), y: field("Absolute upper-left Y") };
}

/** Checks that a condition holds at every look for a while: for "nothing happens" claims. */
export async function holds(what, probe, { forMs = 2500, everyMs = 250 } = {}) {
  const end = Date.now() + forMs;
  while (Date.now() < end) {
    if (!(await probe())) throw new Error(`no longer true: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

/** Waits for the server's sign-in page; a screenshot shows what the shell showed instead. */
export async function signInPage(title, windowId) {
  try {
    await until("the sign-in page", async () => (await pageTitle(title)) === "Sign in", { timeoutMs: 90_000 });
  } catch (error) {
    await screenshot(windowId, "no-sign-in-page");
    throw error;
  }
}

/** Whether nothing listens on the port of 127.0.0.1. */
export function portFree(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(false);
    });
    socket.once("error", () => resolve(true));
  });
}

/**
 * The admin shell's server listens on the shop's fixed port; the server of a shell that a test
 * before this one ended may take a moment to let go of it.
 */
export async function shopPortFree() {
  await until("port 4200 free for the admin shell's server", () => portFree(4200), { timeoutMs: 30_000 });
}
