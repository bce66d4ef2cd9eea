// Demo shop server: a dependency-free stand-in for the real shop server that speaks its whole
// contract with the shell: boot milestones on standard output, the health route with the
// identity marker, the admin and TV pages, exit codes, and the database at DB_PATH.
//
// Behaviour for tests and demonstrations, chosen by environment variables:
//   PORT                       port on 127.0.0.1 (default 4200)
//   QYN_DEMO_RECOVERY=1        recovery mode: no milestones, health answers 503 "recovery"
//   QYN_DEMO_FAIL_STEP=<step>  report that step (db-open, migrate, services, listen, startup)
//                              as failed with QYN_DEMO_FAIL_ERROR (or a default) and exit 1
//   QYN_DEMO_EXIT=<code>       exit with the code after "services" ok, before listening;
//                              "86-once" exits with 86 on the first boot only (remembered in
//                              a file beside the database)
//   QYN_DEMO_HANG=1            never listen: hang after "services" ok
//   QYN_DEMO_LONG_LINE=<n>     print a line of n bytes first; add QYN_DEMO_NO_NEWLINE=1 to
//                              leave out its line feed
//   QYN_DEMO_INVALID_UTF8=1    print a line that is not valid UTF-8
//   QYN_DEMO_GRANDCHILD=1      start a long-lived child process; its pid is printed as
//                              "grandchild <pid>" and written to QYN_DEMO_GRANDCHILD_PID_FILE;
//                              "daemon" starts it as a daemon does: forked twice, in a session
//                              of its own, its parent gone
//   QYN_DEMO_FLOOD=<n>         print about n bytes a second to standard error, in lines of 100
//                              bytes, from the start of the boot until the process ends
//   QYN_DEMO_OPEN_TV=1         the admin page opens "/tv?fullscreen=1" in a new window from a
//                              timer once it has loaded, without a click
//   QYN_DEMO_REQUEST_LOG=<f>   append one JSON line per request (default: requests.log beside
//                              the database, when DB_PATH is set); the pages that show the
//                              shell's identity report it as /api/shell-identity?version=&role=
//   QYN_DEMO_STEP_DELAY_MS=<n> pause between boot steps (default 150), so a boot can be seen
//   QYN_DEMO_DOWN_WHILE=<f>    while that file exists, exit with 1 at once on every start, as a
//                              server does that cannot come up yet
//   QYN_DEMO_PAGE_DELAY_MS=<n> answer every page (not the API) n ms late, so that a test can
//                              end the server while a page is on its way
//   The pages that show the shell's identity also report the width of their viewport in CSS
//   pixels (which the page zoom changes) as /api/viewport?width=; the request log records each
//   request's Cache-Control header as "cache".
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { spawn } = require("node:child_process");

const SERVICE = "qyn-shop-server";
const VERSION = "2.0.0-demo";
const HOST = "127.0.0.1";
const PAGE_ORIGIN = "qyn://localhost";

const env = process.env;
const port = Number(env.PORT || 4200);
const dbPath = env.DB_PATH || "shop.db";
const stepDelayMs = Number(env.QYN_DEMO_STEP_DELAY_MS ?? 150);
const recovery = env.QYN_DEMO_RECOVERY === "1";
const pageDelayMs = Number(env.QYN_DEMO_PAGE_DELAY_MS ?? 0);
const requestLogPath =
  env.QYN_DEMO_REQUEST_LOG || (env.DB_PATH ? path.join(path.dirname(env.DB_PATH), "requests.log") : "");

function milestone(step, state, extra = {}) {
  process.stdout.write(JSON.stringify({ qyn: "boot", step, state, ...extra }) + "\n");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function failStep(step, error) {
  milestone(step, "fail", { error });
  process.exitCode = 1;
  // Let the line reach the pipe before the process ends.
  process.stdout.write("", () => process.exit(1));
}

function wantsFailure(step) {
  return env.QYN_DEMO_FAIL_STEP === step;
}

function failureText(step) {
  return env.QYN_DEMO_FAIL_ERROR || `demo failure in ${step}`;
}

// ---- the database: a JSON file -------------------------------------------------------------

const MIGRATIONS = ["create orders", "add order status"];

function openDatabase() {
  let db = { migrations: 0, orders: [] };
  if (fs.existsSync(dbPath)) db = JSON.parse(fs.readFileSync(dbPath, "utf8"));
  return db;
}

function migrate(db) {
  const pending = MIGRATIONS.length - db.migrations;
  if (pending > 0) {
    db.migrations = MIGRATIONS.length;
    if (db.orders.length === 0) {
      db.orders.push({ id: 1001, customer: "Ada", total: "12.50", status: "paid" });
      db.orders.push({ id: 1002, customer: "Linus", total: "7.20", status: "open" });
    }
  }
  fs.writeFileSync(dbPath, JSON.stringify(db, null, 2));
  return `${pending} migration${pending === 1 ? "" : "s"} applied`;
}

// ---- pages ---------------------------------------------------------------------------------

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title, body) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:sans-serif;margin:2rem;background:#f7f7f5;color:#222}
nav a{margin-right:1rem}table{border-collapse:collapse}td,th{padding:.3rem .8rem;border:1px solid #ccc}</style>
</head><body>${body}</body></html>`;
}

function adminNav() {
  return `<nav><a href="/admin">Dashboard</a><a href="/admin/orders">Orders</a>
<a id="download-orders" href="/admin/export/orders.csv" download>Download orders (CSV)</a>
<a id="open-tv" href="/tv?fullscreen=1" target="_blank">Open TV display</a>
<button id="open-tv-window" type="button" onclick="window.open('/tv?fullscreen=1')">Open TV window</button>
<a id="sign-out" href="/admin/login">Sign out</a></nav>`;
}

function openTvOnLoad() {
  // As a shop does that puts its display on after sign-in: a script's request, no click.
  if (env.QYN_DEMO_OPEN_TV !== "1") return "";
  return `<script>setTimeout(() => window.open("/tv?fullscreen=1"), 300);</script>`;
}

function shellLine() {
  // The shell tells its pages its version and role through this global; the page reports
  // what it saw, so that the request log shows which shell showed it.
  return `<p id="shell-info"></p><script>
const shell = window.__ZEM_SHELL__;
document.getElementById("shell-info").textContent =
  shell ? "Shell " + shell.version + " (" + shell.role + ")" : "No shell";
if (shell) {
  fetch("/api/shell-identity?" + new URLSearchParams({ version: shell.version, role: shell.role }))
    .catch(() => {});
}
fetch("/api/viewport?width=" + window.innerWidth).catch(() => {});
</script>`;
}

function renderPage(url, db) {
  if (recovery) {
    return page("Restore", `<h1>Recovery mode</h1><p id="recovery">The database needs to be restored.</p>`);
  }
  switch (url.pathname) {
    case "/":
    case "/admin/login":
      return page(
        "Sign in",
        `<h1>QYN demo shop</h1><p>This demo shop has no accounts.</p>
<p><a id="sign-in" href="/admin">Continue to the admin area</a></p>${shellLine()}`,
      );
    case "/admin":
      return page("Admin", `<h1>Admin</h1>${adminNav()}<p>${db.orders.length} orders.</p>${shellLine()}${openTvOnLoad()}`);
    case "/admin/orders": {
      const rows = db.orders
        .map((o) => `<tr><td>${o.id}</td><td>${escapeHtml(o.customer)}</td><td>${o.total}</td><td>${o.status}</td></tr>`)
        .join("");
      return page("Orders", `<h1>Orders</h1>${adminNav()}<table id="orders"><tr><th>Id</th><th>Customer</th><th>Total</th><th>Status</th></tr>${rows}</table>`);
    }
    case "/tv": {
      const fullscreen = url.searchParams.get("fullscreen") === "1";
      return page("TV", `<h1 id="tv">Today's orders: ${db.orders.length}</h1><p id="tv-mode">${fullscreen ? "full screen" : "windowed"}</p>`);
    }
    default:
      return null;
  }
}

function ordersCsv(db) {
  return "id,customer,total,status\n" + db.orders.map((o) => `${o.id},${o.customer},${o.total},${o.status}`).join("\n") + "\n";
}

// ---- requests ------------------------------------------------------------------------------

function logRequest(req) {
  if (!requestLogPath) return;
  const entry = {
    time: new Date().toISOString(),
    method: req.method,
    url: req.url,
    origin: req.headers.origin ?? null,
    cache: req.headers["cache-control"] ?? null,
  };
  try {
    fs.appendFileSync(requestLogPath, JSON.stringify(entry) + "\n");
  } catch {
    // The request log is for tests; the shop goes on without it.
  }
}

function healthHeaders(req) {
  const headers = { "content-type": "application/json", "cache-control": "no-store", vary: "Origin" };
  // The start page probes from its own origin and must be able to read the answer.
  if (req.headers.origin === PAGE_ORIGIN) headers["access-control-allow-origin"] = PAGE_ORIGIN;
  return headers;
}

function handle(req, res, db) {
  logRequest(req);
  const url = new URL(req.url, `http://${HOST}:${port}`);
  if (req.method !== "GET" && req.method !== "HEAD") {
    res.writeHead(405, { allow: "GET, HEAD" }).end();
    return;
  }
  if (url.pathname === "/api/health") {
    const body = recovery
      ? { status: "recovery", service: SERVICE, version: VERSION }
      : { status: "ok", service: SERVICE, version: VERSION };
    res.writeHead(recovery ? 503 : 200, healthHeaders(req)).end(JSON.stringify(body));
    return;
  }
  if (url.pathname === "/api/shell-identity" || url.pathname === "/api/viewport") {
    res.writeHead(204).end();
    return;
  }
  if (url.pathname.startsWith("/api/")) {
    res.writeHead(404, { "content-type": "application/json" }).end(JSON.stringify({ error: "not found" }));
    return;
  }
  if (url.pathname === "/admin/export/orders.csv" && !recovery) {
    res.writeHead(200, {
      "content-type": "text/csv; charset=utf-8",
      "content-disposition": 'attachment; filename="orders.csv"',
    }).end(ordersCsv(db));
    return;
  }
  const html = renderPage(url, db);
  const answer = () => {
    if (html === null) {
      res.writeHead(404, { "content-type": "text/html; charset=utf-8" }).end(page("Not found", "<h1>Not found</h1>"));
      return;
    }
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(html);
  };
  if (pageDelayMs > 0) setTimeout(answer, pageDelayMs);
  else answer();
}

// ---- boot ----------------------------------------------------------------------------------

const IDLE_FOREVER = "setInterval(() => {}, 1 << 30)";

function reportGrandchild(pid) {
  console.log(`grandchild ${pid}`);
  if (env.QYN_DEMO_GRANDCHILD_PID_FILE) fs.writeFileSync(env.QYN_DEMO_GRANDCHILD_PID_FILE, String(pid));
}

function startGrandchild() {
  const child = spawn(process.execPath, ["-e", IDLE_FOREVER], { stdio: "ignore" });
  child.unref();
  reportGrandchild(child.pid);
}

// The daemon's way: an intermediate process starts the helper in a new session and exits at
// once, so the helper is nobody's child here and in no process group of this server's.
function startDaemon() {
  const intermediate = `
    const { spawn } = require("node:child_process");
    const helper = spawn(process.execPath, ["-e", ${JSON.stringify(IDLE_FOREVER)}],
                         { stdio: "ignore", detached: true });
    helper.unref();
    process.stdout.write(String(helper.pid));`;
  const child = spawn(process.execPath, ["-e", intermediate], { stdio: ["ignore", "pipe", "ignore"], detached: true });
  let pid = "";
  child.stdout.on("data", (chunk) => (pid += chunk));
  child.on("exit", () => reportGrandchild(Number(pid)));
}

function startFlood(bytesPerSecond) {
  const line = "flood " + "x".repeat(93) + "\n";  // 100 bytes with its line feed
  const linesPerTick = Math.max(1, Math.round(bytesPerSecond / line.length / 20));
  setInterval(() => process.stderr.write(line.repeat(linesPerTick)), 50);
}

function printOddLines() {
  if (env.QYN_DEMO_LONG_LINE) {
    process.stdout.write("x".repeat(Number(env.QYN_DEMO_LONG_LINE)));
    if (env.QYN_DEMO_NO_NEWLINE !== "1") process.stdout.write("\n");
  }
  if (env.QYN_DEMO_INVALID_UTF8 === "1") {
    process.stdout.write(Buffer.from([0x62, 0x61, 0x64, 0x20, 0xff, 0xfe, 0x20, 0x63, 0x61, 0x66, 0xc3, 0x0a]));
  }
}

function exitEarly() {
  const wanted = env.QYN_DEMO_EXIT;
  if (wanted === undefined) return false;
  let code = Number(wanted);
  if (wanted === "86-once") {
    const marker = path.join(path.dirname(path.resolve(dbPath)), "demo-restarted-once");
    if (fs.existsSync(marker)) return false;
    fs.writeFileSync(marker, "");
    code = 86;
  }
  console.log(`demo: exiting with ${code}`);
  process.stdout.write("", () => process.exit(code));
  return true;
}

async function boot() {
  console.log(`QYN demo shop server ${VERSION} (node ${process.version}, pid ${process.pid})`);
  if (env.QYN_DEMO_DOWN_WHILE && fs.existsSync(env.QYN_DEMO_DOWN_WHILE)) {
    console.log("demo: down for now");
    process.stdout.write("", () => process.exit(1));
    return;
  }
  console.log(`UI_DIST_DIR=${env.UI_DIST_DIR ?? ""} MEDIA_DIR=${env.MEDIA_DIR ?? ""} DB_PATH=${dbPath}`);
  printOddLines();
  if (env.QYN_DEMO_GRANDCHILD === "1") startGrandchild();
  if (env.QYN_DEMO_GRANDCHILD === "daemon") startDaemon();
  if (Number(env.QYN_DEMO_FLOOD) > 0) startFlood(Number(env.QYN_DEMO_FLOOD));
  if (wantsFailure("startup")) return failStep("startup", failureText("startup"));

  let db = { migrations: 0, orders: [] };
  if (!recovery) {
    milestone("db-open", "start");
    await sleep(stepDelayMs);
    if (wantsFailure("db-open")) return failStep("db-open", failureText("db-open"));
    try {
      db = openDatabase();
    } catch (error) {
      return failStep("db-open", String(error.message));
    }
    milestone("db-open", "ok");

    milestone("migrate", "start");
    await sleep(stepDelayMs);
    if (wantsFailure("migrate")) return failStep("migrate", failureText("migrate"));
    let detail;
    try {
      detail = migrate(db);
    } catch (error) {
      return failStep("migrate", String(error.message));
    }
    milestone("migrate", "ok", { detail });

    milestone("services", "start");
    await sleep(stepDelayMs);
    if (wantsFailure("services")) return failStep("services", failureText("services"));
    milestone("services", "ok");

    if (exitEarly()) return;
    if (env.QYN_DEMO_HANG === "1") {
      console.log("demo: hanging before listening");
      setInterval(() => {}, 1 << 30);
      return;
    }
    milestone("listen", "start");
    if (wantsFailure("listen")) return failStep("listen", failureText("listen"));
  }

  const server = http.createServer((req, res) => {
    try {
      handle(req, res, db);
    } catch (error) {
      console.error(`demo: request failed: ${error.stack}`);
      if (!res.headersSent) res.writeHead(500).end();
    }
  });
  server.on("error", (error) => {
    if (recovery) {
      console.error(`demo: cannot listen: ${error.message}`);
      process.exit(1);
    }
    failStep("listen", `${error.code ?? "error"}: ${error.message}`);
  });
  server.listen(port, HOST, () => {
    if (!recovery) milestone("listen", "ok", { detail: `http://${HOST}:${port}` });
    console.log(`demo: listening on http://${HOST}:${port}${recovery ? " (recovery mode)" : ""}`);
  });
}

boot().catch((error) => {
  console.error(error.stack);
  failStep("startup", String(error.message));
});
