// The fallback panel: why the last attempt failed, where it aimed, when the next one starts,
// and on admin the end of the server's own output. It owns the one retry countdown that all
// callers share; the page shows the panel and hands over what to do when the countdown ends.

import { reportsListening } from "./boot-checklist.js";
import { invoke } from "./bridge.js";
import {
  CRASH_LOOP,
  FOREIGN_SERVER,
  OUTPUT_EMPTY,
  OUTPUT_FAILED,
  RECOVERY_NEEDS_ADMIN,
  RETRY_COUNTDOWN,
  RETRY_MANUAL,
  RETRY_STOPPED,
  SERVER_ADDRESS,
  TARGET_UNSET,
  UNREACHABLE,
} from "./texts.js";

const RETRY_SECONDS = 5;
const MAX_AUTO_RETRIES = 10;
const BACKOFF_POLLS_TO_ESCALATE = 3;

const panel = document.getElementById("panel-fallback");
const reasonLine = document.getElementById("fallback-reason");
const targetLine = document.getElementById("fallback-target");
const retryLine = document.getElementById("retry-countdown");
const troubleshooting = document.getElementById("fallback-troubleshooting");
const outputBox = document.getElementById("server-output");
const outputTail = document.getElementById("server-output-tail");

let retryTimer;
let specificReason = null;
let backoffPolls = 0;
let listenCheckPending = false;
let remaining = 0;
let countdownRetry = null;
let autoAttemptPending = false;
let autoFailures = 0;
// The showing that the panel's lines belong to; a connect attempt or the technician panel
// ends it, and an answer that arrives afterwards paints nothing.
let showing = null;

// Only client and TV verdicts come here; the admin checklist names its own failures.
export function reasonForVerdict(verdict) {
  if (verdict === "recovery") return RECOVERY_NEEDS_ADMIN;
  if (verdict === "foreign") return FOREIGN_SERVER;
  return null;
}

// Fills the panel, which the page has just shown, for the attempt that failed: `reason` (null:
// the generic line), whether this is the admin page, the `address` it aimed at, and `retry`,
// which the countdown runs when it ends (client and TV).
export function showFallback(reason, { admin, address, retry }) {
  specificReason = reason || null;
  if (autoAttemptPending) {
    autoAttemptPending = false;
    autoFailures += 1;
  }
  reasonLine.textContent =
    specificReason ?? (backoffPolls >= BACKOFF_POLLS_TO_ESCALATE ? CRASH_LOOP : UNREACHABLE);
  paintTarget(address);
  troubleshooting.hidden = admin;
  showing = {};
  refreshServerOutput(showing, admin);
  startRetryCountdown(admin, retry);
}

// A pending countdown is consumed by the attempt about to start, and a named reason belonged
// to the attempt that ended.
export function prepareConnectAttempt() {
  stopCountdown();
  countdownRetry = null;
  specificReason = null;
  showing = null;
}

export function resetAutoRetry() {
  autoFailures = 0;
  autoAttemptPending = false;
}

// The technician panel forgets the whole stretch of failures, so the next connect starts mild.
export function resetFallback() {
  prepareConnectAttempt();
  resetAutoRetry();
  backoffPolls = 0;
  outputBox.open = false;
}

// A stretch of failures is the backoff reports of one crash loop. A server that fails a moment
// after each start alternates "running" and "backoff", so the short runs between its backoffs
// do not end the stretch; a run that reached "listen" "ok" does, and so does any other status
// (stopped for good, or not started at all). A later fallback then starts with the generic
// line again instead of staying escalated for the rest of the run.
export function noteSupervisorPoll(status) {
  if (status === "running" || status === "starting") {
    if (backoffPolls > 0 && !panel.hidden) endStretchOnceListening();
    return;
  }
  if (status !== "backoff") {
    backoffPolls = 0;
    return;
  }
  if (panel.hidden) return;
  backoffPolls += 1;
  // A named failure is never overwritten by the generic escalation.
  if (backoffPolls >= BACKOFF_POLLS_TO_ESCALATE && !specificReason) {
    reasonLine.textContent = CRASH_LOOP;
  }
}

// While the panel shows no boot watch reads the milestones, so this run's are read here. A
// watch that ended because the listener came up but could not be reached leaves the panel
// showing too, and its run then ends the stretch at the next report.
async function endStretchOnceListening() {
  if (listenCheckPending) return;
  listenCheckPending = true;
  let milestones;
  try {
    milestones = await invoke("boot_milestones");
  } catch {
    milestones = null; // no answer this time: the next report asks again
  } finally {
    listenCheckPending = false;
  }
  if (reportsListening(milestones)) backoffPolls = 0;
}

// Host and port only: the scheme means nothing to someone checking the address against a
// router. An address that does not parse is shown as typed, because a wrong address is what
// this line exists to reveal. Always plain text: a person typed it.
function paintTarget(address) {
  let shown = TARGET_UNSET;
  if (typeof address === "string" && address !== "") {
    let host = "";
    try {
      host = new URL(address).host;
    } catch {
      host = "";
    }
    shown = host || address;
  }
  targetLine.textContent = SERVER_ADDRESS(shown);
}

async function refreshServerOutput(shown, admin) {
  outputBox.hidden = !admin;
  if (!admin) return;
  let tail;
  try {
    tail = await invoke("server_output_tail");
  } catch {
    if (showing !== shown) return;
    outputTail.textContent = OUTPUT_FAILED;
    return;
  }
  if (showing !== shown) return;
  outputTail.textContent = typeof tail === "string" && tail.trim() !== "" ? tail : OUTPUT_EMPTY;
  scrollOutputToEnd();
}

// The newest lines are the interesting ones. A closed box has no layout to scroll in some
// engines, so opening it scrolls again.
function scrollOutputToEnd() {
  outputTail.scrollTop = outputTail.scrollHeight;
}
outputBox.addEventListener("toggle", () => {
  if (outputBox.open) scrollOutputToEnd();
});

function startRetryCountdown(admin, retry) {
  countdownRetry = retry;
  // The admin page has a checklist and a log worth reading; retrying by itself every few
  // seconds would replace them and cost more than it fixes.
  if (admin) {
    retryLine.textContent = RETRY_MANUAL;
    return;
  }
  if (autoFailures >= MAX_AUTO_RETRIES) {
    stopCountdown();
    retryLine.textContent = RETRY_STOPPED;
    return;
  }
  remaining = RETRY_SECONDS;
  retryLine.textContent = RETRY_COUNTDOWN(remaining);
  runCountdown();
}

function runCountdown() {
  stopCountdown();
  retryTimer = setInterval(() => {
    remaining -= 1;
    retryLine.textContent = RETRY_COUNTDOWN(remaining);
    if (remaining > 0) return;
    stopCountdown();
    autoAttemptPending = true;
    countdownRetry();
  }, 1000);
}

function stopCountdown() {
  clearInterval(retryTimer);
  retryTimer = undefined;
}
