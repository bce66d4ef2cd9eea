// The client shell around a server on another machine: the reload and zoom keys, the zoom kept
// across a restart, the page back by itself after the server went away, F5 and "Try now" on the
// waiting page, a web process killed again just after it crashed, the server's own error pages
// left as they are, and a connection that ends without an answer.
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";

import { activate, closeAsUser, privateHome, shellPath, start, until, waitForExit, windowTitled } from "../harness.mjs";
import { clickControl, holds, pageTitle, pressKey, shellEnvironment } from "../menus/support.mjs";
import { webProcessesOf } from "../shell/processes.mjs";
import { demoServer, requestsFor, viewportWidths, waitingPageScreenshot, waitingTitle } from "./support.mjs";

const client = "QYN Client";
const width = 1024; // the client's web view, at 100 %

/**
 * A server of the test's own on 127.0.0.1, up by its health route, whose pages it answers as
 * `answer` says at each request: with that HTTP status, or by ending the connection without an
 * answer ("closed", or "reset" without reading the request).
 */
async function pageServer(t, answer) {
  const server = { answer, pages: [], health: [] }; // health: when each look came, in ms
  const listener = http.createServer((request, response) => {
    if (request.url === "/api/health") {
      server.health.push(performance.now());
      const headers = { "content-type": "application/json", "cache-control": "no-store" };
      if (request.headers.origin) headers["access-control-allow-origin"] = request.headers.origin;
      response.writeHead(200, headers).end(JSON.stringify({ service: "qyn-shop-server", status: "ok" }));
      return;
    }
    server.pages.push(request.url);
    if (server.answer === "closed") return request.socket.destroy();
    if (server.answer === "reset") return request.socket.resetAndDestroy();
    response.writeHead(server.answer, { "content-type": "text/html; charset=utf-8" })
      .end(`<!doctype html><title>Answer ${server.answer}</title><h1>The server answered ${server.answer}</h1>`);
  });
  await new Promise((resolve) => listener.listen(0, "127.0.0.1", resolve));
  t.after(() => {
    listener.closeAllConnections();
    listener.close();
  });
  server.origin = `http://127.0.0.1:${listener.address().port}`;
  return server;
}

/** A client whose saved server is at the origin, once its window shows the page with that title. */
async function clientOn(t, home, origin, title) {
  const configFolder = path.join(home.env.XDG_CONFIG_HOME, "app.qyn.admin");
  await mkdir(configFolder, { recursive: true });
  await writeFile(path.join(configFolder, "shell-config.json"),
    JSON.stringify({ serverUrl: origin, serverLaunch: null }, null, 2));
  const shell = start(shellPath("client"), [], shellEnvironment(home));
  t.after(() => shell.kill());
  const window = await windowTitled(client);
  await until(`the page "${title}"`, async () => (await pageTitle(client)) === title, { timeoutMs: 90_000 });
  await activate(window);
  return { shell, window };
}

/** A client on a page server of the test's own, once its window shows the server's first answer. */
async function clientOnPageServer(t, answer) {
  const server = await pageServer(t, answer);
  const home = await privateHome();
  t.after(() => home.dispose());
  const { shell } = await clientOn(t, home, server.origin, `Answer ${answer}`);
  return { server, shell };
}

test("client: reload and zoom keys, the zoom kept, the page back after the server went away", async (t) => {
  const home = await privateHome();
  t.after(() => home.dispose());
  const server = demoServer(t, home.root);
  await server.start();
  const configFolder = path.join(home.env.XDG_CONFIG_HOME, "app.qyn.admin");
  const startClient = () => clientOn(t, home, server.origin, "Sign in");
  const { shell, window } = await startClient();
  assert.deepEqual(viewportWidths(server.log), [width]);

  // Each reload key asks the server for the page again; only Ctrl+Shift+R past every cache.
  for (const [key, bypass] of [["F5", false], ["ctrl+r", false], ["ctrl+shift+r", true]]) {
    const before = requestsFor(server.log, "/").length;
    await pressKey(key);
    const after = await until(`a new request for the page after ${key}`, () => {
      const seen = requestsFor(server.log, "/");
      return seen.length > before && seen;
    });
    assert.equal(after.length, before + 1, key);
    assert.equal(after.at(-1).cache === "no-cache", bypass, `${key}: Cache-Control ${after.at(-1).cache}`);
  }

  // Ctrl+plus zooms the page: it lays out in fewer CSS pixels, as the next load reports.
  await pressKey("ctrl+plus");
  const zoomFile = path.join(configFolder, "page-zoom-client.json");
  assert.deepEqual(JSON.parse(await until("the zoom kept", () => readFile(zoomFile, "utf8"))), { main: 1.1 });
  await pressKey("F5");
  const zoomed = Math.round(width / 1.1);
  await until("the page reporting its zoomed width", () => Math.abs(viewportWidths(server.log).at(-1) - zoomed) <= 1);

  // The level comes back with the next start.
  await closeAsUser(window);
  assert.equal((await waitForExit(shell, "the client to end")).code, 0);
  const reported = viewportWidths(server.log).length;
  const again = await startClient();
  await until("the first page of the new start reporting its width", () => viewportWidths(server.log).length > reported);
  assert.ok(Math.abs(viewportWidths(server.log).at(-1) - zoomed) <= 1, `${viewportWidths(server.log)}`);
  await pressKey("ctrl+0");
  await until("100 % kept", async () => JSON.parse(await readFile(zoomFile, "utf8")).main === 1);

  // The server goes away; the user reloads and gets the waiting page instead of an error.
  await server.stop();
  await pressKey("F5");
  await until("the waiting page", async () => (await pageTitle(client)) === waitingTitle);
  t.diagnostic(`screenshot: ${await waitingPageScreenshot(again.window, client, "client-waiting-page")}`);
  const asked = requestsFor(server.log, "/").length;
  await server.start();
  await until("the page back without a click", async () => (await pageTitle(client)) === "Sign in", {
    timeoutMs: 60_000,
  });
  assert.equal(requestsFor(server.log, "/").length, asked + 1, "the page that failed, loaded once");

  // Its web process killed, and whatever WebKit starts next killed a moment later: the shell
  // starts no new one in that moment, so nothing is half-started when the second kill comes.
  const crashed = webProcessesOf(again.shell.child.pid);
  assert.ok(crashed.length > 0);
  for (const pid of crashed) process.kill(pid, "SIGKILL");
  await new Promise((resolve) => setTimeout(resolve, 100));
  for (const pid of webProcessesOf(again.shell.child.pid)) process.kill(pid, "SIGKILL");
  await until("the page back after the crash", async () => (await pageTitle(client)) === "Sign in", {
    timeoutMs: 60_000,
  });
  assert.ok(again.shell.running(), again.shell.output());
});

test("client: the waiting page waits for a healthy answer, and F5 and Try now load the page that failed", async (t) => {
  const home = await privateHome();
  t.after(() => home.dispose());
  const server = demoServer(t, home.root);
  await server.start();
  await clientOn(t, home, server.origin, "Sign in");

  const ways = [["F5", () => pressKey("F5")], ["Try now", () => clickControl(client, "Try now")]];
  for (const [way, act] of ways) {
    await server.stop();
    await pressKey("F5");
    await until("the waiting page", async () => (await pageTitle(client)) === waitingTitle);
    // Back, but in recovery mode: its health route answers 503, which is not "healthy".
    await server.start({ QYN_DEMO_RECOVERY: "1" });
    const looked = requestsFor(server.log, "/api/health").length;
    await holds("the waiting page while the server is not healthy", async () => (await pageTitle(client)) === waitingTitle,
      { forMs: 4000 });
    assert.ok(requestsFor(server.log, "/api/health").length > looked, "the health route asked meanwhile");

    const asked = requestsFor(server.log, "/").length;
    await act();
    // The page that failed, which the server answers in recovery mode with its restore page.
    await until(`the page that failed, after ${way}`, async () => (await pageTitle(client)) === "Restore");
    assert.equal(requestsFor(server.log, "/").length, asked + 1, way);
  }
});

test("client: an error page that the server answers itself is shown as it is", async (t) => {
  const { server, shell } = await clientOnPageServer(t, 500);

  for (const answer of [500, 404, 503]) {
    if (answer !== server.answer) {
      server.answer = answer;
      await pressKey("F5");
      await until(`the server's own ${answer} page`, async () => (await pageTitle(client)) === `Answer ${answer}`);
    }
    // Neither the waiting page nor a look at the health route: the server did answer.
    const [asked, looked] = [server.pages.length, server.health.length];
    await holds(`the ${answer} page left as it is`, async () => (await pageTitle(client)) === `Answer ${answer}`);
    assert.deepEqual([server.pages.length, server.health.length], [asked, looked], `requests after the ${answer} page`);
  }
  assert.ok(shell.running(), shell.output());
});

// A server that ends while it works on a request closes the connection without an answer; where
// the request came on a connection of its own (the last one had idled out), the load fails
// with the connection closed, not refused. A reset is the same where the request was not read.
test("client: a connection that ends without an answer gives the waiting page until the server answers", async (t) => {
  const { server, shell } = await clientOnPageServer(t, 200);

  for (const ending of ["closed", "reset"]) {
    server.answer = ending;
    await pressKey("F5");
    await until(`the waiting page after a connection ${ending}`, async () => (await pageTitle(client)) === waitingTitle);
    server.answer = 200;
    await until(`the page back after a connection ${ending}`, async () => (await pageTitle(client)) === "Answer 200",
      { timeoutMs: 30_000 });
  }
  assert.ok(shell.running(), shell.output());
});

// A server whose health route answers while its pages fail (one route broken, say): each page
// the shell loads again fails again, and the shell asks less and less often, as it does for a
// server that does not answer at all.
test("client: a server that answers as healthy while its pages fail is asked less and less often", async (t) => {
  const { server, shell } = await clientOnPageServer(t, 200);

  const [lookedBefore, askedBefore] = [server.health.length, server.pages.length];
  server.answer = "reset";
  await pressKey("F5");
  await until("the waiting page", async () => (await pageTitle(client)) === waitingTitle);
  const looks = 5;
  const looked = () => server.health.slice(lookedBefore);
  await until(`${looks} looks at the health route`, async () => looked().length >= looks, { timeoutMs: 60_000 });
  // Each healthy answer made the shell load the page again, which failed again.
  assert.ok(server.pages.length - askedBefore >= looks, `${server.pages.length - askedBefore} page requests`);
  // The beat grows: 1 s, 1.5 s, 2.25 s, 3.4 s between looks, never shorter (a timer never fires
  // early; a busy machine only makes the gaps longer).
  const times = looked();
  const gaps = times.slice(1, looks).map((at, index) => at - times[index]);
  assert.ok(gaps[2] >= 2000 && gaps[3] >= 3000, `gaps between looks: ${gaps.map(Math.round).join(", ")} ms`);
  assert.equal(await pageTitle(client), waitingTitle);
  assert.ok(shell.running(), shell.output());
});
