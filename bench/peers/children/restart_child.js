// Restart-latency child in Node.js: the same lines and state file as restart_child.c, so a
// restart costs what it costs a shop server's runtime. process.hrtime reads CLOCK_MONOTONIC.
"use strict";
const started = process.hrtime.bigint();
const fs = require("node:fs");

const statePath = process.env.QYN_PEER_STATE;
let runs = 0;
let previousExit = -1n;
let state = -1;
if (statePath) {
  state = fs.openSync(statePath, fs.constants.O_RDWR | fs.constants.O_CREAT);
  const [count, exited] = fs.readFileSync(state, "utf8").trim().split(/\s+/);
  if (exited !== undefined) {
    runs = Number(count);
    previousExit = BigInt(exited);
  }
}
// Then the milestone of a server that listens, as the shop server's: the shell restarts at once
// only a server that got that far, after five in a row that did not.
fs.writeSync(1, `start ${started} after-exit ${previousExit} run ${runs}\n` +
                '{"qyn":"boot","step":"listen","state":"ok"}\n');

setTimeout(() => {
  runs += 1;
  const restarts = Number(process.env.QYN_PEER_RESTARTS ?? -1);
  const code = restarts >= 0 && runs > restarts ? 0 : 86;
  // The time is taken last: what follows is one write to the state file and one to stdout.
  const exiting = process.hrtime.bigint();
  if (state >= 0) {
    fs.writeSync(state, `${String(runs).padStart(20)} ${String(exiting).padStart(20)}\n`, 0);
  }
  fs.writeSync(1, `exit ${exiting} code ${code}\n`);
  process.exit(code);
}, Number(process.env.QYN_PEER_PAUSE_MS ?? 50));
