// What the end-to-end tests share: a private home for each shell, the shell as a child
// process, the X display seen through xdotool and xwininfo, and polling with a deadline.
import { execFile, spawn } from "node:child_process";
import { mkdtemp, mkdir, readFile, rm } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

export const outDir = process.env.QYN_OUT_DIR;
export const probePath = process.env.QYN_PROBE;
export const artifactsDir = process.env.QYN_E2E_ARTIFACTS ?? tmpdir();
export const shellPath = (role) => path.join(outDir, `qyn-${role}`);

export const roles = {
  admin: { title: "QYN Admin", width: 1100, height: 800 },
  client: { title: "QYN Client", width: 1024, height: 768 },
  tv: { title: "QYN TV", width: 1280, height: 720 },
};

/** Polls probe until it answers something truthy; fails naming what never happened. */
export async function until(what, probe, { timeoutMs = 60_000, everyMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`gave up waiting for ${what}${lastError ? `: ${lastError.message}` : ""}`);
    }
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

/** A fresh home with its own XDG folders, removed by dispose(). */
export async function privateHome() {
  const root = await mkdtemp(path.join(tmpdir(), "qyn-e2e-"));
  const folder = (name) => path.join(root, name);
  for (const name of ["home", "config", "data", "cache", "state", "runtime"]) {
    await mkdir(folder(name), { mode: 0o700 });
  }
  const env = {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    HOME: folder("home"),
    XDG_CONFIG_HOME: folder("config"),
    XDG_DATA_HOME: folder("data"),
    XDG_CACHE_HOME: folder("cache"),
    XDG_STATE_HOME: folder("state"),
    XDG_RUNTIME_DIR: folder("runtime"),
    // No session bus here: keep GTK from looking for the accessibility bus and dconf.
    NO_AT_BRIDGE: "1",
    GSETTINGS_BACKEND: "memory",
  };
  // WebKit's helper processes end a moment after the shell and may still be writing caches.
  const dispose = () =>
    rm(root, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 }).catch((error) =>
      console.error(`could not remove ${root}: ${error.message}`));
  return { root, env, dispose };
}

/** Starts an executable; exited resolves with its exit code (or signal name). */
export function start(executable, args, env) {
  const child = spawn(executable, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => resolve(code ?? signal));
  });
  let done = false;
  exited.then(() => (done = true));
  return {
    child,
    exited,
    output: () => output,
    running: () => !done,
    async kill() {
      if (done) return;
      child.kill("SIGKILL");
      await exited;
    },
  };
}

/** Whether the demo shop server's request log (QYN_DEMO_REQUEST_LOG) holds a request for url. */
export async function requested(log, url) {
  try {
    const lines = (await readFile(log, "utf8")).split("\n").filter(Boolean);
    return lines.some((line) => JSON.parse(line).url === url);
  } catch {
    return false; // no request yet
  }
}

export async function waitForExit(process, what) {
  return until(what, async () => (process.running() ? null : { code: await process.exited }));
}

async function tool(name, ...args) {
  const { stdout } = await run(name, args, { env: process.env });
  return stdout.trim();
}

/** The visible top-level windows titled exactly so. */
export async function windowsTitled(title) {
  try {
    const found = await tool("xdotool", "search", "--onlyvisible", "--name", `^${title}$`);
    return found.split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

export async function windowTitled(title) {
  return until(`a window titled "${title}"`, async () => {
    const found = await windowsTitled(title);
    return found.length === 1 ? found[0] : null;
  });
}

/** The window's client area, as the X server sees it (decorations excluded). */
export async function geometry(windowId) {
  const text = await tool("xwininfo", "-id", windowId);
  const field = (name) => Number(text.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return { width: field("Width"), height: field("Height") };
}

export const activeWindow = () => tool("xdotool", "getactivewindow");
export const activate = (windowId) => tool("xdotool", "windowactivate", "--sync", windowId);

/**
 * Closes a window as its close button does: the window manager is asked to close it and asks
 * the application (_NET_CLOSE_WINDOW, then WM_DELETE_WINDOW).
 */
export async function closeAsUser(windowId) {
  await tool("wmctrl", "-i", "-c", `0x${Number(windowId).toString(16)}`);
}

export async function screenshot(windowId, name) {
  await mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  await tool("import", "-window", windowId, file);
  return file;
}

/**
 * A test HTTP server on 127.0.0.1 that collects the probe page's reports and serves the pages
 * of a foreign origin.
 */
export async function reportServer(pages) {
  const reports = new Map();
  const waiting = new Map();
  const server = http.createServer((request, response) => {
    const cors = { "access-control-allow-origin": "*" };
    const url = new URL(request.url, "http://127.0.0.1");
    const [, kind, name] = url.pathname.split("/");
    if (kind === "report" && request.method === "POST") {
      let body = "";
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => {
        reports.set(name, JSON.parse(body));
        for (const answer of waiting.get(name) ?? []) answer();
        waiting.delete(name);
        response.writeHead(204, cors).end();
      });
      return;
    }
    if (kind === "wait") {
      const answer = () => response.writeHead(204, cors).end();
      if (reports.has(name)) answer();
      else waiting.set(name, [...(waiting.get(name) ?? []), answer]);
      return;
    }
    const page = pages[url.pathname];
    if (page) {
      response.writeHead(200, { "content-type": "text/html", ...cors }).end(page);
      return;
    }
    response.writeHead(404, cors).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    report: (name) => until(`the "${name}" report`, async () => reports.get(name)),
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

/**
 * A screenshot of the window once its page has painted: a web view still blank shows only a
 * few colours. viewArea is the web view's part of the window ({ x, y, width, height }).
 */
export async function painted(windowId, name, viewArea) {
  const crop = `${viewArea.width}x${viewArea.height}+${viewArea.x}+${viewArea.y}`;
  return until(`the ${name} page to paint`, async () => {
    const file = await screenshot(windowId, name);
    const colours = Number(await tool("convert", file, "-crop", crop, "-format", "%k", "info:"));
    return colours > 16 ? file : null;
  });
}
