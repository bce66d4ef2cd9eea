// Stand-in start page until the connect flow lands: reports the role it was given.
const ipc = window.__QYN_IPC__;
const status = document.getElementById("status");
if (ipc) {
  ipc.invoke("get_config", {}).then((config) => {
    status.textContent = `Role: ${config.role}`;
  });
}
