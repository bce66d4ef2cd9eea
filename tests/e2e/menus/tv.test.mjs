// The tv role's full-screen keys with the real executable and a window manager: F11 and
// Escape act only for the focused main window, Escape only while it is full screen.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { test } from "node:test";

import { activate, activeWindow, privateHome, screenshot, shellPath, start, until, windowTitled } from "../harness.mjs";
import { clickMenuItem, holds, isFullscreen, menuBar, pressKey, shellEnvironment } from "./support.mjs";

const tv = "QYN TV";

async function startTv(t) {
  const home = await privateHome();
  const shell = start(shellPath("tv"), [], shellEnvironment(home));
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  const main = await windowTitled(tv);
  await until("the tv menu", async () => (await menuBar(tv))?.showing === true);
  await activate(main);
  return main;
}

const menuShowing = async () => (await menuBar(tv))?.showing;

// With the menu bar hidden in full screen, Escape is the way back: the menu's toggle claims it
// just as F11 does.
test("one click on the menu's Toggle Full Screen hides the menu bar in full screen, Escape shows it again", async (t) => {
  const main = await startTv(t);
  await clickMenuItem(tv, "Toggle Full Screen");
  await until("the main window in full screen", () => isFullscreen(main));
  await until("the menu bar hidden", async () => (await menuShowing()) === false);
  await screenshot(main, "tv-role-fullscreen-from-menu");
  await pressKey("Escape");
  await until("the main window out of full screen", async () => !(await isFullscreen(main)));
  await until("the menu bar back", async () => (await menuShowing()) === true);
});

test("F11 puts the focused main window into full screen and Escape takes it out", async (t) => {
  const main = await startTv(t);

  await pressKey("Escape"); // not in full screen: nothing
  await holds("the main window windowed after Escape", async () => !(await isFullscreen(main)), { forMs: 1500 });

  await pressKey("F11");
  await until("the main window in full screen", () => isFullscreen(main), { timeoutMs: 10_000 });
  await until("the menu bar hidden", async () => (await menuShowing()) === false);
  await screenshot(main, "tv-role-fullscreen");

  await pressKey("Escape");
  await until("the main window out of full screen", async () => !(await isFullscreen(main)));
  await until("the menu bar back", async () => (await menuShowing()) === true);
  await screenshot(main, "tv-role-windowed-after-escape");

  // Escape is the shell's only while the window is full screen: afterwards it is not grabbed
  // for the whole display any more, and pressing it changes nothing.
  await pressKey("Escape");
  await holds("the main window still windowed", async () => !(await isFullscreen(main)), { forMs: 1500 });
});

test("F11 and Escape pressed for another program do nothing in the shell", async (t) => {
  const main = await startTv(t);
  const other = spawn("xmessage", ["-name", "other-program", "another program"], { env: process.env, stdio: "ignore" });
  t.after(() => other.kill("SIGKILL"));
  const otherWindow = await windowTitled("other-program");
  await activate(otherWindow);
  await until("the other program focused", async () => (await activeWindow()) === otherWindow);

  await pressKey("F11");
  await holds("the shell windowed after F11 for another program", async () => !(await isFullscreen(main)), { forMs: 1500 });

  await activate(main);
  await pressKey("F11");
  await until("the main window in full screen", () => isFullscreen(main), { timeoutMs: 10_000 });
  await activate(otherWindow);
  await until("the other program focused", async () => (await activeWindow()) === otherWindow);
  await pressKey("Escape");
  await holds("the shell still full screen after Escape for another program", () => isFullscreen(main), { forMs: 1500 });
  assert.equal(await isFullscreen(main), true);
});
