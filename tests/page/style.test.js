// The stylesheet as the browser applies it: the hidden attribute beats every display rule, the
// card and its rows at full and narrow width, the glyph column and its pulse, and the colours
// that carry state.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { health, milestone, openPage, startWorld } from "./harness.js";

let world;
before(async () => {
  world = await startWorld();
  world.health.answer(health.unavailableText);
});
after(() => world.close());

const midBoot = [
  milestone("spawn", "ok"),
  milestone("db-open", "ok"),
  milestone("migrate", "ok", { detail: "12 applied" }),
  milestone("services", "start"),
];

async function technician(options = {}) {
  const session = await openPage(world, { role: "client", ...options });
  await session.until((s) => s.panels?.[0] === "technician", "the technician panel");
  return session;
}

function box(session, selector) {
  return session.page.$eval(selector, (element) => {
    const rect = element.getBoundingClientRect();
    return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
  });
}

function style(session, selector, pseudo = null) {
  return session.page.$eval(
    selector,
    (element, which) => {
      const computed = getComputedStyle(element, which);
      return Object.fromEntries(
        [
          "display", "color", "backgroundColor", "borderTopColor", "borderTopWidth", "fontWeight",
          "content", "animationName", "animationDuration", "animationIterationCount",
          "animationTimingFunction", "fontStyle", "width", "outlineColor", "outlineWidth",
        ].map((name) => [name, computed[name]]),
      );
    },
    pseudo,
  );
}

describe("layout", { timeout: 120000 }, () => {
  test("every element carrying hidden is not drawn, whatever display its class sets", async () => {
    const session = await technician();
    const drawn = await session.page.$$eval("[hidden]", (elements) =>
      elements.filter((element) => getComputedStyle(element).display !== "none").map((element) => element.id),
    );
    assert.deepEqual(drawn, []);
    assert.equal((await style(session, "#panel-technician")).display, "flex");
    await session.close();
  });

  const widths = [
    { viewport: { width: 900, height: 700 }, card: 420, panel: 370 },
    { viewport: { width: 400, height: 700 }, card: 368, panel: 318 },
  ];
  for (const { viewport, card, panel } of widths) {
    test(`a ${viewport.width}px window: card ${card}px, panels ${panel}px, buttons share rows`, async () => {
      const session = await technician({ stored: { serverUrl: "http://127.0.0.1:9" }, hash: "#technician", viewport });
      assert.equal((await box(session, ".page")).width, card);
      assert.equal((await box(session, "#panel-technician")).width, panel);
      const back = await box(session, "#back-btn");
      const testButton = await box(session, "#test-connection-btn");
      const save = await box(session, "#save-btn");
      assert.equal(back.width, panel, "Back fills its own row");
      assert.equal(testButton.width, save.width, "Test and Save share their row equally");
      assert.equal(testButton.top, save.top);
      assert.ok((await box(session, "#test-connection-btn")).height < 45, "the Test label does not wrap");
      await session.close();
    });
  }

  test("long texts break inside the card instead of overflowing", async () => {
    const session = await openPage(world, {
      role: "admin",
      clock: true,
      viewport: { width: 400, height: 800 },
      answers: {
        boot_milestones: {
          value: [milestone("migrate", "ok", { detail: "applied 20260105_add_a_rather_long_migration_name_to_the_orders_table" })],
        },
      },
    });
    await session.untilCalls("connect", 1);
    await session.tickAndProbe();
    const migrate = await session.page.$eval('[data-step="migrate"]', (row) => {
      const detail = row.querySelector("[data-detail]").getBoundingClientRect();
      return { overflow: row.scrollWidth - row.clientWidth, detailTop: detail.top, rowTop: row.getBoundingClientRect().top };
    });
    assert.ok(migrate.overflow <= 0, "the row does not overflow");
    assert.ok(migrate.detailTop > migrate.rowTop + 5, "the detail drops to its own line");
    await session.close();

    const fallback = await openPage(world, {
      role: "client",
      clock: true,
      viewport: { width: 400, height: 800 },
      stored: { serverUrl: `shop-${"x".repeat(300)}` },
    });
    await fallback.until((s) => s.panels?.[0] === "fallback", "the fallback");
    const target = await fallback.page.$eval("#fallback-target", (line) => line.scrollWidth - line.clientWidth);
    assert.ok(target <= 0, "the address line does not overflow");
    await fallback.close();
  });
});

describe("checklist glyphs", { timeout: 120000 }, () => {
  const glyphs = {
    pending: { glyph: "\u2610", color: "rgb(139, 143, 153)", text: "rgb(107, 112, 120)" },
    active: { glyph: "\u2022", color: "rgb(47, 111, 237)", text: "rgb(26, 29, 35)" },
    done: { glyph: "\u2611", color: "rgb(47, 111, 237)", text: "rgb(26, 29, 35)" },
    fail: { glyph: "\u2717", color: "rgb(185, 28, 28)", text: "rgb(26, 29, 35)" },
  };

  for (const reducedMotion of ["no-preference", "reduce"]) {
    test(`glyph column, colours and pulse with reduced motion ${reducedMotion}`, async () => {
      const session = await openPage(world, {
        role: "admin",
        clock: true,
        reducedMotion,
        answers: { boot_milestones: { value: midBoot } },
      });
      await session.untilCalls("connect", 1);
      await session.tickAndProbe();
      // A row of each state; the fail row is forced, since a real failure would end the boot.
      await session.page.$eval('[data-step="listen"]', (row) => {
        row.dataset.state = "fail";
      });
      const rows = { pending: "reach", active: "services", done: "migrate", fail: "listen" };
      const lefts = [];
      for (const [state, step] of Object.entries(rows)) {
        const before = await style(session, `[data-step="${step}"]`, "::before");
        const row = await style(session, `[data-step="${step}"]`);
        assert.ok(before.content.startsWith(`"${glyphs[state].glyph}"`), `${state} glyph ${before.content}`);
        assert.equal(before.color, glyphs[state].color, `${state} glyph colour`);
        assert.equal(before.width, "14px");
        assert.equal(row.color, glyphs[state].text, `${state} row text`);
        const label = await session.page.$eval(`[data-step="${step}"]`, (item) => {
          const range = document.createRange();
          range.selectNodeContents(item.firstChild);
          return range.getBoundingClientRect().left;
        });
        lefts.push(label);
        if (state === "active") {
          if (reducedMotion === "reduce") {
            assert.equal(before.animationName, "none");
          } else {
            assert.equal(before.animationName, "boot-step-pulse");
            assert.equal(before.animationDuration, "1.1s");
            assert.equal(before.animationIterationCount, "infinite");
            assert.equal(before.animationTimingFunction, "ease-in-out");
          }
        }
      }
      assert.equal(new Set(lefts).size, 1, `labels start in one column: ${lefts}`);
      await session.close();
    });
  }
});

describe("colours", { timeout: 120000 }, () => {
  test("the palette reaches the elements that carry it", async () => {
    const session = await technician({ stored: { serverUrl: "http://127.0.0.1:9" }, hash: "#technician" });
    await session.page.$eval("#save-btn", (button) => {
      button.disabled = true;
    });
    const expected = [
      ["body", null, { backgroundColor: "rgb(244, 245, 247)", color: "rgb(26, 29, 35)" }],
      [".page", null, { backgroundColor: "rgb(255, 255, 255)", borderTopColor: "rgb(215, 218, 224)" }],
      [".subtitle", null, { color: "rgb(91, 97, 110)" }],
      [".field-label", null, { color: "rgb(91, 97, 110)", fontWeight: "600" }],
      ["#server-url-input", null, { backgroundColor: "rgb(250, 251, 252)", borderTopColor: "rgb(197, 202, 210)" }],
      ["#server-url-input", "::placeholder", { color: "rgb(154, 160, 171)", fontStyle: "italic" }],
      ["#back-btn", null, { backgroundColor: "rgb(255, 255, 255)", color: "rgb(47, 111, 237)", borderTopColor: "rgb(47, 111, 237)" }],
      [
        "#save-btn",
        null,
        {
          backgroundColor: "rgb(228, 231, 236)",
          color: "rgb(91, 97, 110)",
          borderTopColor: "rgb(139, 143, 153)",
          borderTopWidth: "1px",
        },
      ],
      ["#test-result", null, { color: "rgb(107, 112, 120)" }],
      ["#fallback-reason", null, { color: "rgb(179, 73, 26)", fontWeight: "600" }],
      ["#technician-footer", null, { borderTopColor: "rgb(229, 231, 235)" }],
      ["#technician-footer p", null, { color: "rgb(107, 112, 120)" }],
    ];
    for (const [selector, pseudo, properties] of expected) {
      const computed = await style(session, selector, pseudo);
      for (const [name, value] of Object.entries(properties)) {
        assert.equal(computed[name], value, `${selector}${pseudo ?? ""} ${name}`);
      }
    }
    await session.page.focus("#server-url-input");
    const focused = await style(session, "#server-url-input");
    assert.equal(focused.outlineColor, "rgb(47, 111, 237)");
    assert.equal(focused.outlineWidth, "2px");
    await session.close();
  });
});
