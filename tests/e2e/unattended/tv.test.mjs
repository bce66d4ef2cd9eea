// The tv role as a display on the wall that nobody touches, under X11: it starts full screen
// when asked, keeps the screen on while it is full screen (the session's screen saver service
// and X11's own screen saver alike) and lets go when full screen ends or the window closes, and
// hides the pointer over the picture until it moves.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { activate, closeAsUser, painted, privateHome, shellPath, start, until, waitForExit, windowTitled } from "../harness.mjs";
import { holds, isFullscreen, menuBar, pressKey, shellEnvironment } from "../menus/support.mjs";

const run = promisify(execFile);
const here = (name) => fileURLToPath(new URL(name, import.meta.url));
const python = process.env.QYN_SYSTEM_PYTHON ?? "/usr/bin/python3";
const tv = "QYN TV";

/** What the X server says: x11("saver") is on, off, cycle or disabled; x11("pointer") shown or hidden. */
async function x11(question) {
  const { stdout } = await run(python, [here("x11_state.py"), question], { env: process.env });
  return stdout.trim();
}

async function startTv(t, args = []) {
  const home = await privateHome();
  const shell = start(shellPath("tv"), args, shellEnvironment(home));
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  const main = await windowTitled(tv);
  await activate(main);
  return { shell, main };
}

/** The stand-in screen saver service on the test's session bus; calls() is what it was asked. */
async function screenSaverService(t) {
  const service = spawn(python, [here("screensaver_service.py")], { env: process.env, stdio: ["ignore", "pipe", "inherit"] });
  t.after(() => service.kill("SIGKILL"));
  let output = "";
  service.stdout.on("data", (chunk) => (output += chunk));
  const calls = () => output.split("\n").filter((line) => /^(un)?inhibit /.test(line));
  await until("the stand-in screen saver service", () => output.includes("ready\n"), { timeoutMs: 20_000 });
  return { calls };
}

/** The screen saver comes on after two seconds without input. */
const saverAfterTwoSeconds = () => run("xset", ["s", "2", "2"], { env: process.env });

test("qyn-tv --fullscreen opens full screen without its menu bar; Escape brings the window and its menu back", async (t) => {
  const { main } = await startTv(t, ["--fullscreen"]);
  await until("the main window in full screen", () => isFullscreen(main), { timeoutMs: 10_000 });
  await until("the menu bar hidden", async () => (await menuBar(tv))?.showing === false);
  // The whole screen is the page's (scripts/with-display.sh makes it 1920x1080).
  const file = await painted(main, "tv-started-fullscreen", { x: 0, y: 0, width: 1920, height: 1080 });
  t.diagnostic(`screenshot: ${file}`);

  await pressKey("Escape");
  await until("the main window out of full screen", async () => !(await isFullscreen(main)));
  await until("the menu bar back", async () => (await menuBar(tv))?.showing === true);
});

test("qyn-tv refuses an option it does not know, with a message", async (t) => {
  const home = await privateHome();
  const shell = start(shellPath("tv"), ["--kiosk"], home.env);
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  const { code } = await waitForExit(shell, "qyn-tv to refuse --kiosk");
  assert.equal(code, 2);
  assert.match(shell.output(), /qyn-tv: unknown option "--kiosk"; qyn-tv takes only --fullscreen/);
});

test("full screen holds the screen saver off, through the session's service and X11's own, and lets go when it ends and when the window closes", async (t) => {
  const service = await screenSaverService(t);
  await saverAfterTwoSeconds();
  const { shell, main } = await startTv(t);
  await holds("no inhibit while windowed", async () => service.calls().length === 0, { forMs: 1000 });

  await pressKey("F11");
  await until("the main window in full screen", () => isFullscreen(main), { timeoutMs: 10_000 });
  await until("the service asked to hold the screen on", () => service.calls().length === 1);
  const [, cookie, application] = service.calls()[0].match(/^inhibit (\d+) (.*)$/);
  assert.equal(application, "QYN Admin", "the product's name");
  // Well past the saver's two seconds without input.
  await holds("X11's screen saver off while full screen", async () => (await x11("saver")) !== "on", { forMs: 5000 });

  await pressKey("Escape");
  await until("the main window out of full screen", async () => !(await isFullscreen(main)));
  await until("the service let go", () => service.calls()[1] === `uninhibit ${cookie}`);
  await until("X11's screen saver on again after two idle seconds", async () => (await x11("saver")) === "on", { timeoutMs: 15_000 });

  await pressKey("F11");
  await until("the main window in full screen again", () => isFullscreen(main), { timeoutMs: 10_000 });
  await until("the service asked again", () => service.calls().length === 3);
  const [, again] = service.calls()[2].split(" ");
  await closeAsUser(main);
  assert.equal((await waitForExit(shell, "qyn-tv to end with its window")).code, 0, shell.output());
  await until("the service let go as the window closed", () => service.calls()[3] === `uninhibit ${again}`);
  assert.equal(service.calls().length, 4, service.calls().join("\n"));
});

test("the pointer hides over the full-screen picture after resting and shows again when it moves", async (t) => {
  const { main } = await startTv(t);
  await pressKey("F11");
  await until("the main window in full screen", () => isFullscreen(main), { timeoutMs: 10_000 });
  await run("xdotool", ["mousemove", "--sync", "900", "500"], { env: process.env });
  assert.equal(await x11("pointer"), "shown");
  await until("the pointer hidden", async () => (await x11("pointer")) === "hidden", { timeoutMs: 10_000 });

  await run("xdotool", ["mousemove", "--sync", "940", "520"], { env: process.env });
  await until("the pointer back", async () => (await x11("pointer")) === "shown", { timeoutMs: 5000 });

  // Over a window that is not full screen it stays.
  await pressKey("Escape");
  await until("the main window out of full screen", async () => !(await isFullscreen(main)));
  await run("xdotool", ["mousemove", "--window", main, "--sync", "300", "300"], { env: process.env });
  await holds("the pointer shown over the windowed shell", async () => (await x11("pointer")) === "shown", { forMs: 4500 });
});
