// The start page: tells the user what this machine is, connects to the shop server, lets a
// technician set the server address and hands the window over to the server's own interface.
//
// The screen (screen.js) decides which panel shows and which late answer may still paint:
// every continuation that waited for the host or a probe checks the panel epoch or the result
// turn it started under before it paints. The checklist and the fallback modules only report
// and paint their own parts; what happens next is decided here.

import {
  clearBootWatch,
  noteSupervisorStatus,
  probeServer,
  showBootChecklist,
  startBootWatch,
  tickBootWatch,
} from "./boot-checklist.js";
import {
  noteSupervisorPoll,
  prepareConnectAttempt,
  reasonForVerdict,
  resetAutoRetry,
  resetFallback,
  showFallback,
} from "./fallback.js";
import { invoke } from "./bridge.js";
import { INITIAL_SCREEN, next, ownsPanel, ownsResult } from "./screen.js";
import {
  DIAGNOSTICS_FAILED,
  DIAGNOSTICS_SAVED,
  ROLE_LABEL_OTHER,
  ROLE_LABELS,
  SAVE_FAILED,
  SAVING,
  SERVER_STATUS,
  START_FAILED,
  TEST_RESULTS,
  TESTING,
  URL_EMPTY,
  URL_MALFORMED,
} from "./texts.js";

const ADMIN_LOCAL_URL = "http://127.0.0.1:4200";
const HEALTH_TIMEOUT_MS = 3000;
const STATUS_POLL_MS = 1000;
const TECHNICIAN_HASH = "#technician";

// A Map: the role text comes from the host and must never find an inherited property.
const ROLE_PATH = new Map([
  ["tv", "/tv"],
  ["admin", "/admin/login"],
]);

const panels = new Map([
  ["connecting", document.getElementById("panel-connecting")],
  ["fallback", document.getElementById("panel-fallback")],
  ["technician", document.getElementById("panel-technician")],
]);
const footer = document.getElementById("technician-footer");
const connectingLine = document.getElementById("connecting-line");
const serverStatusLine = document.getElementById("server-status");
const technicianForm = document.getElementById("technician-form");
const urlInput = document.getElementById("server-url-input");
const backRow = document.getElementById("back-row");
const testButton = document.getElementById("test-connection-btn");
const saveButton = document.getElementById("save-btn");
const testResult = document.getElementById("test-result");
const diagnosticsButton = document.getElementById("diagnostics-btn");
const diagnosticsResult = document.getElementById("diagnostics-result");

let role = "client";
let currentConfig = {};
let statusTimer;
let screen = INITIAL_SCREEN;

function isAdmin() {
  return role === "admin";
}

function asObject(value) {
  return value !== null && typeof value === "object" ? value : {};
}

function savedUrl(config) {
  return typeof config.serverUrl === "string" ? config.serverUrl : "";
}

// Moves the screen on and shows its panel. Never touches the checklist: that belongs to the
// boot watch.
function go(event) {
  screen = next(screen, event);
  showPanel(screen.panel);
  return screen;
}

// A control that had the focus and goes with its panel hands the focus on to the panel that
// replaces it, so that a keyboard user is not sent back to the top of the document.
function showPanel(name) {
  const shown = panels.get(name);
  const focusLeaving = [...panels.values()].some(
    (panel) => panel !== shown && !panel.hidden && panel.contains(document.activeElement),
  );
  for (const [panelName, panel] of panels) panel.hidden = panelName !== name;
  footer.hidden = name !== "technician";
  if (focusLeaving && shown) focusInto(shown);
}

function focusInto(panel) {
  const control = [...panel.querySelectorAll("input, button")].find(
    (element) => !element.disabled && element.offsetParent !== null,
  );
  (control ?? panel).focus({ preventScroll: true });
}

function setRoleLabel(text) {
  for (const element of document.querySelectorAll("[data-role-label]")) {
    element.textContent = text;
  }
}

function claimTestResult() {
  return go("result").turn;
}

function setTestResult(turn, text) {
  if (ownsResult(screen, turn)) testResult.textContent = text;
}

// Paths are appended to this address, and a hand-edited one may end in "/": the server
// answers "//api/health" as an unknown route, so a trailing slash would never connect.
function effectiveUrl(config) {
  if (isAdmin()) return ADMIN_LOCAL_URL;
  const saved = config.serverUrl;
  return typeof saved === "string" ? saved.replace(/\/+$/, "") : saved;
}

function targetUrl(config) {
  return `${effectiveUrl(config)}${ROLE_PATH.get(role) ?? ""}`;
}

function startStatusPoll() {
  if (!isAdmin() || statusTimer !== undefined) return;
  statusTimer = setInterval(statusTick, STATUS_POLL_MS);
  statusTick();
}

function stopStatusPoll() {
  clearInterval(statusTimer);
  statusTimer = undefined;
}

// Neither reader is awaited, so a slow answer never delays the next tick.
function statusTick() {
  pollServerStatus();
  tickBootWatch();
}

async function pollServerStatus() {
  if (!isAdmin()) return;
  let status;
  try {
    status = await invoke("server_status");
  } catch {
    setLine(serverStatusLine, "");
    return;
  }
  setLine(serverStatusLine, SERVER_STATUS(status));
  noteSupervisorStatus(status);
  noteSupervisorPoll(status);
}

// A live region announces every write, even of the text it already holds; the status line is
// rewritten once a second.
function setLine(line, text) {
  if (line.textContent !== text) line.textContent = text;
}

async function attemptConnect(config) {
  clearBootWatch();
  prepareConnectAttempt();
  const { epoch } = go("connect");
  showBootChecklist(isAdmin());
  try {
    await invoke("connect");
  } catch {
    // The host always resolves; should it ever not, the probe or the stall timer still
    // ends this attempt instead of leaving the user on the connecting line for good.
  }
  if (!ownsPanel(screen, epoch)) return;
  startStatusPoll();
  if (isAdmin()) {
    // From here the checklist decides, tick by tick, until it hands over or fails.
    const ended = await startBootWatch(effectiveUrl(config), HEALTH_TIMEOUT_MS);
    if (!ended || !ownsPanel(screen, epoch)) return;
    if (ended.handover) handOver(config);
    else fail(ended.reason, config);
    return;
  }
  const verdict = await probeServer(effectiveUrl(config), HEALTH_TIMEOUT_MS);
  if (!ownsPanel(screen, epoch)) return;
  if (verdict === "healthy") {
    handOver(config);
    return;
  }
  fail(reasonForVerdict(verdict), config);
}

function handOver(config) {
  stopStatusPoll();
  window.location.assign(targetUrl(config));
}

// The panel stays the failed attempt's: a newer attempt or the technician panel still
// outranks anything that this showing starts.
function fail(reason, config) {
  go("fallback");
  startStatusPoll();
  showFallback(reason, {
    admin: isAdmin(),
    address: effectiveUrl(config),
    retry: () => attemptConnect(config),
  });
}

// The origin is what gets probed and saved, so a saved address never carries a path, a
// trailing slash or credentials, and "http:host:port" comes back repaired.
function canonicalUrl(turn) {
  const typed = urlInput.value.trim();
  if (typed === "") {
    setTestResult(turn, URL_EMPTY);
    return null;
  }
  let url;
  try {
    url = new URL(typed);
  } catch {
    setTestResult(turn, URL_MALFORMED);
    return null;
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.hostname === "") {
    setTestResult(turn, URL_MALFORMED);
    return null;
  }
  urlInput.value = url.origin;
  return url.origin;
}

function reasonSuffix(error) {
  const text = typeof error === "string" ? error.trim() : "";
  return text === "" ? "" : ` ${text}`;
}

// Saves nothing and connects nothing; only the result-line turn decides whether it shows.
async function testConnection() {
  const turn = claimTestResult();
  const address = canonicalUrl(turn);
  if (!address) return;
  setTestResult(turn, TESTING);
  testButton.disabled = true;
  const verdict = await probeServer(address, HEALTH_TIMEOUT_MS);
  testButton.disabled = false;
  setTestResult(turn, TEST_RESULTS.get(verdict));
}

async function saveAndConnect() {
  const turn = claimTestResult();
  const address = canonicalUrl(turn);
  if (!address) return;
  setTestResult(turn, SAVING);
  saveButton.disabled = true;
  let saved;
  try {
    // The host stores exactly what it gets, so a hand-edited launch mode survives only if
    // it is read back and sent along.
    const stored = asObject(await invoke("get_config"));
    const serverLaunch = stored.serverLaunch ?? null;
    await invoke("save_config", { config: { serverUrl: address, serverLaunch } });
    saved = asObject(await invoke("get_config"));
  } catch (error) {
    setTestResult(turn, SAVE_FAILED + reasonSuffix(error));
    saveButton.disabled = false;
    return;
  }
  saveButton.disabled = false;
  currentConfig = saved;
  attemptConnect(currentConfig);
}

// Takes no epoch and no turn: the user asked for the file, so its answer always shows. The host
// names the folder: the desktop, or the home folder where there is no desktop folder.
async function saveDiagnostics() {
  diagnosticsResult.textContent = SAVING;
  diagnosticsButton.disabled = true;
  try {
    const { folder, fileName } = asObject(await invoke("save_diagnostics"));
    diagnosticsResult.textContent = DIAGNOSTICS_SAVED(folder, fileName);
  } catch (error) {
    diagnosticsResult.textContent = DIAGNOSTICS_FAILED + reasonSuffix(error);
  } finally {
    diagnosticsButton.disabled = false;
  }
}

function openTechnicianPanel() {
  resetFallback();
  stopStatusPoll();
  clearBootWatch();
  diagnosticsResult.textContent = "";
  testResult.textContent = "";
  urlInput.value = savedUrl(currentConfig);
  // Back needs an earlier screen to return to: a configured address, or the admin machine's
  // own server, which it connects to whatever the configuration says.
  backRow.hidden = savedUrl(currentConfig) === "" && !isAdmin();
  go("technician");
}

// The typed value is dropped; the next opening fills the field from the saved address again.
function leaveTechnicianPanel() {
  setTestResult(claimTestResult(), "");
  attemptConnect(currentConfig);
}

async function init() {
  currentConfig = asObject(await invoke("get_config"));
  if (typeof currentConfig.role === "string" && currentConfig.role !== "") {
    role = currentConfig.role;
  }
  setRoleLabel(ROLE_LABELS.get(role) ?? ROLE_LABEL_OTHER);

  testButton.addEventListener("click", testConnection);
  saveButton.addEventListener("click", saveAndConnect);
  // Enter in the address field does what Save does, and nothing while a save runs.
  technicianForm.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!saveButton.disabled) saveAndConnect();
  });
  document.getElementById("retry-btn").addEventListener("click", () => {
    resetAutoRetry();
    attemptConnect(currentConfig);
  });
  diagnosticsButton.addEventListener("click", saveDiagnostics);
  document.getElementById("reconfigure-btn").addEventListener("click", openTechnicianPanel);
  document.getElementById("back-btn").addEventListener("click", leaveTechnicianPanel);
  window.addEventListener("hashchange", () => {
    if (window.location.hash === TECHNICIAN_HASH && !isAdmin()) openTechnicianPanel();
  });

  // The user asked for the panel, so there is no automatic connect.
  if (window.location.hash === TECHNICIAN_HASH && !isAdmin()) {
    openTechnicianPanel();
    return;
  }
  if (!isAdmin() && savedUrl(currentConfig) === "") {
    urlInput.value = "";
    backRow.hidden = true;
    go("first-run");
    return;
  }
  urlInput.value = savedUrl(currentConfig);
  attemptConnect(currentConfig);
}

// The host does not reject get_config; should start-up fail all the same, the card says so
// instead of staying blank.
function showStartFailure(error) {
  go("start-failed");
  connectingLine.textContent = START_FAILED + reasonSuffix(error);
}

init().catch(showStartFailure);
