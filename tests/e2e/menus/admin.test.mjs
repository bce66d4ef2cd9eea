// The admin shell's menu and TV window with the real executable, the demo shop server and a
// window manager: the TV items follow the windows, and the server's pages open the TV window.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  activate,
  activeWindow,
  closeAsUser,
  geometry,
  privateHome,
  screenshot,
  shellPath,
  start,
  until,
  windowTitled,
  windowsTitled,
} from "../harness.mjs";
import {
  a11y,
  clickControl,
  clickMenuItem,
  holds,
  isFullscreen,
  menuBar,
  menuItem,
  menuState,
  pageTitle,
  position,
  shellEnvironment,
  shopPortFree,
  signInPage,
} from "./support.mjs";

const admin = "QYN Admin";
const tv = "QYN TV";
const openTv = "Open TV window";
const toggleTv = "Toggle TV Full Screen";

async function itemIs(title, name, want) {
  const item = await menuItem(title, name);
  return item !== null && Object.entries(want).every(([key, value]) => item[key] === value);
}

async function startAdmin(t, extraEnv = {}) {
  await shopPortFree();
  const home = await privateHome();
  const shell = start(shellPath("admin"), [], shellEnvironment(home, extraEnv));
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  const main = await windowTitled(admin);
  return { home, shell, main };
}

test("the TV items start disabled and follow the main window in and out of the admin area", async (t) => {
  const { main } = await startAdmin(t);

  assert.deepEqual(await until("the admin menu", () => menuState(admin)), [
    [openTv, false, false],
    [toggleTv, false, false],
    ["Check for Updates...", true, false],
  ]);
  await screenshot(main, "admin-fresh-menu");

  // The server's sign-in page is not the admin area.
  await signInPage(admin, main);
  await holds(`"${openTv}" disabled on the sign-in page`, () => itemIs(admin, openTv, { enabled: false }));
  await screenshot(main, "admin-sign-in-menu");

  await clickControl(admin, "Continue to the admin area");
  await clickControl(admin, "Orders");
  await until("the orders page", async () => (await pageTitle(admin)) === "Orders");
  let since = Date.now();
  await until(`"${openTv}" enabled on /admin/orders`, () => itemIs(admin, openTv, { enabled: true }), { timeoutMs: 10_000 });
  t.diagnostic(`enabled ${Date.now() - since} ms after the orders page showed`);
  await screenshot(main, "admin-orders-menu");

  await clickControl(admin, "Sign out");
  await until("the sign-in page again", () => a11y("find", admin, "Continue to the admin area"));
  since = Date.now();
  await until(`"${openTv}" disabled after signing out`, () => itemIs(admin, openTv, { enabled: false }), { timeoutMs: 10_000 });
  t.diagnostic(`disabled ${Date.now() - since} ms after the sign-in page showed`);
  assert.deepEqual(await menuState(admin), [
    [openTv, false, false],
    [toggleTv, false, false],
    ["Check for Updates...", true, false],
  ]);
});

test("a page opening /tv?fullscreen=1 gets a full-screen TV window, and a second request takes it out", async (t) => {
  const { main } = await startAdmin(t);
  await signInPage(admin, main);
  await clickControl(admin, "Continue to the admin area");

  await clickControl(admin, "Open TV display"); // a link to /tv?fullscreen=1 with a new-window target
  const tvWindow = await windowTitled(tv);
  await until("the TV window in full screen", () => isFullscreen(tvWindow));
  await until("the TV window's menu bar hidden", async () => (await menuBar(tv))?.showing === false);
  await until("the TV page", async () => (await pageTitle(tv)) === "TV");
  assert.deepEqual(await geometry(tvWindow), { width: 1920, height: 1080 });
  await until(`"${toggleTv}" enabled and checked`, () => itemIs(admin, toggleTv, { enabled: true, checked: true }));
  await screenshot(tvWindow, "tv-window-fullscreen");
  assert.equal((await windowsTitled(tv)).length, 1);

  // The full-screen TV window covers the main window; the user brings the main window back
  // and opens the link again.
  await activate(main);
  await clickControl(admin, "Open TV display");
  await until("the TV window out of full screen", async () => !(await isFullscreen(tvWindow)));
  await until("the TV window's menu bar back", async () => (await menuBar(tv))?.showing === true);
  assert.deepEqual(await menuState(tv), [
    ["Toggle Full Screen", true, false],
    ["Check for Updates...", true, false],
  ]);
  await until(`"${toggleTv}" enabled, unchecked`, () => itemIs(admin, toggleTv, { enabled: true, checked: false }));
  assert.equal((await windowsTitled(tv)).length, 1);
  await activate(tvWindow);
  await screenshot(tvWindow, "tv-window-after-second-request");

  // The TV window's own "Toggle Full Screen" acts on the TV window.
  await clickMenuItem(tv, "Toggle Full Screen");
  await until("the TV window in full screen from its own menu", () => isFullscreen(tvWindow));
  await activate(main);
  await clickMenuItem(admin, toggleTv);
  await until("the TV window out of full screen from the admin menu", async () => !(await isFullscreen(tvWindow)));

  await closeAsUser(tvWindow);
  await until("the TV window gone", async () => (await windowsTitled(tv)).length === 0);
  await until(`"${toggleTv}" disabled after the TV window closed`, () =>
    itemIs(admin, toggleTv, { enabled: false, checked: false }),
  );
  await screenshot(main, "admin-after-tv-closed");
});

test("Open TV window opens the TV page at the monitor's corner once, and then only focuses it", async (t) => {
  const { main } = await startAdmin(t);
  await signInPage(admin, main);
  await clickControl(admin, "Continue to the admin area");
  await until(`"${openTv}" enabled`, () => itemIs(admin, openTv, { enabled: true }), { timeoutMs: 10_000 });

  await clickMenuItem(admin, openTv);
  const tvWindow = await windowTitled(tv);
  await until("the TV page", async () => (await pageTitle(tv)) === "TV");
  assert.equal(await isFullscreen(tvWindow), false);
  const size = await geometry(tvWindow);
  assert.equal(size.width, 1280);
  assert.ok(size.height > 720, `the menu bar above the 720 pixels of the page: ${size.height}`);
  // One monitor: the window's frame at its top-left corner, the page just inside the frame.
  // (Xvfb has one RandR output, and GTK counts no monitor without one, so two monitors cannot
  // be arranged here; the unit tests place the window against a list of two.)
  const at = await position(tvWindow);
  assert.ok(at.x >= 0 && at.x < 40 && at.y >= 0 && at.y < 60, `TV window at ${JSON.stringify(at)}`);
  await screenshot(tvWindow, "tv-window-from-menu");

  await activate(main);
  await clickMenuItem(admin, openTv);
  await until("the TV window focused again", async () => (await activeWindow()) === tvWindow);
  assert.equal((await windowsTitled(tv)).length, 1);
});

test("a script's window.open of /tv?fullscreen=1 reaches the shell too", async (t) => {
  const { main } = await startAdmin(t);
  await signInPage(admin, main);
  await clickControl(admin, "Continue to the admin area");
  await clickControl(admin, "Open TV window"); // the page's button: window.open("/tv?fullscreen=1")
  const [tvWindow] = await until("a TV window", () => windowsTitled(tv).then((found) => found.length && found), {
    timeoutMs: 10_000,
  });
  await until("the TV window in full screen", () => isFullscreen(tvWindow), { timeoutMs: 10_000 });
});

test("a script's window.open of /tv?fullscreen=1 from a timer, with no click, opens the TV window", async (t) => {
  // The demo's admin page asks for it 300 ms after it has loaded, as a shop does after sign-in.
  const { main } = await startAdmin(t, { QYN_DEMO_OPEN_TV: "1" });
  await signInPage(admin, main);
  await clickControl(admin, "Continue to the admin area");
  const tvWindow = await windowTitled(tv);
  await until("the TV window in full screen", () => isFullscreen(tvWindow));
  await until("the TV page", async () => (await pageTitle(tv)) === "TV");
  await screenshot(tvWindow, "tv-window-from-timer");
});
