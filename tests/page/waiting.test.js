// The waiting page that stands in for a server page that could not be loaded: everything it
// shows comes from its own address, the address that came from outside stays text, "Try now"
// leads nowhere but to an http or https page, and the page asks the network for nothing.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { ADMIN_URL, startWorld, until } from "./harness.js";

const TEXTS = Object.freeze({
  reason: "The page could not be loaded because the server did not answer.",
  waiting: "The page opens again by itself as soon as the server answers.",
  backoff:
    "The server stopped unexpectedly and is being started again. The page opens again by itself " +
    "as soon as the server answers.",
  stopped:
    "The server has stopped and does not start again by itself. Close QYN Admin and open it again.",
});

let world;
let context;
before(async () => {
  world = await startWorld();
  context = await world.browser.newContext();
});
after(async () => {
  await context.close();
  await world.close();
});

/** The fragment the shell writes: form-encoded fields. */
function fragment(fields) {
  return `#${new URLSearchParams(fields)}`;
}

async function openWaiting(fields, { viewport = { width: 900, height: 700 }, from } = {}) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const requests = [];
  page.on("request", (request) => requests.push(request.url()));
  if (from) await page.goto(from);
  await page.goto(`${world.assets.origin}/waiting.html${fragment(fields)}`);
  return { page, requests, close: () => page.close() };
}

function read(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      title: document.title,
      subtitle: document.querySelector(".subtitle").textContent,
      reason: $("waiting-reason").textContent,
      state: $("waiting-state").textContent,
      address: $("waiting-address").hidden ? null : $("waiting-address").textContent,
      addressMarkup: $("waiting-address").children.length,
      tryNow: !$("try-now-btn").hidden,
      images: document.images.length,
      alerted: window.__alerted ?? false,
    };
  });
}

describe("waiting page", { timeout: 120000 }, () => {
  test("shows the page that failed as text and what is known about the server", async () => {
    const failed = `${ADMIN_URL}/admin/orders?note=<img src=x onerror="window.__alerted=true">&a=1+2#top`;
    const cases = [
      { server: undefined, state: TEXTS.waiting },
      { server: "backoff", state: TEXTS.backoff },
      { server: "stopped", state: TEXTS.stopped },
      { server: "starting", state: TEXTS.waiting },
      { server: "<b>anything</b>", state: TEXTS.waiting },
      { server: "constructor", state: TEXTS.waiting },
    ];
    for (const { server, state } of cases) {
      const fields = server === undefined ? { address: failed } : { address: failed, server };
      const waiting = await openWaiting(fields);
      assert.deepEqual(await read(waiting.page), {
        title: "Waiting for the server",
        subtitle: "Waiting for the server",
        reason: TEXTS.reason,
        state,
        address: `Address: ${failed}`,
        addressMarkup: 0,
        tryNow: true,
        images: 0,
        alerted: false,
      }, `server=${server}`);
      // The shell's own pages and nothing else: the page probes nothing itself.
      assert.ok(waiting.requests.every((url) => url.startsWith(world.assets.origin)), waiting.requests.join("\n"));
      await waiting.close();
    }
  });

  test("follows its fragment as the shell changes it, without loading again", async () => {
    const waiting = await openWaiting({ address: `${ADMIN_URL}/tv` });
    await waiting.page.evaluate(() => {
      window.__sameDocument = true;
    });
    const steps = [
      [{ address: `${ADMIN_URL}/tv`, server: "backoff" }, TEXTS.backoff],
      [{ address: `${ADMIN_URL}/tv`, server: "stopped" }, TEXTS.stopped],
      [{ address: `${ADMIN_URL}/tv` }, TEXTS.waiting],
    ];
    for (const [fields, state] of steps) {
      // As the shell does it: the location replaced, no history entry of its own.
      await waiting.page.evaluate((hash) => window.location.replace(hash), fragment(fields));
      await until(() => read(waiting.page), (seen) => seen.state === state, state);
    }
    assert.equal(await waiting.page.evaluate(() => window.__sameDocument), true);
    await waiting.close();
  });

  test("Try now loads the page that failed in place of the waiting page", async () => {
    const before = `${ADMIN_URL}/admin`;
    const failed = `${ADMIN_URL}/admin/orders?x=1`;
    const waiting = await openWaiting({ address: failed, server: "backoff" }, { from: before });
    const healthBefore = world.health.requests.length;
    await waiting.page.click("#try-now-btn");
    await waiting.page.waitForURL(failed);
    assert.match(await waiting.page.textContent("body"), /shop page \/admin\/orders/);
    // The page itself and nothing else: no probe of the health route on the way.
    const since = world.health.requests.slice(healthBefore).filter((p) => p !== "/favicon.ico");
    assert.deepEqual(since, ["/admin/orders"]);
    // Back leads to the page before the waiting page, never to the waiting page again.
    await waiting.page.goBack();
    assert.equal(waiting.page.url(), before);
    await waiting.close();
  });

  test("an address that is not an http or https page gives no address and no way to leave", async () => {
    const refused = [
      "javascript:window.__alerted=true",
      "JaVaScRiPt:window.__alerted=true",
      "data:text/html,<script>window.__alerted=true</script>",
      "qyn://localhost/index.html",
      "file:///etc/passwd",
      "/admin/orders",
      "not an address",
      "",
    ];
    for (const address of refused) {
      const waiting = await openWaiting({ address, server: "backoff" });
      const seen = await read(waiting.page);
      assert.equal(seen.address, null, address);
      assert.equal(seen.tryNow, false, address);
      assert.equal(seen.state, TEXTS.backoff, address);
      assert.equal(seen.alerted, false, address);
      await waiting.close();
    }
    const none = await openWaiting({});
    assert.equal((await read(none.page)).tryNow, false);
    await none.close();
  });

  test("a long unbroken address breaks inside the card in a narrow window", async () => {
    const failed = `${ADMIN_URL}/admin/${"x".repeat(400)}`;
    const waiting = await openWaiting({ address: failed }, { viewport: { width: 400, height: 800 } });
    const layout = await waiting.page.evaluate(() => {
      const line = document.getElementById("waiting-address");
      const card = document.querySelector(".page").getBoundingClientRect();
      const button = document.getElementById("try-now-btn").getBoundingClientRect();
      return {
        overflow: line.scrollWidth - line.clientWidth,
        cardWidth: card.width,
        buttonInside: button.left >= card.left && button.right <= card.right,
        pageOverflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      };
    });
    assert.ok(layout.overflow <= 0, "the address line does not overflow");
    assert.equal(layout.cardWidth, 400 - 32);
    assert.ok(layout.buttonInside);
    assert.ok(layout.pageOverflow <= 0);
    await waiting.close();
  });
});
