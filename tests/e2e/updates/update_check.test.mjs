// "Check for Updates..." with the real admin shell, its native message boxes and the demo shop
// server, against an update server on the packaged endpoint (127.0.0.1:8747). The packaged key
// has no secret here, so the one install tried is the refusal of a package signed by another
// key: the error box, nothing run, the shop server still up. A copy the package manager keeps
// is told how its update comes, and downloads nothing.
//
// Each shell runs from a copy of the build output of its own (hard links, beside it): the
// updater looks at who else runs from the installed folder, and other tests run the build
// output's programs at the same time.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import {
  geometry,
  outDir,
  privateHome,
  screenshot,
  start,
  until,
  windowTitled,
} from "../harness.mjs";
import { shellEnvironment } from "../menus/support.mjs";
import { answer, checkForUpdates, messageBox, windowsNamed, xprop } from "./update_ui.mjs";

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const endpointPath = "/shop/admin/linux/x86_64/2.0.0";

/** The update server: answer() decides what the endpoint says; every path asked is kept. */
async function updateServer() {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    server.answer(request, response);
  });
  server.answer = (request, response) => response.writeHead(204).end();
  await new Promise((resolve) => server.listen(8747, "127.0.0.1", resolve));
  return { server, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

/** The admin shell from a copy of the build output; packageManaged marks the copy as the .deb does. */
async function startAdmin(t, { packageManaged = false } = {}) {
  const home = await privateHome();
  const installed = await mkdtemp(path.join(path.dirname(outDir), "update-check-"));
  await run("cp", ["-al", `${outDir}/.`, installed]);
  if (packageManaged) await writeFile(path.join(installed, ".managed-by-package-manager"), "");
  const shell = start(path.join(installed, "qyn-admin"), [], shellEnvironment(home));
  t.after(async () => {
    await shell.kill();
    await home.dispose();
    await rm(installed, { recursive: true, force: true });
  });
  const main = await windowTitled("QYN Admin");
  return { home, shell, main };
}

function offer(url, signature) {
  return JSON.stringify({
    version: "2.1.0",
    notes: "Test release",
    pub_date: "2026-12-01T00:00:00Z",
    platforms: { "linux-x86_64": { url, signature } },
  });
}

/** The endpoint offers 2.1.0 with a package it never gets to serve. */
function offerUnsignedPackage(updates) {
  updates.server.answer = (request, response) =>
    response.writeHead(200, { "content-type": "application/json" }).end(
      offer("http://127.0.0.1:8747/package", "c2lnbmF0dXJl"));
}

test("up to date, then an offer declined with Later", async (t) => {
  const updates = await updateServer();
  t.after(() => updates.close());
  const { main } = await startAdmin(t);

  await checkForUpdates(main);
  const upToDate = await messageBox(main, "the up-to-date message", "Information");
  await screenshot(upToDate, "update-up-to-date");
  assert.deepEqual(updates.requests, [endpointPath]);
  await answer(upToDate, "Return");

  offerUnsignedPackage(updates);
  await checkForUpdates(main);
  const offered = await messageBox(main, "the offer", "Information");
  await screenshot(offered, "update-offer");
  await answer(offered, "Escape");  // "Later"
  await sleep(500);
  assert.deepEqual(updates.requests, [endpointPath, endpointPath]);
  assert.deepEqual(await windowsNamed("Downloading update\u2026"), []);
});

test("a copy the package manager keeps is told how its update is installed, and downloads nothing",
  async (t) => {
    const updates = await updateServer();
    t.after(() => updates.close());
    const { main } = await startAdmin(t, { packageManaged: true });
    offerUnsignedPackage(updates);

    await checkForUpdates(main);
    const told = await messageBox(main, "the package manager's message", "Information");
    await screenshot(told, "update-package-managed");
    await answer(told, "Return");
    await sleep(500);
    assert.deepEqual(updates.requests, [endpointPath]);
    assert.deepEqual(await windowsNamed("Downloading update\u2026"), []);
  });

test("a package signed by another key is refused and the shop server keeps running", async (t) => {
  const updates = await updateServer();
  t.after(() => updates.close());
  const { home, shell, main } = await startAdmin(t);
  // The shop server's health answers before and after: it is never stopped for a refusal.
  const healthy = async () => {
    try {
      return (await fetch("http://127.0.0.1:4200/api/health")).ok;
    } catch {
      return false;
    }
  };
  await until("the shop server", healthy, { timeoutMs: 90_000 }).catch((error) => {
    t.diagnostic(shell.output().slice(-3000));
    throw error;
  });

  const marker = path.join(home.root, "installer-ran");
  const installer = path.join(home.root, "installer.run");
  await writeFile(installer,
    `#!/bin/sh\ntouch '${marker}'\nexit 0\n# ${"x".repeat(4 * 1048576)}\n`, { mode: 0o755 });
  await run("minisign", ["-G", "-W", "-f", "-p", path.join(home.root, "other.pub"),
                         "-s", path.join(home.root, "other.key")]);
  await run("minisign", ["-S", "-s", path.join(home.root, "other.key"), "-m", installer,
                         "-t", "qyn 2.1.0"]);
  const signature = Buffer.from(await readFile(`${installer}.minisig`)).toString("base64");
  const bytes = await readFile(installer);

  updates.server.answer = (request, response) => {
    if (request.url !== "/package") {
      response.writeHead(200, { "content-type": "application/json" })
        .end(offer("http://127.0.0.1:8747/package", signature));
      return;
    }
    // Slowly, so that the progress window can be seen while it counts.
    response.writeHead(200, { "content-length": bytes.length });
    let sent = 0;
    const step = 262144;
    const timer = setInterval(() => {
      response.write(bytes.subarray(sent, sent + step));
      sent += step;
      if (sent >= bytes.length) {
        clearInterval(timer);
        response.end();
      }
    }, 400);
  };

  await checkForUpdates(main);
  const offered = await messageBox(main, "the offer", "Information");
  await answer(offered, "Return");  // "Install now"

  const progress = await until("the progress window", async () =>
    (await windowsNamed("Downloading update\u2026"))[0]);
  // The artifact shows the counting line once the page had time to load (not asserted).
  await sleep(2000);
  await screenshot(progress, "update-progress");
  // The page fills the window: no menu bar above it.
  assert.deepEqual(await geometry(progress), { width: 360, height: 150 });
  // It asks the window manager for moving and closing only (Motif hints: flags 0x1, functions
  // 0x24). Resizing and maximizing, which its fixed size rules out too, are not offered; whether
  // minimizing is, is the window manager's policy: openbox keeps offering it whatever the hints.
  assert.match(await xprop(progress, "_MOTIF_WM_HINTS"), /= 0x1, 0x24,/);
  const actions = await xprop(progress, "_NET_WM_ALLOWED_ACTIONS");
  for (const action of ["MOVE", "CLOSE"]) assert.match(actions, new RegExp(`_NET_WM_ACTION_${action}\\b`));
  for (const action of ["RESIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT"]) {
    assert.doesNotMatch(actions, new RegExp(`_NET_WM_ACTION_${action}\\b`));
  }
  // It stays above the other windows.
  assert.match(await xprop(progress, "_NET_WM_STATE"), /_NET_WM_STATE_ABOVE/);

  const refused = await messageBox(main, "the error message", "Error");
  await screenshot(refused, "update-refused");
  assert.deepEqual(await windowsNamed("Downloading update\u2026"), []);
  assert.ok(updates.requests.includes("/package"));
  await answer(refused, "Return");

  assert.equal(existsSync(marker), false, "the installer must not run");
  assert.ok(shell.running(), "the shell goes on running the installed version");
  assert.ok(await healthy(), "the shop server keeps running");
});
