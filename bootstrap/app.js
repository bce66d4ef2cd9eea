// The start page: tells the user what this machine is, connects to the shop server, lets a
// technician set the server address and hands the window over to the server's own interface.
//
// Two counters keep late answers from painting over newer screens. The panel epoch belongs to
// whoever showed the current panel; every continuation that waited for the host or a probe
// checks it before painting. The result-line turn does the same for the technician panel's
// one result line, which Test and Save share.

import {
  clearBootWatch,
  initBootChecklist,
  noteSupervisorStatus,
  probeServer,
  reportsListening,
  showBootChecklist,
  startBootWatch,
  tickBootWatch,
} from "./boot-checklist.js";
import {
  initFallback,
  noteSupervisorPoll,
  prepareConnectAttempt,
  reasonForVerdict,
  resetAutoRetry,
  resetFallback,
  showFallback,
} from "./fallback.js";

const ADMIN_LOCAL_URL = "http://127.0.0.1:4200";
const HEALTH_TIMEOUT_MS = 3000;
const STATUS_POLL_MS = 1000;
const TECHNICIAN_HASH = "#technician";
const SAVING = "Saving...";
const DIAGNOSTICS_FAILED = "Could not save diagnostics.";
const SAVE_FAILED = "Could not save the server address.";
const URL_EMPTY = "Enter a server URL first.";
const URL_MALFORMED = "Enter a full URL like http://192.168.1.50:4200";
const TEST_FOREIGN = "Something else answered.";

// Maps rather than plain objects: the role text comes from the host and must never find an
// inherited property such as "constructor".
const ROLE_LABELS = new Map([
  ["admin", "Admin terminal"],
  ["client", "Client terminal"],
  ["tv", "TV display"],
]);
const ROLE_PATH = new Map([
  ["tv", "/tv"],
  ["admin", "/admin/login"],
]);
const TEST_RESULTS = new Map([
  ["healthy", "Connected."],
  ["recovery", "Connected."],
  ["foreign", TEST_FOREIGN],
  ["down", "Unreachable."],
]);

const panels = new Map([
  ["connecting", document.getElementById("panel-connecting")],
  ["fallback", document.getElementById("panel-fallback")],
  ["technician", document.getElementById("panel-technician")],
]);
const footer = document.getElementById("technician-footer");
const serverStatusLine = document.getElementById("server-status");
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
let panelEpoch = 0;
let testResultSeq = 0;

function invoke(command, args = {}) {
  return window.__QYN_IPC__.invoke(command, args);
}

function isAdmin() {
  return role === "admin";
}

function asObject(value) {
  return value !== null && typeof value === "object" ? value : {};
}

function savedUrl(config) {
  return typeof config.serverUrl === "string" ? config.serverUrl : "";
}

function claimPanel() {
  panelEpoch += 1;
  return panelEpoch;
}

function currentEpoch() {
  return panelEpoch;
}

// Never touches the checklist: that belongs to the boot watch.
function showPanel(name) {
  for (const [panelName, panel] of panels) panel.hidden = panelName !== name;
  footer.hidden = name !== "technician";
}

function setRoleLabel(text) {
  for (const element of document.querySelectorAll("[data-role-label]")) {
    element.textContent = text;
  }
}

function claimTestResult() {
  testResultSeq += 1;
  return testResultSeq;
}

function setTestResult(seq, text) {
  if (seq === testResultSeq) testResult.textContent = text;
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
    serverStatusLine.textContent = "";
    return;
  }
  serverStatusLine.textContent = `server: ${status}`;
  noteSupervisorStatus(status);
  noteSupervisorPoll(status);
}

async function attemptConnect(config) {
  const epoch = claimPanel();
  clearBootWatch();
  prepareConnectAttempt();
  showPanel("connecting");
  showBootChecklist(isAdmin());
  try {
    await invoke("connect");
  } catch {
    // The host always resolves; should it ever not, the probe or the stall timer still
    // ends this attempt instead of leaving the user on the connecting line for good.
  }
  if (epoch !== panelEpoch) return;
  startStatusPoll();
  if (isAdmin()) {
    startBootWatch(epoch, config);
    return;
  }
  const verdict = await probeServer(effectiveUrl(config), HEALTH_TIMEOUT_MS);
  if (epoch !== panelEpoch) return;
  if (verdict === "healthy") {
    stopStatusPoll();
    window.location.assign(targetUrl(config));
    return;
  }
  showFallback(reasonForVerdict(verdict), config);
}

// The origin is what gets probed and saved, so a saved address never carries a path, a
// trailing slash or credentials, and "http:host:port" comes back repaired.
function canonicalUrl(seq) {
  const typed = urlInput.value.trim();
  if (typed === "") {
    setTestResult(seq, URL_EMPTY);
    return null;
  }
  let url;
  try {
    url = new URL(typed);
  } catch {
    setTestResult(seq, URL_MALFORMED);
    return null;
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.hostname === "") {
    setTestResult(seq, URL_MALFORMED);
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
  const seq = claimTestResult();
  const address = canonicalUrl(seq);
  if (!address) return;
  setTestResult(seq, "Testing...");
  testButton.disabled = true;
  const verdict = await probeServer(address, HEALTH_TIMEOUT_MS);
  testButton.disabled = false;
  setTestResult(seq, TEST_RESULTS.get(verdict));
}

async function saveAndConnect() {
  const seq = claimTestResult();
  const address = canonicalUrl(seq);
  if (!address) return;
  setTestResult(seq, SAVING);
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
    setTestResult(seq, SAVE_FAILED + reasonSuffix(error));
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
    diagnosticsResult.textContent = `Diagnostics saved to ${folder}/${fileName}`;
  } catch (error) {
    diagnosticsResult.textContent = DIAGNOSTICS_FAILED + reasonSuffix(error);
  } finally {
    diagnosticsButton.disabled = false;
  }
}

function openTechnicianPanel() {
  claimPanel();
  resetFallback();
  stopStatusPoll();
  clearBootWatch();
  diagnosticsResult.textContent = "";
  setTestResult(claimTestResult(), "");
  urlInput.value = savedUrl(currentConfig);
  // Back needs an earlier screen to return to: a configured address, or the admin machine's
  // own server, which it connects to whatever the configuration says.
  backRow.hidden = savedUrl(currentConfig) === "" && !isAdmin();
  showPanel("technician");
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
  setRoleLabel(ROLE_LABELS.get(role) ?? "Terminal");

  initFallback({
    currentEpoch,
    isAdmin,
    showPanel,
    startStatusPoll,
    attemptConnect,
    effectiveUrl,
    reportsListening,
  });
  initBootChecklist({
    healthTimeoutMs: HEALTH_TIMEOUT_MS,
    currentEpoch,
    showFallback,
    stopStatusPoll,
    targetUrl,
    effectiveUrl,
  });

  testButton.addEventListener("click", testConnection);
  saveButton.addEventListener("click", saveAndConnect);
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
    showPanel("technician");
    return;
  }
  urlInput.value = savedUrl(currentConfig);
  attemptConnect(currentConfig);
}

init();
