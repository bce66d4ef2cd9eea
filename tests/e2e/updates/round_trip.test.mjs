// The whole road of an update with the real executables: version A installed for one user by
// the per-user installer, version B published as static files on 127.0.0.1:8747 and signed
// with this build folder's throwaway key, "Check for Updates..." and "Install now" in A's
// admin shell, and B reopening on its own with the shop's configuration, output log and data
// as they were. A package that does not verify leaves A running; a new copy that does not
// start is rolled back and A reopens.
//
// A and B are the admin entry linked against other packaged configurations (2.0.0 and 2.1.0,
// the throwaway key, the static site's endpoint); node, the server and the icons are the
// build's. Packages are made with the scripts a release uses, compressed with gzip for speed.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { copyFile, cp, mkdir, mkdtemp, readFile, readdir, readlink, rm, truncate, writeFile }
  from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { outDir, privateHome, screenshot, start, until, windowsTitled } from "../harness.mjs";
import { answer, checkForUpdates, messageBox, progressWindows } from "./update_ui.mjs";

const run = promisify(execFile);
const sourceDir = process.env.QYN_SOURCE_DIR;
const variants = { a: process.env.QYN_ROUND_TRIP_A, b: process.env.QYN_ROUND_TRIP_B };
const updateKey = process.env.QYN_UPDATE_KEY;
const siteUrl = "http://127.0.0.1:8747";
const packaging = (...parts) => path.join(sourceDir, "packaging", ...parts);

const digest = async (file) => createHash("sha256").update(await readFile(file)).digest("hex");

/**
 * An application folder: the build's resources with the variant's admin executable, both
 * stripped as a release strips them: smaller packages are quicker to make and to unpack.
 */
async function stage(root, variant, name) {
  const common = path.join(root, "stage", "common");
  if (!existsSync(common)) {
    await mkdir(common, { recursive: true });
    for (const entry of ["node", "qyn-server-keeper", "qyn-install-helper", "server", "ui", "media",
      "icons"]) {
      await cp(path.join(outDir, entry), path.join(common, entry), { recursive: true });
    }
    for (const program of ["node", "qyn-server-keeper", "qyn-install-helper"]) {
      await run("strip", ["--strip-unneeded", path.join(common, program)]);
    }
  }
  const app = path.join(root, "stage", name, "app");
  await cp(common, app, { recursive: true });
  await copyFile(path.join(variant, "qyn-admin"), path.join(app, "qyn-admin"));
  await run("strip", ["--strip-unneeded", path.join(app, "qyn-admin")]);
  return app;
}

async function makeInstaller(app, version, output) {
  await run(packaging("installer", "make-installer.sh"), [app, version, output, "gzip"]);
  return output;
}

/** Publishes an installer as the release does, signed with the key given. */
async function publish(installer, version, key, site) {
  await run(packaging("update-site.sh"), ["publish", installer, version, key, siteUrl, site]);
}

/**
 * A static file server on the packaged endpoint's port, serving one folder at about 8 MB/s,
 * as an update server across a network would: on the loopback the package would arrive in a
 * blink, and the progress window would come and go between two looks at the screen.
 */
async function staticServer(t, site) {
  const server = http.createServer(async (request, response) => {
    const file = path.join(site, decodeURIComponent(new URL(request.url, siteUrl).pathname));
    if (!file.startsWith(`${site}/`) && file !== `${site}/`) return response.writeHead(403).end();
    let body;
    try {
      body = await readFile(file);
    } catch {
      return response.writeHead(file.endsWith("/") ? 200 : 404).end();
    }
    response.writeHead(200, { "Content-Length": body.length });
    const chunk = 256 * 1024;
    for (let at = 0; at < body.length && !response.destroyed; at += chunk) {
      response.write(body.subarray(at, at + chunk));
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    response.end();
  });
  await new Promise((resolve) => server.listen(8747, "127.0.0.1", resolve));
  const stop = async () => {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  };
  t.after(stop);
  await until("the static update server", async () => {
    try {
      return (await fetch(`${siteUrl}/`)).ok;
    } catch {
      return false;
    }
  }, { timeoutMs: 30_000 });
  return { stop };
}

/** The processes whose executable lies under the folder (the shells and their servers). */
async function processesUnder(folder) {
  const found = [];
  for (const pid of await readdir("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    const exe = await readlink(`/proc/${pid}/exe`).catch(() => "");
    if (exe.startsWith(`${folder}/`)) found.push(Number(pid));
  }
  return found;
}

/** A user's home with version A installed by the per-user installer, and its shell running. */
async function installedA(t, packages) {
  const home = await privateHome();
  const env = { ...home.env, TMPDIR: path.join(home.root, "tmp") };
  await mkdir(env.TMPDIR);
  t.after(async () => {
    for (const pid of await processesUnder(home.root)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    await home.dispose();
  });

  const { stdout } = await run("sh", [packages.a], { env });
  t.diagnostic(stdout.trim());
  const folder = path.join(env.HOME, ".local", "opt", "qyn");
  const entry = await readFile(path.join(env.XDG_DATA_HOME, "applications", "app.qyn.admin.desktop"), "utf8");
  const exec = entry.match(/^Exec=(.*)$/m)[1];
  assert.equal(exec, path.join(folder, "qyn-admin"));

  const files = {
    folder,
    config: path.join(env.XDG_CONFIG_HOME, "app.qyn.admin", "shell-config.json"),
    outputLog: path.join(env.XDG_DATA_HOME, "app.qyn.admin", "logs", "server-output.log"),
    shopData: path.join(env.XDG_DATA_HOME, "QYN", "shop.db"),
    requests: path.join(env.XDG_DATA_HOME, "QYN", "requests.log"),
    installerLog: `${folder}-installer.log`,
  };
  await mkdir(path.dirname(files.config), { recursive: true });
  await writeFile(files.config, '{\n  "serverUrl": null,\n  "serverLaunch": "bundled"\n}\n');
  // An earlier update was cut short and left its copy beside the folder: the shell's start
  // removes it.
  const leftover = path.join(path.dirname(folder), ".qyn.update.Xy12Ab");
  await mkdir(path.join(leftover, "app"), { recursive: true });
  await writeFile(path.join(leftover, ".qyn-installer-work"), "QYN installer work folder\n");
  await writeFile(path.join(leftover, "app", "qyn-admin"), "a copy of the application\n");

  const shell = start(exec, [], env);
  const main = await mainWindow();
  await identitySeen(files, "2.0.0", 1, shell);
  await until("the interrupted update's copy to be removed", async () => !existsSync(leftover));
  return { home, env, files, shell, main };
}

async function mainWindow(except = []) {
  return until("the admin shell's main window", async () => {
    const found = (await windowsTitled("QYN Admin")).filter((id) => !except.includes(id));
    return found.length === 1 ? found[0] : null;
  }, { timeoutMs: 90_000 });
}

/** The shop server's pages have reported this shell version `count` times. */
async function identitySeen(files, version, count, shell) {
  const seen = async () => {
    const log = await readFile(files.requests, "utf8").catch(() => "");
    return log.split("\n").filter((line) => line.includes(`/api/shell-identity?version=${version}&role=admin`))
      .length >= count;
  };
  await until(`version ${version}'s shell on the shop server's page`, seen, { timeoutMs: 90_000 })
    .catch((error) => {
      if (shell) console.error(shell.output().slice(-3000));
      throw error;
    });
}

const healthy = async () => {
  try {
    return (await fetch("http://127.0.0.1:4200/api/health")).ok;
  } catch {
    return false;
  }
};

async function windowPid(windowId) {
  const { stdout } = await run("xprop", ["-id", windowId, "_NET_WM_PID"], { env: process.env });
  return Number(stdout.match(/= (\d+)/)?.[1]);
}

async function installNow(main) {
  await checkForUpdates(main);
  const offered = await messageBox(main, "the offer");
  await answer(offered, "Return");
  return Date.now();
}

/** What the update must leave as it was. */
async function snapshot(files) {
  return {
    config: await readFile(files.config, "utf8"),
    outputLog: await readFile(files.outputLog, "utf8"),
    shopData: JSON.parse(await readFile(files.shopData, "utf8")),
  };
}

async function assertKept(files, before) {
  assert.equal(await readFile(files.config, "utf8"), before.config, "the configuration is untouched");
  const outputLog = await readFile(files.outputLog, "utf8");
  assert.ok(outputLog.startsWith(before.outputLog), "the output log goes on where it was");
  assert.ok(outputLog.length > before.outputLog.length, "the reopened shell's server writes on");
  assert.deepEqual(JSON.parse(await readFile(files.shopData, "utf8")).orders, before.shopData.orders);
}

/**
 * The installer's last log line says how the update ended; by then nothing of it is left
 * beside the installed folder or in the temporary folder.
 */
async function installerFinished(env, files, lastLine) {
  await until("the installer to finish", async () =>
    (await readFile(files.installerLog, "utf8")).trimEnd().endsWith(lastLine), { timeoutMs: 60_000 });
  const beside = await readdir(path.dirname(files.folder));
  assert.deepEqual(beside.filter((name) => name.startsWith(".")), [], beside.join(", "));
  assert.deepEqual(await readdir(env.TMPDIR), []);
}

const artifacts = process.env.QYN_E2E_ARTIFACTS;
let packages;

test.before(async () => {
  const root = await mkdtemp(path.join(tmpdir(), "qyn-round-trip-"));
  const otherKey = path.join(root, "other.key");
  await run("minisign", ["-G", "-W", "-f", "-p", `${otherKey}.pub`, "-s", otherKey]);
  const a = await stage(root, variants.a, "a");
  const b = await stage(root, variants.b, "b");
  const broken = await stage(root, variants.b, "broken");
  // A program that crashes as it starts: cut short to its first 64 KiB.
  await truncate(path.join(broken, "qyn-admin"), 65536);
  await mkdir(path.join(root, "broken"));
  packages = {
    root,
    otherKey,
    a: await makeInstaller(a, "2.0.0", path.join(root, "qyn_2.0.0_linux-x86_64.run")),
    b: await makeInstaller(b, "2.1.0", path.join(root, "qyn_2.1.0_linux-x86_64.run")),
    broken: await makeInstaller(broken, "2.1.0", path.join(root, "broken", "qyn_2.1.0_linux-x86_64.run")),
    aShell: await digest(path.join(a, "qyn-admin")),
    bShell: await digest(path.join(b, "qyn-admin")),
  };
  await rm(path.join(root, "stage"), { recursive: true });
  await mkdir(artifacts, { recursive: true });
});

test.after(() => packages && rm(packages.root, { recursive: true, force: true }));

test("a refused package leaves A running; then B installs, reopens and finds everything kept",
  async (t) => {
    const { home, env, files, shell, main } = await installedA(t, packages);
    assert.ok(await healthy());

    // Signed with a key the build does not trust.
    const refusedSite = path.join(home.root, "site-refused");
    await publish(packages.b, "2.1.0", packages.otherKey, refusedSite);
    const refusedServer = await staticServer(t, refusedSite);
    await installNow(main);
    const refused = await messageBox(main, "the error message");
    await screenshot(refused, "round-trip-refused");
    await answer(refused, "Return");
    assert.ok(shell.running(), "A goes on running");
    assert.ok(await healthy(), "A's shop server keeps running");
    assert.equal(await digest(path.join(files.folder, "qyn-admin")), packages.aShell);
    assert.doesNotMatch(await readFile(files.installerLog, "utf8"), /updating/, "no installer ran");
    await refusedServer.stop();

    const site = path.join(home.root, "site");
    await publish(packages.b, "2.1.0", updateKey, site);
    await staticServer(t, site);
    const before = await snapshot(files);

    const installClicked = await installNow(main);
    await until("the progress window", async () => (await progressWindows()).length > 0);
    assert.equal(await shell.exited, 0, "A ends by itself");
    const reopened = await mainWindow();
    const reopenedAfterMs = Date.now() - installClicked;
    const reopenedPid = await windowPid(reopened);
    assert.notEqual(reopenedPid, shell.child.pid);
    t.diagnostic(`from "Install now" to B's window: ${reopenedAfterMs} ms`);
    await writeFile(path.join(artifacts, "reopened-after-ms.txt"), `${reopenedAfterMs}\n`);

    await identitySeen(files, "2.1.0", 1);
    await until("B's shop server", healthy, { timeoutMs: 90_000 });
    await screenshot(reopened, "round-trip-reopened");
    assert.equal(await digest(path.join(files.folder, "qyn-admin")), packages.bShell);
    assert.ok((await processesUnder(files.folder)).includes(reopenedPid), "B runs from the folder");
    await assertKept(files, before);

    await installerFinished(env, files, "the old copy is removed");
  });

test("a new copy that does not start is rolled back and A reopens", async (t) => {
  const { home, env, files, shell, main } = await installedA(t, packages);
  const site = path.join(home.root, "site");
  await publish(packages.broken, "2.1.0", updateKey, site);
  await staticServer(t, site);
  const before = await snapshot(files);

  await installNow(main);
  assert.equal(await shell.exited, 0, "A ends by itself");
  const reopened = await mainWindow();
  await identitySeen(files, "2.0.0", 2);
  await until("A's shop server again", healthy, { timeoutMs: 90_000 });
  assert.equal(await digest(path.join(files.folder, "qyn-admin")), packages.aShell);
  assert.ok((await processesUnder(files.folder)).includes(await windowPid(reopened)), "A runs again");
  await assertKept(files, before);

  await installerFinished(env, files, "the new copy did not start: the old copy is back and reopened");
});
