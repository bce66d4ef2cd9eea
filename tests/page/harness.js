// Shared fixture of the page tests: the real bootstrap files served from 127.0.0.1, a real
// health server on 127.0.0.1, Debian's Chromium driven by playwright-core, and a scripted
// stand-in for the host's command bridge.
//
// The admin page always probes "http://127.0.0.1:4200". Chromium's host resolver rules send
// that one address to this fixture's health server, so the tests never touch a real shop
// server that another test may be running on the machine. Every other address that is not
// loopback goes to a guard proxy that refuses it: nothing a test types leaves the machine.

import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BOOTSTRAP_DIR = path.resolve(here, "../../bootstrap");
export const ADMIN_URL = "http://127.0.0.1:4200";
// A fixed start for the page clock, so every clock test sees the same dates.
const CLOCK_START = Date.UTC(2026, 0, 5, 9, 0, 0);

const POLL_MS = 20;
const DEADLINE_MS = 10000;

export const texts = Object.freeze({
  UNREACHABLE: "Could not reach the server.",
  UNREACHABLE_STARTED:
    "The server started, but the admin screen can't reach it. Another program may be answering " +
    "on its port. The server's own log below may look normal.",
  FOREIGN_PORT:
    "Something is answering on the server's port, but it isn't the shop server. Another program " +
    "has taken the port. The server's own log below may look normal.",
  FOREIGN_SERVER: "Something answered at the server address, but it isn't the shop server.",
  CRASH_LOOP: "The server keeps stopping. Call QYN for help.",
  RECOVERY_NEEDS_ADMIN:
    "The server is in recovery mode. It needs attention on the admin terminal.",
  RETRY_MANUAL: 'Use "Retry now" to try again.',
  RETRY_STOPPED: 'Stopped retrying. Use "Retry now" to try again.',
  OUTPUT_EMPTY: "No server output yet.",
  OUTPUT_FAILED: "Could not read the server output log.",
  URL_EMPTY: "Enter a server URL first.",
  URL_MALFORMED: "Enter a full URL like http://192.168.1.50:4200",
  SAVE_FAILED: "Could not save the server address.",
  DIAGNOSTICS_FAILED: "Could not save diagnostics.",
});

export async function until(probe, predicate, what, deadlineMs = DEADLINE_MS) {
  const deadline = Date.now() + deadlineMs;
  let last;
  for (;;) {
    last = await probe();
    let met = false;
    try {
      met = predicate(last);
    } catch {
      met = false;
    }
    if (met) return last;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}; last seen:\n${JSON.stringify(last, null, 2)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

function closeServer(server) {
  server.closeAllConnections?.();
  return new Promise((resolve) => server.close(() => resolve()));
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

// Serves the bootstrap folder as the shell's asset scheme does: any path that is not one of
// its files is answered with index.html.
async function startStaticServer() {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const pathname = new URL(req.url, "http://127.0.0.1").pathname;
    requests.push(pathname);
    const name = path.basename(pathname);
    const file = CONTENT_TYPES[path.extname(name)] ? name : "index.html";
    try {
      const body = await readFile(path.join(BOOTSTRAP_DIR, file));
      res.writeHead(200, { "content-type": CONTENT_TYPES[path.extname(file)], "cache-control": "no-store" });
      res.end(body);
    } catch {
      const body = await readFile(path.join(BOOTSTRAP_DIR, "index.html"));
      res.writeHead(200, { "content-type": CONTENT_TYPES[".html"], "cache-control": "no-store" });
      res.end(body);
    }
  });
  const port = await listen(server);
  return { origin: `http://127.0.0.1:${port}`, requests, close: () => closeServer(server) };
}

const CORS = { "access-control-allow-origin": "*" };
const IDENTITY = "qyn-shop-server";

function json(res, status, body, headers = CORS) {
  res.writeHead(status, { "content-type": "application/json", ...headers });
  res.end(JSON.stringify(body));
}

// Every way a health route can answer, by name. "hold*" answers stay open until released.
export const health = Object.freeze({
  healthy: (req, res) => json(res, 200, { status: "ok", service: IDENTITY }),
  recovery: (req, res) => json(res, 503, { status: "recovery", service: IDENTITY }),
  foreignJson: (req, res) => json(res, 200, { status: "ok", service: "grafana" }),
  markerWrongCase: (req, res) => json(res, 200, { service: "QYN-shop-server" }),
  jsonNull: (req, res) => json(res, 200, null),
  notJson: (req, res) => {
    res.writeHead(200, { "content-type": "text/html", ...CORS });
    res.end("<!doctype html><title>router</title>");
  },
  noContent: (req, res) => {
    res.writeHead(204, CORS);
    res.end();
  },
  recoveryWithoutMarker: (req, res) => json(res, 503, { status: "recovery" }),
  unavailableJson: (req, res) => json(res, 503, { status: "starting", service: IDENTITY }),
  unavailableText: (req, res) => {
    res.writeHead(503, { "content-type": "text/plain", ...CORS });
    res.end("Service Unavailable");
  },
  notFound: (req, res) => json(res, 404, { service: IDENTITY }),
  serverError: (req, res) => json(res, 500, { service: IDENTITY }),
  healthyWithoutCors: (req, res) => json(res, 200, { status: "ok", service: IDENTITY }, {}),
  hold: () => {},
  holdBody200: (req, res) => {
    res.writeHead(200, { "content-type": "application/json", ...CORS });
    res.write('{"status":"ok","serv');
    res.rest = 'ice":"qyn-shop-server"}';
  },
  holdBody503: (req, res) => {
    res.writeHead(503, { "content-type": "application/json", ...CORS });
    res.write('{"status":"recov');
    res.rest = 'ery","service":"qyn-shop-server"}';
  },
});

// A real HTTP server that answers "/api/health" as told and serves a small page anywhere
// else, so that a handover lands on something. Like a real shop server it knows no other
// route under its API, "//api/health" included: those answer 404.
async function startHealthServer() {
  let answer = health.unavailableText;
  const requests = [];
  const held = [];
  const server = http.createServer((req, res) => {
    // The path as sent: parsed as a URL, "//api/health" would name a host.
    const pathname = req.url.split("?")[0];
    requests.push(pathname);
    if (pathname !== "/api/health") {
      if (pathname.includes("/api/")) {
        json(res, 404, { error: "not found" });
      } else {
        res.writeHead(200, { "content-type": "text/html" });
        res.end(`<!doctype html><title>shop</title><p>shop page ${pathname}</p>`);
      }
      return;
    }
    held.push(res);
    answer(req, res);
    res.on("finish", () => held.splice(held.indexOf(res), 1));
  });
  server.keepAliveTimeout = 0;
  const port = await listen(server);
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    requests,
    healthRequests: () => requests.filter((p) => p.endsWith("/api/health")).length,
    answer(behaviour) {
      answer = behaviour;
    },
    // Finishes every open health answer: the rest of a held body, or a whole new answer.
    releaseHeld(behaviour) {
      for (const res of held.splice(0)) {
        if (res.headersSent) res.end(res.rest ?? "");
        else behaviour(null, res);
      }
    },
    close: () => closeServer(server),
  };
}

// A proxy that refuses everything: Chromium sends every non-loopback request here.
async function startGuardProxy() {
  const refused = [];
  const server = http.createServer((req, res) => {
    refused.push(req.url);
    req.socket.destroy();
  });
  server.on("connect", (req, socket) => {
    refused.push(req.url);
    socket.destroy();
  });
  const port = await listen(server);
  return { port, refused, close: () => closeServer(server) };
}

// A port on 127.0.0.1 where nothing listens: bound, then released.
export async function closedPort() {
  const server = http.createServer();
  const port = await listen(server);
  await closeServer(server);
  return port;
}

export async function startWorld() {
  const assets = await startStaticServer();
  const healthServer = await startHealthServer();
  const guard = await startGuardProxy();
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--host-resolver-rules=MAP 127.0.0.1:4200 127.0.0.1:${healthServer.port}`,
      `--proxy-server=http://127.0.0.1:${guard.port}`,
    ],
  });
  return {
    assets,
    health: healthServer,
    guard,
    browser,
    async close() {
      await browser.close();
      await Promise.all([assets.close(), healthServer.close(), guard.close()]);
    },
  };
}

// Runs inside the page before its own scripts: a command bridge that answers from a script
// the test can change at any time, records every call, and can hold answers until released.
// Configuration commands work on a small store, as the host's do.
function installFakeBridge({ assetOrigin, role, stored, answers }) {
  if (location.origin !== assetOrigin) return;
  // Kept before the page clock replaces it: finished health requests are counted from it.
  const realPerformance = window.performance;
  realPerformance.setResourceTimingBufferSize(100000);
  // Counted when the page calls fetch, so a probe that should never start is seen at once.
  const realFetch = window.fetch;
  window.__fetchStarts = 0;
  window.fetch = function fetch(...args) {
    window.__fetchStarts += 1;
    return realFetch.apply(this, args);
  };
  window.__healthFetches = () =>
    realPerformance.getEntriesByType("resource").filter((entry) => entry.name.endsWith("/api/health")).length;
  const script = new Map(Object.entries(answers));
  const calls = [];
  const held = [];
  const store = { ...stored };
  const defaults = {
    get_config: () => ({ value: role === null ? { ...store } : { role, ...store } }),
    save_config: (args) => {
      const config = args?.config ?? {};
      store.serverUrl = config.serverUrl ?? null;
      store.serverLaunch = config.serverLaunch ?? null;
      return { value: null };
    },
    connect: () => ({ value: null }),
    server_status: () => ({ value: "running" }),
    boot_milestones: () => ({ value: [] }),
    server_output_tail: () => ({ value: "" }),
    save_diagnostics: () => ({ value: { folder: "Desktop", fileName: "qyn-diagnostics-test.txt" } }),
  };
  function settle(command, args) {
    let scripted = script.get(command);
    if (scripted?.sequence) scripted = scripted.sequence.length > 1 ? scripted.sequence.shift() : scripted.sequence[0];
    if (scripted === undefined || scripted.default) scripted = defaults[command]?.(args);
    if (scripted === undefined) return Promise.reject(`unknown command ${command}`);
    if (scripted.hold) {
      return new Promise((resolve, reject) => held.push({ command, args, resolve, reject }));
    }
    if ("reject" in scripted) return Promise.reject(scripted.reject);
    if (command === "save_config" && script.has(command)) defaults.save_config(args);
    return Promise.resolve(structuredClone(scripted.value));
  }
  window.__QYN_IPC__ = Object.freeze({
    invoke(command, args) {
      calls.push({ command, args: structuredClone(args) });
      return settle(command, args);
    },
  });
  window.__fakeBridge = {
    calls,
    held,
    store,
    answer(command, scripted) {
      script.set(command, scripted);
    },
    // Settles the oldest held call of the command; a held save goes into the store first.
    release(command, scripted) {
      const index = held.findIndex((entry) => entry.command === command);
      if (index < 0) throw new Error(`no held ${command}`);
      const [entry] = held.splice(index, 1);
      if ("reject" in scripted) {
        entry.reject(scripted.reject);
        return;
      }
      if (command === "save_config") defaults.save_config(entry.args);
      entry.resolve(scripted.default ? defaults[command](entry.args).value : structuredClone(scripted.value));
    },
  };
}

// What a test reads off the page, in one round trip.
function readPage() {
  const $ = (id) => document.getElementById(id);
  if (!$("panel-technician")) return { url: location.href, shell: false };
  const shown = (id) => !$(id).hidden;
  return {
    url: location.href,
    shell: true,
    panels: ["connecting", "fallback", "technician"].filter((name) => shown(`panel-${name}`)),
    footer: shown("technician-footer"),
    checklist: shown("boot-checklist"),
    connectingLine: shown("connecting-line"),
    backRow: shown("back-row"),
    troubleshooting: shown("fallback-troubleshooting"),
    outputBox: shown("server-output"),
    outputOpen: $("server-output").open,
    subtitle: document.querySelector("[data-role-label]").textContent,
    serverStatus: $("server-status").textContent,
    field: $("server-url-input").value,
    testResult: $("test-result").textContent,
    testDisabled: $("test-connection-btn").disabled,
    saveDisabled: $("save-btn").disabled,
    diagnostics: $("diagnostics-result").textContent,
    diagnosticsDisabled: $("diagnostics-btn").disabled,
    reason: $("fallback-reason").textContent,
    target: $("fallback-target").textContent,
    retry: $("retry-countdown").textContent,
    output: $("server-output-tail").textContent,
    rows: Array.from(document.querySelectorAll("#boot-checklist li"), (li) => ({
      step: li.dataset.step,
      state: li.dataset.state ?? null,
      note: li.querySelector("[data-state-note]").textContent,
      detail: li.querySelector("[data-detail]")?.textContent ?? null,
    })),
    healthFetches: window.__healthFetches(),
    fetchStarts: window.__fetchStarts,
  };
}

export class Session {
  constructor(world, context, page) {
    this.world = world;
    this.context = context;
    this.page = page;
  }

  read() {
    return this.page.evaluate(readPage);
  }

  until(predicate, what) {
    // A read during a navigation fails; it counts as "nothing to see yet".
    return until(() => this.read().catch(() => ({ url: this.page.url(), navigating: true })), predicate, what);
  }

  // Waits until the window has left the start page and returns where it went.
  async untilHandover() {
    const seen = await this.until((s) => s.shell === false, "the handover");
    return seen.url;
  }

  calls(command) {
    return this.page.evaluate(
      (name) => window.__fakeBridge.calls.filter((call) => call.command === name),
      command,
    );
  }

  async untilCalls(command, count) {
    await until(() => this.calls(command), (calls) => calls.length >= count, `${count} ${command} calls`);
  }

  answer(command, scripted) {
    return this.page.evaluate(([name, value]) => window.__fakeBridge.answer(name, value), [command, scripted]);
  }

  async untilHeld(command, count = 1) {
    await until(
      () => this.page.evaluate((name) => window.__fakeBridge.held.filter((h) => h.command === name).length, command),
      (held) => held >= count,
      `${count} held ${command}`,
    );
  }

  release(command, scripted) {
    return this.page.evaluate(([name, value]) => window.__fakeBridge.release(name, value), [command, scripted]);
  }

  stored() {
    return this.page.evaluate(() => ({ ...window.__fakeBridge.store }));
  }

  // Lets every answer that has already arrived run its continuations. The clock is under the
  // test's control, so this yields through message ports, which the clock leaves alone.
  async settle() {
    for (let turn = 0; turn < 5; turn += 1) {
      await this.page.evaluate(
        () =>
          new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve();
            channel.port2.postMessage(null);
          }),
      );
    }
  }

  // Advances the page clock; a handover during the run is not an error.
  async advance(ms) {
    try {
      await this.page.clock.runFor(ms);
    } catch (error) {
      if (!/context was destroyed|navigat|Target page|closed/i.test(String(error))) throw error;
    }
  }

  // One status tick of the admin page, waiting until the probe it starts has been judged.
  async tickAndProbe() {
    const before = (await this.read()).healthFetches;
    await this.advance(1000);
    await this.until((s) => s.shell === false || s.healthFetches > before, "the tick's probe");
    await this.settle().catch(() => {});
  }

  click(id) {
    return this.page.click(`#${id}`);
  }

  async type(value) {
    await this.page.fill("#server-url-input", value);
  }

  async goToFragment(fragment) {
    await this.page.evaluate((hash) => {
      window.location.hash = hash;
    }, fragment);
  }

  close() {
    return this.context.close();
  }
}

// Opens the real page. A `role` of null leaves it out of get_config's answer; `answers` maps a
// command to {value}, {reject}, {hold: true}, {default: true} or {sequence: [...]}.
export async function openPage(
  world,
  { role = "client", stored = {}, answers = {}, hash = "", clock = false, viewport, reducedMotion } = {},
) {
  const context = await world.browser.newContext({
    viewport: viewport ?? { width: 900, height: 700 },
    reducedMotion: reducedMotion ?? "no-preference",
  });
  const page = await context.newPage();
  await page.addInitScript(installFakeBridge, {
    assetOrigin: world.assets.origin,
    role,
    stored: { serverUrl: null, serverLaunch: null, ...stored },
    answers,
  });
  if (clock) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1000);
  }
  await page.goto(`${world.assets.origin}/index.html${hash}`);
  return new Session(world, context, page);
}

// Opens a client's page and waits for its technician panel, which it shows first when no
// server address is stored or the address asks for it ("#technician"). Options as openPage's.
export async function openTechnicianPanel(world, options = {}) {
  const session = await openPage(world, { role: "client", ...options });
  await session.until((s) => s.panels?.[0] === "technician", "the technician panel");
  return session;
}

// Milestone records as the host hands them over.
export function milestone(step, state, { error = null, detail = null } = {}) {
  return { step, state, error, detail };
}
