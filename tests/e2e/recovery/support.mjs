// What the recovery tests add to the harness: the admin shell on its sign-in page, the demo
// server's request log, its process under a shell, a demo server of a test's own, and the text
// of the page a window shows.
import { execFile, spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";

import { outDir, privateHome, screenshot, shellPath, start, until, windowTitled } from "../harness.mjs";
import { a11y, position, shellEnvironment, shopPortFree, signInPage } from "../menus/support.mjs";
import { descendsFrom } from "../shell/processes.mjs";

export const waitingTitle = "Waiting for the server";

/** The demo server's request log as entries ({ url, cache, ... }); none before the first. */
export function requestLog(file) {
  try {
    return readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch {
    return [];
  }
}

/** The requests for exactly this address. */
export const requestsFor = (file, url) => requestLog(file).filter((entry) => entry.url === url);

/** The viewport widths the server's pages reported, oldest first. */
export const viewportWidths = (file) =>
  requestLog(file)
    .map((entry) => entry.url.match(/^\/api\/viewport\?width=(\d+)$/)?.[1])
    .filter(Boolean)
    .map(Number);

/**
 * The admin shell in a private home, with the demo server's settings that `settings` gives for
 * that home, once its main window shows the server's sign-in page; ended after the test.
 */
export async function adminOnSignInPage(t, settings = () => ({})) {
  await shopPortFree();
  const home = await privateHome();
  const shell = start(shellPath("admin"), [], shellEnvironment(home, settings(home)));
  t.after(async () => {
    await shell.kill();
    await home.dispose();
  });
  const log = path.join(home.env.XDG_DATA_HOME, "QYN", "requests.log");
  const main = await windowTitled("QYN Admin");
  await signInPage("QYN Admin", main);
  return { home, shell, log, main };
}

/** The shop server's process below a shell: the Node.js process its keeper runs. */
export function serverProcessOf(shell) {
  return readdirSync("/proc").filter((entry) => /^\d+$/.test(entry)).map(Number).find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "node" && descendsFrom(pid, shell);
    } catch {
      return false;
    }
  });
}

/** Ends the shell's shop server as a crash does; the supervisor will start it again. */
export async function killServerOf(shell) {
  const pid = await until("the shop server's process", () => serverProcessOf(shell));
  process.kill(pid, "SIGKILL");
}

/**
 * The demo shop server on a port of its own, as a client's server on another machine: it can
 * be stopped and started again on the same port.
 */
export function demoServer(t, folder) {
  const port = 20000 + (process.pid % 20000);
  const origin = `http://127.0.0.1:${port}`;
  const log = path.join(folder, "requests.log");
  let child = null;
  const server = {
    origin,
    log,
    /** Starts it with the demo's switches in `demo` (QYN_DEMO_RECOVERY, ...), once it answers. */
    async start(demo = {}) {
      child = spawn(path.join(outDir, "node"), [path.join(outDir, "server/dist/src/main.js")], {
        env: {
          PATH: process.env.PATH,
          PORT: String(port),
          DB_PATH: path.join(folder, "shop.db"),
          QYN_DEMO_REQUEST_LOG: log,
          QYN_DEMO_STEP_DELAY_MS: "0",
          ...demo,
        },
        stdio: "ignore",
      });
      // Any answer will do: the demo listens only once it has booted, and in recovery mode its
      // health route answers 503.
      await until("the demo server", async () => (await fetch(`${origin}/api/health`)).status > 0);
    },
    async stop() {
      if (!child) return;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGKILL");
      await exited;
      child = null;
    },
  };
  t.after(() => server.stop());
  return server;
}

/** The texts of the page the window shows, one per paragraph or control. */
export const pageTexts = (title) => a11y("texts", title);

const run = promisify(execFile);

/**
 * A screenshot of the window once the waiting page has painted, saying the given text if one is
 * given: the accessibility tree knows the new page a moment before the old picture gives way,
 * so the picture is taken again until the "Try now" button shows in its blue.
 */
export async function waitingPageScreenshot(windowId, title, name, saying = null) {
  const button = await until(`"Try now" in "${title}"`, () => a11y("find", title, "Try now"));
  const corner = await position(windowId);
  const x = button.x - corner.x - 120; // inside the button, left of its label
  const y = button.y - corner.y;
  const says = async () => saying === null || (await pageTexts(title)).includes(saying);
  return until(`the waiting page painted in "${title}"`, async () => {
    if (!(await says())) return null;
    const file = await screenshot(windowId, name);
    const { stdout } = await run("convert", [file, "-format", `%[pixel:p{${x},${y}}]`, "info:"]);
    return /^srgb\(47,111,237\)$/.test(stdout.trim()) && (await says()) ? file : null;
  }, { timeoutMs: 30_000 });
}
