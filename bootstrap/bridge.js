// The one way from the start page to the host: the command bridge that the shell puts on the
// page. The promise resolves with the command's JSON answer or rejects with its plain-text
// rejection.

export function invoke(command, args = {}) {
  return window.__QYN_IPC__.invoke(command, args);
}
