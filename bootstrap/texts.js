// Every text that the start page's scripts write, in one place. The document's fixed labels
// (headings, buttons, checklist rows) stand in index.html and nowhere else. Texts that end in
// three dots use three full stops; the only ellipsis character is the checklist's last row.

// The subtitle by role. Maps rather than plain objects: the role text comes from the host and
// must never find an inherited property such as "constructor".
export const ROLE_LABELS = new Map([
  ["admin", "Admin terminal"],
  ["client", "Client terminal"],
  ["tv", "TV display"],
]);
export const ROLE_LABEL_OTHER = "Terminal";

export const START_FAILED = "Could not read this machine's settings.";
export const SERVER_STATUS = (status) => `server: ${status}`;

// The technician panel's result line and the diagnostics line.
export const SAVING = "Saving...";
export const TESTING = "Testing...";
export const URL_EMPTY = "Enter a server URL first.";
export const URL_MALFORMED = "Enter a full URL like http://192.168.1.50:4200";
export const SAVE_FAILED = "Could not save the server address.";
export const TEST_RESULTS = new Map([
  ["healthy", "Connected."],
  ["recovery", "Connected."],
  ["foreign", "Something else answered."],
  ["down", "Unreachable."],
]);
export const DIAGNOSTICS_FAILED = "Could not save diagnostics.";
export const DIAGNOSTICS_SAVED = (folder, fileName) => `Diagnostics saved to ${folder}/${fileName}`;

// The fallback panel.
export const UNREACHABLE = "Could not reach the server.";
export const UNREACHABLE_STARTED =
  "The server started, but the admin screen can't reach it. Another program may be answering " +
  "on its port. The server's own log below may look normal.";
export const FOREIGN_PORT =
  "Something is answering on the server's port, but it isn't the shop server. Another program " +
  "has taken the port. The server's own log below may look normal.";
export const FOREIGN_SERVER =
  "Something answered at the server address, but it isn't the shop server.";
export const CRASH_LOOP = "The server keeps stopping. Call QYN for help.";
export const RECOVERY_NEEDS_ADMIN =
  "The server is in recovery mode. It needs attention on the admin terminal.";
export const RETRY_MANUAL = 'Use "Retry now" to try again.';
export const RETRY_STOPPED = `Stopped retrying. ${RETRY_MANUAL}`;
export const RETRY_COUNTDOWN = (seconds) => `Retrying in ${seconds}s...`;
export const SERVER_ADDRESS = (shown) => `Server address: ${shown}`;
export const TARGET_UNSET = "not set";
export const OUTPUT_EMPTY = "No server output yet.";
export const OUTPUT_FAILED = "Could not read the server output log.";

// The boot checklist: a failed step's phrase, and the state note read after each row.
export const BOOT_STEP_LABELS = Object.freeze({
  spawn: "starting the server",
  startup: "starting up",
  "db-open": "opening the database",
  migrate: "applying migrations",
  services: "starting services",
  listen: "starting the network listener",
});
export const BOOT_FAILED = (phrase, error) => `Server failed while ${phrase}${error}`;
export const STATE_NOTES = Object.freeze({
  pending: "",
  active: ", in progress",
  done: ", done",
  fail: ", failed",
});
