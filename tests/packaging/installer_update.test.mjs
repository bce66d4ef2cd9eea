// The per-user installer updating a copy as the shell starts it (--update, --wait), with
// stand-in application folders: a logout, a power cut or the out-of-memory killer ending it
// at any of its steps, a version that is not newer, a second installer, and a program that
// still runs from the folder. The shell's side of the round trip is in tests/e2e/updates.
//
// The stand-in roles are scripts that note their version and process id in $HOME/started and
// then wait, as a shell would keep running; "--version" makes them tell their version and end.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { lstat, mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { home, pack, run, standInApp } from "./installer_support.mjs";

const versions = ["1.9.0", "2.0.0", "2.1.0", "2.2.0"];

let root;
const packages = {};
const trees = {};

const role = (version) => ({
  text: `#!/bin/sh
[ "\${1:-}" = --version ] && { echo ${version}; exit 0; }
echo "${version} $$" >> "$HOME/started"
exec sleep 600
`,
});

/** Every file and folder below folder, with a digest of each file's bytes. */
async function tree(folder, prefix = "") {
  const entries = [];
  for (const name of (await readdir(path.join(folder, prefix))).sort()) {
    const relative = path.join(prefix, name);
    const file = path.join(folder, relative);
    if ((await lstat(file)).isDirectory()) {
      entries.push(`${relative}/`, ...(await tree(folder, relative)));
    } else {
      entries.push(`${relative} ${createHash("sha256").update(await readFile(file)).digest("hex")}`);
    }
  }
  return entries;
}

before(async () => {
  root = await mkdtemp(path.join(tmpdir(), "qyn-installer-update-"));
  const make = async (name, version, admin) => {
    const app = await standInApp(path.join(root, name), {
      "qyn-admin": admin,
      "node": "/bin/sleep",
      "server/dist/src/main.js": { text: `// the shop server ${version}\n` },
    });
    packages[name] = await pack(app, version, path.join(root, `${name}.run`));
    // What the installed folder holds: the payload and the version it records.
    const installed = await tree(app);
    installed.push(`.installed-version ${createHash("sha256").update(`${version}\n`).digest("hex")}`);
    trees[name] = installed.sort();
  };
  for (const version of versions) await make(version, version, role(version));
  // A new copy whose shell ends at once: the update is rolled back.
  await make("broken", "2.1.0", { text: "#!/bin/sh\nexit 3\n" });
});

after(() => rm(root, { recursive: true, force: true }));

/** A home with version 2.0.0 installed for its user. */
async function installed(env = {}) {
  const user = await home(root, env);
  const outcome = await user.run(packages["2.0.0"]);
  assert.equal(outcome.status, 0, outcome.stderr);
  return {
    ...user,
    executable: path.join(user.defaultPrefix, "qyn-admin"),
    log: `${user.defaultPrefix}-installer.log`,
  };
}

/** A process id that has just ended: the shell the installer waits for is gone already. */
async function endedShell() {
  const child = spawn("true");
  await new Promise((resolve) => child.on("exit", resolve));
  return child.pid;
}

/** Starts an update as the shell does; exited resolves with its status. */
async function startUpdate(user, name, env = {}) {
  const installer = spawn("sh", [packages[name], "--update", user.executable, "--wait",
    String(await endedShell())], { env: { ...user.env, ...env }, stdio: "ignore" });
  const exited = new Promise((resolve) => installer.on("exit", (code) => resolve(code)));
  return { installer, exited };
}

const state = async (pid) => (await readFile(`/proc/${pid}/stat`, "utf8").catch(() => ""))
  .replace(/^.*\) /s, "")[0];

async function until(what, probe, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await probe())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** Runs an update until it stops itself at the step named, then kills it there. */
async function killAt(user, name, step) {
  const { installer, exited } = await startUpdate(user, name, { QYN_INSTALLER_TEST_PAUSE_AT: step });
  await until(`the installer at "${step}"`, async () => (await state(installer.pid)) === "T");
  installer.kill("SIGKILL");
  await exited;
}

/** Ends the roles the installers started: the shell would be closed before the next update. */
async function endStartedRoles(user) {
  const started = await readFile(path.join(user.folder, "started"), "utf8").catch(() => "");
  for (const line of started.trim().split("\n").filter(Boolean)) {
    try {
      process.kill(Number(line.split(" ")[1]), "SIGKILL");
    } catch {}
  }
}

const beside = async (user) => (await readdir(path.dirname(user.defaultPrefix))).sort();

// Each takes a while, mostly waiting: they run side by side.
describe("an update as the shell starts it", { concurrency: true }, () => {
  it("killed at any step of an update, the folder is whole, old or new, and the next update " +
    "leaves nothing beside it", { concurrency: true }, async (t) => {
    const cases = [
      { step: "locked", update: "2.1.0", left: "2.0.0" },
      { step: "unpacked", update: "2.1.0", left: "2.0.0" },
      { step: "replaced", update: "2.1.0", left: "2.1.0" },
      { step: "started", update: "2.1.0", left: "2.1.0" },
      { step: "kept", update: "2.1.0", left: "2.1.0" },
      { step: "emptied", update: "2.1.0", left: "2.1.0" },
      { step: "rolled-back", update: "broken", left: "2.0.0" },
    ];
    await Promise.all(cases.map((c) => t.test(`at "${c.step}" of ${c.update}`, async () => {
      const user = await installed();
      try {
        await killAt(user, c.update, c.step);
        assert.deepEqual(await tree(user.defaultPrefix), trees[c.left], "a whole copy");
        const { stdout } = await run(user.executable, ["--version"]);
        assert.equal(stdout.trim(), c.left, "it starts");

        await endStartedRoles(user);
        const next = await startUpdate(user, "2.2.0");
        assert.equal(await next.exited, 0, await readFile(user.log, "utf8"));
        assert.deepEqual(await tree(user.defaultPrefix), trees["2.2.0"]);
        assert.deepEqual(await beside(user), ["qyn", "qyn-installer.log"]);
        assert.match(await readFile(user.log, "utf8"), /QYN 2\.2\.0 runs \(process \d+\); the old copy is removed\n$/);
      } finally {
        await endStartedRoles(user);
      }
    })));
  });

  it("a version that is not newer is refused: the installed copy reopens unchanged, and why is logged",
    async () => {
      for (const offered of ["2.0.0", "1.9.0"]) {
        const user = await installed();
        const update = await startUpdate(user, offered);
        assert.equal(await update.exited, 1, offered);
        assert.deepEqual(await tree(user.defaultPrefix), trees["2.0.0"], offered);
        assert.deepEqual(await beside(user), ["qyn", "qyn-installer.log"], offered);
        assert.match(await readFile(user.log, "utf8"),
          new RegExp(`QYN ${offered.replaceAll(".", "\\.")} is not newer than the installed 2\\.0\\.0; .* stays as it was\n$`));
        await until("the installed copy to reopen", async () =>
          (await readFile(path.join(user.folder, "started"), "utf8").catch(() => "")).startsWith("2.0.0 "));
        await endStartedRoles(user);
      }
    });

  it("a second installer keeps off the folder while an update works on it", async () => {
    const user = await installed();
    try {
      const update = await startUpdate(user, "2.1.0", { QYN_INSTALLER_TEST_PAUSE_AT: "unpacked" });
      await until("the update at work", async () => (await state(update.installer.pid)) === "T");

      const second = await user.run(packages["2.2.0"]);
      assert.notEqual(second.status, 0);
      assert.match(second.stderr, /another QYN installer is working on .*: wait until it has finished, then run this one again/);
      assert.deepEqual(await tree(user.defaultPrefix), trees["2.0.0"]);

      update.installer.kill("SIGCONT");
      assert.equal(await update.exited, 0);
      assert.deepEqual(await tree(user.defaultPrefix), trees["2.1.0"]);
      assert.deepEqual(await beside(user), ["qyn", "qyn-installer.log"]);
    } finally {
      await endStartedRoles(user);
    }
  });

  it("a program that keeps running from the folder after the shell ended leaves it unchanged",
    async () => {
      const user = await installed();
      const server = spawn(path.join(user.defaultPrefix, "node"), ["600"], { stdio: "ignore" });
      try {
        await new Promise((resolve) => server.on("spawn", resolve));
        const update = await startUpdate(user, "2.1.0");
        assert.equal(await update.exited, 1);
        assert.deepEqual(await tree(user.defaultPrefix), trees["2.0.0"]);
        assert.match(await readFile(user.log, "utf8"),
          new RegExp(`process ${server.pid} .*/qyn/node runs from .*; .* stays as it was\n$`));
        await until("the installed copy to reopen", async () => existsSync(path.join(user.folder, "started")));
      } finally {
        server.kill("SIGKILL");
        await endStartedRoles(user);
      }
    });
});
