// The demo shop server's HTTP contract with the shell: health with the identity marker, read
// from the start page's origin; recovery mode; pages; the request log.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const serverScript = fileURLToPath(new URL("../../demo/shop-server/main.js", import.meta.url));

function freePort() {
  return new Promise((resolve) => {
    const probe = createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/** Starts the demo server and resolves once it listens. */
async function startServer(env = {}) {
  const folder = mkdtempSync(join(tmpdir(), "qyn-demo-"));
  const port = await freePort();
  const child = spawn(process.execPath, [serverScript], {
    env: { ...process.env, PORT: String(port), DB_PATH: join(folder, "shop.db"), QYN_DEMO_STEP_DELAY_MS: "0", ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  let output = "";
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      output += chunk;
      if (output.includes("demo: listening")) resolve();
    });
    child.on("exit", (code) => reject(new Error(`server exited with ${code}: ${output}`)));
  });
  const stop = () => {
    child.kill("SIGKILL");
    rmSync(folder, { recursive: true, force: true });
  };
  return { base: `http://127.0.0.1:${port}`, folder, output: () => output, stop };
}

test("health answers with the identity marker, readable from the start page's origin", async (t) => {
  const server = await startServer();
  t.after(server.stop);
  const answer = await fetch(`${server.base}/api/health`, { headers: { origin: "qyn://localhost" } });
  assert.equal(answer.status, 200);
  assert.equal(answer.headers.get("access-control-allow-origin"), "qyn://localhost");
  const body = await answer.json();
  assert.equal(body.service, "qyn-shop-server");
  assert.equal(body.status, "ok");

  const foreign = await fetch(`${server.base}/api/health`, { headers: { origin: "http://elsewhere.test" } });
  assert.equal(foreign.headers.get("access-control-allow-origin"), null);
});

test("recovery mode answers 503 with the marker and no milestones", async (t) => {
  const server = await startServer({ QYN_DEMO_RECOVERY: "1" });
  t.after(server.stop);
  const answer = await fetch(`${server.base}/api/health`);
  assert.equal(answer.status, 503);
  const body = await answer.json();
  assert.equal(body.status, "recovery");
  assert.equal(body.service, "qyn-shop-server");
  assert.ok(!server.output().includes('"qyn":"boot"'));
  const page = await fetch(`${server.base}/admin/login`);
  assert.match(await page.text(), /Recovery mode/);
});

test("admin pages, TV page, download and new-window links", async (t) => {
  const server = await startServer();
  t.after(server.stop);
  for (const path of ["/admin/login", "/admin", "/admin/orders", "/tv?fullscreen=1"]) {
    const answer = await fetch(server.base + path);
    assert.equal(answer.status, 200, path);
  }
  const admin = await (await fetch(`${server.base}/admin`)).text();
  assert.match(admin, /href="\/tv\?fullscreen=1" target="_blank"/);
  assert.match(admin, /window\.open\('\/tv\?fullscreen=1'\)/);
  const download = await fetch(`${server.base}/admin/export/orders.csv`);
  assert.match(download.headers.get("content-disposition"), /^attachment; filename="orders.csv"$/);
  assert.match(await download.text(), /^id,customer,total,status\n1001,Ada/);
  assert.equal((await fetch(`${server.base}/nowhere`)).status, 404);
});

test("every request lands in the request log beside the database", async (t) => {
  const server = await startServer();
  t.after(server.stop);
  await fetch(`${server.base}/api/health`, { headers: { origin: "qyn://localhost" } });
  await fetch(`${server.base}/admin/login`);
  const entries = readFileSync(join(server.folder, "requests.log"), "utf8").trim().split("\n").map((line) => JSON.parse(line));
  assert.deepEqual(
    entries.map(({ url, origin }) => ({ url, origin })),
    [
      { url: "/api/health", origin: "qyn://localhost" },
      { url: "/admin/login", origin: null },
    ],
  );
});
