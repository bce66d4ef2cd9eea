// Processes as /proc shows them, for the tests of the shell's start and end.
import { readdirSync, readFileSync } from "node:fs";

/** The process's state letter (R, S, Z, ...), or null when there is no such process. */
export function processState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[0];
  } catch {
    return null;
  }
}

/** Whether the process runs: a zombie has ended and only waits to be reaped. */
export const isAlive = (pid) => ![null, "Z"].includes(processState(pid));

/** The parent of a process, or null. */
export function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return null;
  }
}

/**
 * Waits until the child process `shell` of this test has ended and answers which of `pids`
 * still ran at that moment. The wait blocks this test's event loop on purpose: Node.js cannot
 * reap the ended shell meanwhile, so its zombie marks the moment it ended, and what still runs
 * then outlived it.
 */
export function stillRunningWhenEnded(shell, pids, { timeoutMs = 60_000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  const pause = new Int32Array(new SharedArrayBuffer(4));
  while (isAlive(shell)) {
    if (Date.now() > deadline) throw new Error(`process ${shell} did not end`);
    Atomics.wait(pause, 0, 0, 1);
  }
  return pids.filter(isAlive);
}

/** Whether `ancestor` is the process's parent, or its parent's, and so on. */
export function descendsFrom(pid, ancestor) {
  for (let at = parentOf(pid); at !== null && at > 1; at = parentOf(at)) {
    if (at === ancestor) return true;
  }
  return false;
}

/** The WebKit web processes the shell with this pid has started. */
export const webProcessesOf = (shell) =>
  readdirSync("/proc").filter((entry) => /^\d+$/.test(entry)).map(Number).filter((pid) => {
    try {
      return parentOf(pid) === shell &&
        readFileSync(`/proc/${pid}/comm`, "utf8").trim().startsWith("WebKitWebProces");
    } catch {
      return false;
    }
  });
