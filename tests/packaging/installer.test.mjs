// The per-user installer as a user runs it from a terminal: where it installs, the menu
// entries and icons it writes, what it refuses and what its uninstall keeps. The application
// folder is a small stand-in (its programs are copies of sleep), packed by the same script a
// release uses; the update mode is driven by the real shell in tests/e2e/updates.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { copyFile, mkdir, mkdtemp, readFile, readdir, rm, stat, truncate, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";

import { home as freshHome, pack, run, sourceDir, standInApp } from "./installer_support.mjs";

let root;
let installer;
let olderInstaller;

test.before(async () => {
  root = await mkdtemp(path.join(tmpdir(), "qyn-installer-"));
  const files = {
    "server/dist/src/main.js": { text: "// the shop server\n" },
    "qyn-admin": "/bin/sleep",
    "qyn-tv": "/bin/sleep",
  };
  for (const icon of ["32x32.png", "128x128.png", "128x128@2x.png", "icon.png"]) {
    files[`icons/${icon}`] = path.join(sourceDir, "icons", icon);
  }
  const app = await standInApp(path.join(root, "app"), files);
  installer = await pack(app, "2.1.0", path.join(root, "qyn_2.1.0_linux-x86_64.run"));
  olderInstaller = await pack(app, "2.0.0", path.join(root, "qyn_2.0.0_linux-x86_64.run"));
});

test.after(() => rm(root, { recursive: true, force: true }));

/** A fresh home; run() runs the installer there and resolves with its outcome. */
async function home() {
  const user = await freshHome(root);
  return { ...user, run: (args, program = installer) => user.run(program, args) };
}

const installedFiles = [".installed-version", "icons", "qyn-admin", "qyn-install-helper", "qyn-tv", "server"];

const execLine = async (entry) => (await readFile(entry, "utf8")).match(/^Exec=(.*)$/m)[1];
const unitExecLine = async (unit) => (await readFile(unit, "utf8")).match(/^ExecStart=(.*)$/m)[1];
const autostartEntry = (user, role) => path.join(user.folder, ".config", "autostart", `app.qyn.${role}.desktop`);
const unit = (user, role) => path.join(user.data, "systemd", "user", `qyn-${role}.service`);

/** systemd's own check of user units: it says nothing about a good one. */
async function verifyUnits(units) {
  const runtime = await mkdtemp(path.join(root, "runtime-"));
  const { stdout, stderr } = await run("systemd-analyze", ["--user", "verify", ...units],
    { env: { ...process.env, XDG_RUNTIME_DIR: runtime } });
  assert.equal(stdout + stderr, "", `systemd-analyze verify ${units.join(" ")}`);
}

test("installs into ~/.local/opt/qyn with an entry and icons for each role it holds", async () => {
  const user = await home();
  const outcome = await user.run([]);
  assert.equal(outcome.status, 0, outcome.stderr);
  assert.match(outcome.stdout, /QYN 2\.1\.0 is installed in .*\/\.local\/opt\/qyn\./);

  assert.deepEqual((await readdir(user.defaultPrefix)).sort(), installedFiles);
  assert.equal(await readFile(path.join(user.defaultPrefix, ".installed-version"), "utf8"), "2.1.0\n");
  assert.deepEqual((await readdir(path.dirname(user.defaultPrefix))).sort(), ["qyn", "qyn-installer.log"],
    "nothing left beside it but the installer's log");
  assert.equal(await execLine(user.entry("admin")), path.join(user.defaultPrefix, "qyn-admin"));
  assert.equal(await execLine(user.entry("tv")), path.join(user.defaultPrefix, "qyn-tv"));
  assert.equal(existsSync(user.entry("client")), false, "no entry for a role the folder lacks");
  await run("desktop-file-validate", [user.entry("admin"), user.entry("tv")]);
  for (const size of ["32x32", "128x128", "256x256", "512x512"]) {
    assert.ok(existsSync(path.join(user.data, "icons", "hicolor", size, "apps", "qyn.png")), size);
  }
  assert.equal(existsSync(autostartEntry(user, "tv")), false, "nothing starts at login unless asked");
});

test("--autostart tv starts QYN TV full screen at login; each role's user unit brings it back after a crash", async () => {
  const user = await home();
  const outcome = await user.run(["--autostart", "tv"]);
  assert.equal(outcome.status, 0, outcome.stderr);
  assert.match(outcome.stdout, /qyn-tv starts at login/);
  assert.equal(await execLine(autostartEntry(user, "tv")), `${path.join(user.defaultPrefix, "qyn-tv")} --fullscreen`);
  assert.equal(existsSync(autostartEntry(user, "admin")), false);
  await run("desktop-file-validate", [autostartEntry(user, "tv")]);

  assert.equal(await unitExecLine(unit(user, "admin")), path.join(user.defaultPrefix, "qyn-admin"));
  assert.equal(await unitExecLine(unit(user, "tv")), `${path.join(user.defaultPrefix, "qyn-tv")} --fullscreen`);
  assert.equal(existsSync(unit(user, "client")), false, "no unit for a role the folder lacks");
  assert.match(await readFile(unit(user, "tv"), "utf8"), /^Restart=on-failure$/m);
  await verifyUnits([unit(user, "admin"), unit(user, "tv")]);
});

test("installing again replaces the folder whole", async () => {
  const user = await home();
  assert.equal((await user.run([])).status, 0);
  await writeFile(path.join(user.defaultPrefix, "left-from-before"), "");
  const again = await user.run([]);
  assert.equal(again.status, 0, again.stderr);
  assert.equal(existsSync(path.join(user.defaultPrefix, "left-from-before")), false);
  assert.deepEqual((await readdir(path.dirname(user.defaultPrefix))).sort(), ["qyn", "qyn-installer.log"]);
});

test("a folder with spaces, quotes and dollars gets entries that quote it", async () => {
  const user = await home();
  const prefix = path.join(user.folder, 'My "Shop" $HOME apps', "qyn");
  const outcome = await user.run(["--prefix", prefix]);
  assert.equal(outcome.status, 0, outcome.stderr);
  const expected = `"${path.join(user.folder, 'My \\\\"Shop\\\\" \\\\$HOME apps', "qyn", "qyn-admin")}"`;
  assert.equal(await execLine(user.entry("admin")), expected);
  await run("desktop-file-validate", [user.entry("admin")]);
  // systemd reads the same folder back from its own quoting, and finds the program there.
  assert.equal((await user.run(["--prefix", prefix, "--autostart", "tv"])).status, 0);
  assert.equal(await execLine(autostartEntry(user, "tv")),
    `${expected.replace(/qyn-admin"$/, 'qyn-tv"')} --fullscreen`);
  await run("desktop-file-validate", [autostartEntry(user, "tv")]);
  // systemd takes no quote in a program's name: env runs it, from an argument in systemd's quoting.
  assert.equal(await unitExecLine(unit(user, "tv")),
    `/usr/bin/env "${path.join(user.folder, 'My \\"Shop\\" $$HOME apps', "qyn", "qyn-tv")}" --fullscreen`);
  await verifyUnits([unit(user, "admin"), unit(user, "tv")]);
});

test("refuses what it must not install over, and changes nothing", async (t) => {
  const damaged = path.join(root, "damaged.run");
  await copyFile(installer, damaged);
  // Cut short in its payload, as an interrupted download would leave it.
  const cutTo = (await stat(installer)).size - 1000;
  await truncate(damaged, cutTo);

  const cases = [
    {
      what: "a folder with other files",
      prepare: async (user) => {
        await mkdir(user.defaultPrefix, { recursive: true });
        await writeFile(path.join(user.defaultPrefix, "notes.txt"), "mine");
      },
      message: /is not empty and holds no QYN installation/,
      kept: ["notes.txt"],
    },
    {
      what: "a folder the package manager keeps",
      prepare: async (user) => {
        await mkdir(user.defaultPrefix, { recursive: true });
        await writeFile(path.join(user.defaultPrefix, ".managed-by-package-manager"), "");
        await copyFile("/bin/sleep", path.join(user.defaultPrefix, "qyn-admin"));
      },
      message: /belongs to the system's package manager/,
      kept: [".managed-by-package-manager", "qyn-admin"],
    },
    {
      what: "an installer cut short",
      program: damaged,
      message: new RegExp(`is ${cutTo} bytes long instead of ${cutTo + 1000}\\. Download it again\\.`),
    },
    {
      what: "a copy that runs from the folder",
      prepare: async (user) => {
        assert.equal((await user.run([])).status, 0);
        const running = spawn(path.join(user.defaultPrefix, "qyn-admin"), ["60"], { stdio: "ignore" });
        t.after(() => running.kill("SIGKILL"));
        await new Promise((resolve) => running.on("spawn", resolve));
      },
      message: /QYN is running from .*: close it, then run the installer again/,
      kept: installedFiles,
    },
    {
      what: "an older version over a newer one",
      prepare: async (user) => assert.equal((await user.run([])).status, 0),
      program: olderInstaller,
      message: /QYN 2\.1\.0 is installed in .*, newer than this installer's 2\.0\.0: nothing changed\. To go back to 2\.0\.0, uninstall QYN first\./,
      kept: installedFiles,
    },
    { what: "an unknown option", args: ["--force"], message: /unknown option --force/ },
    { what: "a login start of no role", args: ["--autostart", "kiosk"],
      message: /--autostart takes a role: admin, client or tv \(not "kiosk"\)/ },
    { what: "a login start of a role the installer lacks", args: ["--autostart", "client"],
      message: /this installer holds no qyn-client to start at login: nothing changed/ },
    { what: "a login start without a role", args: ["--autostart"], message: /--autostart needs a value/ },
    { what: "a login start with an uninstall", args: ["--uninstall", "--autostart", "tv"],
      message: /--autostart goes with an installation/ },
    { what: "a folder not given", args: ["--prefix"], message: /--prefix needs a value/ },
    { what: "the home folder itself", args: ["--prefix", "."], message: /cannot be the installation folder/ },
    { what: "an update without the shell to wait for", args: ["--update", "/x/qyn-admin"],
      message: /--update needs --wait/ },
  ];
  for (const c of cases) {
    const user = await home();
    await c.prepare?.(user);
    const contentOf = (file) => (existsSync(file) ? readFile(file, "utf8") : null);
    const version = path.join(user.defaultPrefix, ".installed-version");
    const entriesBefore = await contentOf(user.entry("admin"));
    const versionBefore = await contentOf(version);
    const outcome = await user.run(c.args ?? [], c.program);
    assert.notEqual(outcome.status, 0, c.what);
    assert.match(outcome.stderr, c.message, c.what);
    if (c.kept) assert.deepEqual((await readdir(user.defaultPrefix)).sort(), c.kept.sort(), c.what);
    else assert.equal(existsSync(user.defaultPrefix), false, c.what);
    assert.equal(await contentOf(user.entry("admin")), entriesBefore, c.what);
    assert.equal(await contentOf(version), versionBefore, c.what);
    assert.deepEqual((await readdir(path.dirname(user.defaultPrefix)).catch(() => [])).filter((name) =>
      name.startsWith(".")), [], `${c.what}: nothing left beside the folder`);
  }
});

test("uninstall removes its folder and entries, keeps another installation's and the user's data",
  async () => {
    const user = await home();
    const other = path.join(user.folder, "other", "qyn");
    assert.equal((await user.run(["--prefix", other, "--autostart", "tv"])).status, 0);
    assert.equal((await user.run(["--autostart", "tv"])).status, 0);  // the entries now start this one
    // The user's own login start of something else.
    const own = autostartEntry(user, "own");
    await writeFile(own, "[Desktop Entry]\nType=Application\nName=Own\nExec=/usr/bin/own\n");
    const kept = [
      path.join(user.folder, ".config", "app.qyn.admin", "shell-config.json"),
      path.join(user.data, "app.qyn.admin", "logs", "server-output.log"),
      path.join(user.data, "QYN", "shop.db"),
    ];
    for (const file of kept) {
      await mkdir(path.dirname(file), { recursive: true });
      await writeFile(file, "kept");
    }

    const otherGone = await user.run(["--uninstall", "--prefix", other]);
    assert.equal(otherGone.status, 0, otherGone.stderr);
    assert.equal(existsSync(other), false);
    assert.equal(await execLine(user.entry("admin")), path.join(user.defaultPrefix, "qyn-admin"));
    assert.ok(existsSync(path.join(user.data, "icons", "hicolor", "32x32", "apps", "qyn.png")));
    assert.equal(await execLine(autostartEntry(user, "tv")), `${path.join(user.defaultPrefix, "qyn-tv")} --fullscreen`);
    assert.equal(await unitExecLine(unit(user, "tv")), `${path.join(user.defaultPrefix, "qyn-tv")} --fullscreen`);

    const gone = await user.run(["--uninstall"]);
    assert.equal(gone.status, 0, gone.stderr);
    assert.equal(existsSync(user.defaultPrefix), false);
    assert.equal(existsSync(user.entry("admin")), false);
    assert.equal(existsSync(path.join(user.data, "icons", "hicolor", "32x32", "apps", "qyn.png")), false);
    assert.equal(existsSync(autostartEntry(user, "tv")), false, "it no longer starts at login");
    assert.equal(existsSync(unit(user, "tv")), false);
    assert.equal(existsSync(unit(user, "admin")), false);
    assert.equal(await execLine(own), "/usr/bin/own", "the user's own login start stays");
    for (const file of kept) assert.equal(await readFile(file, "utf8"), "kept", file);
  });
