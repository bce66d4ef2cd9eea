// In the main window: reports what the top document saw, what its command bridge answers, then
// moves the window on to a page of another origin. In the TV window, which a page of that
// origin can open on this page: tries every way to change the saved configuration.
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

const changedConfig = { config: { serverUrl: "http://changed.invalid", serverLaunch: null } };

if (location.pathname === "/tv") {
  const seen = {
    href: location.href,
    ipc: typeof window.__QYN_IPC__,
    handler: typeof window.webkit?.messageHandlers?.qynBridge,
    answered: false,
  };
  if (window.__QYN_IPC__) {
    seen.saveConfig = await outcome(window.__QYN_IPC__.invoke("save_config", changedConfig));
  }
  window.addEventListener("qyn-ipc-reply", () => { seen.answered = true; });
  window.dispatchEvent(new CustomEvent("qyn-ipc-request",
    { detail: JSON.stringify({ id: 1, command: "save_config", args: changedConfig }) }));
  try {
    window.webkit.messageHandlers.qynBridge.postMessage(
      JSON.stringify({ command: "save_config", args: changedConfig }));
    seen.posted = "sent";
  } catch {
    seen.posted = "refused";
  }
  // A relay, were there one, answers within the same turn of the page's event loop or so.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await report("tv-window", seen);
} else {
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
}
