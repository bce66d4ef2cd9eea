// Reports what the top document saw, what its command bridge answers, then moves the window
// on to a page of another origin.
import target from "/probe-target.js";

const report = (name, body) =>
  fetch(`${target}/report/${name}`, { method: "POST", body: JSON.stringify(body) });

const outcome = async (promise) => {
  try {
    return { resolved: await promise };
  } catch (rejection) {
    return { rejected: rejection };
  }
};

await report("identity", {
  ...window.__probeSeen,
  inner: { width: window.innerWidth, height: window.innerHeight },
});
await report("commands", {
  unknown: await outcome(window.__QYN_IPC__.invoke("no_such_command", {})),
  wrongCase: await outcome(window.__QYN_IPC__.invoke("GET_CONFIG")),
  getConfig: await outcome(window.__QYN_IPC__.invoke("get_config")),
});
document.getElementById("nested-foreign").src = `${target}/frame.html`;
await fetch(`${target}/wait/nested-foreign`);
location.href = `${target}/foreign.html`;
