// The admin shell when its shop server goes away under a page: the main window and the TV
// window show the waiting page, say what the supervisor does, and get their pages back by
// themselves once the server answers again; a page that asks for the TV window in full screen
// as it loads, loaded again that way, leaves the TV window as the user had it.
import assert from "node:assert/strict";
import { rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";

import { activate, screenshot, until, windowTitled } from "../harness.mjs";
import { clickControl, holds, isFullscreen, pageTitle, pressKey } from "../menus/support.mjs";
import {
  adminOnSignInPage,
  killServerOf,
  pageTexts,
  requestsFor,
  waitingPageScreenshot,
  waitingTitle,
} from "./support.mjs";

const admin = "QYN Admin";
const tv = "QYN TV";
const backoffText =
  "The server stopped unexpectedly and is being started again. The page opens again by itself " +
  "as soon as the server answers.";

/** Waits for the window's waiting page to say that the server is being started again. */
async function waitingPageSayingBackoff(t, windowId, title, name) {
  await until(`the waiting page in "${title}"`, async () => (await pageTitle(title)) === waitingTitle);
  try {
    t.diagnostic(`screenshot: ${await waitingPageScreenshot(windowId, title, name, backoffText)}`);
  } catch (error) {
    t.diagnostic(`screenshot: ${await screenshot(windowId, `${name}-not-as-expected`)}`);
    throw error;
  }
}

test("the admin and TV pages wait for a server that went away and come back by themselves", async (t) => {
  // While this file exists the server fails every start at once, so the supervisor backs off.
  const downFile = (home) => path.join(home.root, "server-down");
  const { home, shell, log, main } = await adminOnSignInPage(t, (home) => ({
    QYN_DEMO_OPEN_TV: "1",
    QYN_DEMO_DOWN_WHILE: downFile(home),
    QYN_DEMO_PAGE_DELAY_MS: "1500",
  }));
  const serverDown = downFile(home);

  // The admin page asks for the TV window in full screen from a timer as it loads.
  await clickControl(admin, "Continue to the admin area");
  const tvWindow = await windowTitled(tv);
  await until("the TV window in full screen", () => isFullscreen(tvWindow));
  await until("the TV page", async () => (await pageTitle(tv)) === "TV");
  await until("the admin page", async () => (await pageTitle(admin)) === "Admin");

  // The server goes away while the admin page is on its way (the demo answers pages late).
  await activate(main);
  const adminRequests = requestsFor(log, "/admin").length;
  await writeFile(serverDown, "");
  await pressKey("F5");
  await until("the reload on its way to the server", () => requestsFor(log, "/admin").length > adminRequests);
  await killServerOf(shell.child.pid);

  await waitingPageSayingBackoff(t, main, admin, "admin-waiting-page");
  assert.ok((await pageTexts(admin)).includes("Address: http://127.0.0.1:4200/admin"));

  await rm(serverDown);
  await until("the admin page back without a click", async () => (await pageTitle(admin)) === "Admin", {
    timeoutMs: 90_000,
  });
  // Loaded again, the page asked for the TV window in full screen once more; the request is
  // made 300 ms after the page has loaded. The TV window stays as it was.
  await holds("the TV window still in full screen", () => isFullscreen(tvWindow), { forMs: 4000 });

  // The TV window's own page: the server goes away, and the user reloads the TV page.
  await writeFile(serverDown, "");
  await killServerOf(shell.child.pid);
  await activate(tvWindow);
  await pressKey("F5");
  await waitingPageSayingBackoff(t, tvWindow, tv, "tv-window-waiting-page");
  assert.ok(await isFullscreen(tvWindow));
  await rm(serverDown);
  await until("the TV page back without a click", async () => (await pageTitle(tv)) === "TV", {
    timeoutMs: 90_000,
  });
  assert.ok(shell.running());
});
