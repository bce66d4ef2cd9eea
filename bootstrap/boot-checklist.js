// The admin boot checklist and the health probe. The checklist follows one boot attempt from
// the server's own milestones and the page's probe, and decides when the admin page hands the
// window over and when it falls back: the watch's promise tells its starter, which acts on it.
// The probe also serves the one-shot connect of client and TV and the technician panel's Test
// button, so every caller judges an answer the same way.

import { invoke } from "./bridge.js";
import {
  BOOT_FAILED,
  BOOT_STEP_LABELS,
  FOREIGN_PORT,
  STATE_NOTES,
  UNREACHABLE_STARTED,
} from "./texts.js";

export const BOOT_TIMEOUT_MS = 60000;
export const REACH_PROBE_STRIKES = 5;
const SERVICE_IDENTITY = "qyn-shop-server";

const checklist = document.getElementById("boot-checklist");
const connectingLine = document.getElementById("connecting-line");
// Resolved once: the render runs every second.
const rows = Array.from(checklist.querySelectorAll("li[data-step]"), (item) => ({
  item,
  step: item.dataset.step,
  note: item.querySelector("[data-state-note]"),
  detail: item.querySelector("[data-detail]"),
}));

let bootWatch = null;

function isNonEmptyText(value) {
  return typeof value === "string" && value !== "";
}

function isFailure(milestone) {
  return milestone?.state === "fail";
}

export function showBootChecklist(admin) {
  checklist.hidden = !admin;
  connectingLine.hidden = admin;
  if (admin) renderBootChecklist([]);
}

// Idempotent: the milestone list and the page's own reach verdict are the whole truth, and
// every row is repainted from them. The reach and ready rows are the page's own steps, so only
// the reach verdict and the listener decide them.
function renderBootChecklist(milestones, reach) {
  const states = new Map();
  const details = new Map();
  let failed = false;
  for (const milestone of milestones) {
    const step = milestone?.step;
    if (typeof step !== "string") continue;
    if (milestone.state === "fail") {
      states.set(step, "fail");
      failed = true;
    } else if (milestone.state === "ok") {
      states.set(step, "done");
      if (isNonEmptyText(milestone.detail)) details.set(step, milestone.detail);
    } else if (milestone.state === "start") {
      if (states.get(step) !== "done") states.set(step, "active");
    }
  }
  // Nothing pulses under a failed attempt.
  const reachState = reach ?? (states.get("listen") === "done" && !failed ? "active" : "pending");
  states.set("reach", reachState);
  states.set("ready", reachState === "done" ? "active" : "pending");

  for (const row of rows) {
    const state = states.get(row.step) ?? "pending";
    row.item.dataset.state = state;
    if (row.note) row.note.textContent = STATE_NOTES[state];
    if (row.detail) {
      // The dash also gives the screen-reader stream a boundary after the hidden note.
      row.detail.textContent = details.has(row.step) ? `\u2014 ${details.get(row.step)}` : "";
    }
  }
}

function bootFailureReason(milestone) {
  const step = String(milestone.step);
  const phrase = Object.hasOwn(BOOT_STEP_LABELS, step) ? BOOT_STEP_LABELS[step] : step;
  const error = isNonEmptyText(milestone.error) ? `: ${milestone.error}` : "";
  return BOOT_FAILED(phrase, error);
}

// Anything but an absolute http or https address is "down" without a request: fetch would
// otherwise resolve it against the page's own origin, which answers every path.
function healthUrl(baseUrl) {
  if (typeof baseUrl !== "string") return null;
  try {
    const url = new URL(`${baseUrl}/api/health`);
    return url.protocol === "http:" || url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

async function readJson(response) {
  try {
    return { body: await response.json() };
  } catch {
    return null;
  }
}

// Never rejects. The limit covers the whole exchange, body included, because a port that
// accepts and then dribbles is no more usable than one that never answers.
export async function probeServer(baseUrl, timeoutMs) {
  const url = healthUrl(baseUrl);
  if (!url) return "down";
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch(url, { signal: controller.signal });
    if (response.ok) {
      const parsed = await readJson(response);
      return parsed?.body?.service === SERVICE_IDENTITY ? "healthy" : "foreign";
    }
    if (response.status !== 503) return "down";
    const parsed = await readJson(response);
    if (parsed?.body?.status !== "recovery") return "down";
    // A recovery claim without the marker is a squatter's, never a handover.
    return parsed.body.service === SERVICE_IDENTITY ? "recovery" : "foreign";
  } catch {
    return "down";
  } finally {
    clearTimeout(timer);
  }
}

// Follows one boot of the server at `address`, ticked by tickBootWatch. Resolves once with how
// it ended: { handover: true } when the server answers as itself, { reason } (null: no step
// named) when the attempt failed, or null when clearBootWatch dropped it first. Every move of
// the screen to another owner clears the watch, so a live watch is always the screen's.
export function startBootWatch(address, healthTimeoutMs) {
  return new Promise((resolve) => {
    bootWatch = {
      address,
      healthTimeoutMs,
      resolve,
      stallAt: Date.now() + BOOT_TIMEOUT_MS,
      milestones: [],
      listening: false,
      downStrikes: 0,
      reading: false,
      probing: false,
      childEnded: false,
    };
  });
}

export function clearBootWatch() {
  bootWatch?.resolve(null);
  bootWatch = null;
  checklist.hidden = true;
}

function isLive(watch) {
  return bootWatch === watch;
}

function endBootWatch(watch, outcome) {
  bootWatch = null;
  watch.resolve(outcome);
}

export function tickBootWatch() {
  const watch = bootWatch;
  if (!watch) return;
  if (Date.now() >= watch.stallAt) {
    // A stall names no failed step, so the list goes.
    checklist.hidden = true;
    endBootWatch(watch, { reason: null });
    return;
  }
  readMilestones(watch);
  runProbe(watch);
}

async function readMilestones(watch) {
  if (watch.reading) return;
  watch.reading = true;
  let list;
  try {
    list = await invoke("boot_milestones");
  } catch {
    // The command can be busy; a missed read is no new data, not a failed boot.
    watch.reading = false;
    return;
  }
  watch.reading = false;
  if (!isLive(watch) || !Array.isArray(list)) return;
  applyBootMilestones(watch, list);
}

// Whether the server reported its listener up: the step after which a boot is no longer young.
export function reportsListening(list) {
  return Array.isArray(list) && list.some((m) => m?.step === "listen" && m?.state === "ok");
}

function applyBootMilestones(watch, list) {
  // Any new milestone is progress, so a slow migration that keeps reporting never stalls.
  if (list.length > watch.milestones.length) watch.stallAt = Date.now() + BOOT_TIMEOUT_MS;
  watch.milestones = list;
  watch.listening = reportsListening(list);
  // After a respawn the list belongs to the new child; strikes against the old one never count.
  if (!watch.listening) watch.downStrikes = 0;
  // Painted before the verdict, so a failure keeps the passed steps ticked.
  renderBootChecklist(list);
  const failure = list.find(isFailure);
  if (failure) endBootWatch(watch, { reason: bootFailureReason(failure) });
}

// The port being up is not the same as the application answering, so the probe has the last
// word before the handover. It runs on every tick because a server in recovery mode reports
// no milestones at all.
async function runProbe(watch) {
  if (watch.probing) return;
  watch.probing = true;
  const verdict = await probeServer(watch.address, watch.healthTimeoutMs);
  watch.probing = false;
  if (!isLive(watch)) return;

  if (verdict === "healthy" || verdict === "recovery") {
    // A recovery-mode server serves its restore interface at every page address.
    renderBootChecklist(watch.milestones, "done");
    endBootWatch(watch, { handover: true });
    return;
  }
  // Before the listener is up the port is not ours to judge: a squatter shows up as the
  // server's own address-in-use failure, and a server being replaced answers while it drains.
  if (verdict === "foreign" && watch.listening) {
    failBootWatch(watch, FOREIGN_PORT);
    return;
  }
  noteDownProbe(watch);
}

// A listener that was reported up and never answers names no failed step, so the strike
// budget is its exit.
function noteDownProbe(watch) {
  if (!watch.listening) return;
  watch.downStrikes += 1;
  if (watch.downStrikes >= REACH_PROBE_STRIKES) failBootWatch(watch, UNREACHABLE_STARTED);
}

function failBootWatch(watch, reason) {
  renderBootChecklist(watch.milestones, "fail");
  endBootWatch(watch, { reason });
}

// A child that is backing off or stopped will never report another milestone; waiting out
// the stall timer would only strand the user. The failure the child printed on its way out
// still wins over the supervisor's report: the read of the same tick may name it, or, as the
// supervisor can report the child's end before it has read the child's last line, the next
// read. So the watch stays live until one more read has answered, and a failure named by
// either ends the attempt as any milestone failure does, crossed on screen above the fallback.
export async function noteSupervisorStatus(status) {
  const watch = bootWatch;
  if (!watch || watch.childEnded || (status !== "backoff" && status !== "stopped")) return;
  watch.childEnded = true;
  let list = [];
  try {
    const answer = await invoke("boot_milestones");
    if (Array.isArray(answer)) list = answer;
  } catch {
    // Without a list the generic line is the honest one.
  }
  if (!isLive(watch)) return;
  const failure = list.find(isFailure);
  if (failure) {
    renderBootChecklist(list);
    endBootWatch(watch, { reason: bootFailureReason(failure) });
    return;
  }
  // A child that ended without naming a step leaves no row worth keeping.
  checklist.hidden = true;
  endBootWatch(watch, { reason: null });
}
