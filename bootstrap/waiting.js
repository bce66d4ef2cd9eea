// The waiting page: the shell shows it in place of one of the server's pages that could not be
// loaded, and loads that page again by itself once the server answers. Everything the page
// knows comes with its own address, whose fragment the shell sets and changes:
//
//   #address=<the page that could not be loaded>&server=<what the shell knows: backoff, stopped>
//
// The page has no command bridge to ask anything else. The address came from outside, so it is
// only ever written as text, and "Try now" goes nowhere but to an http or https address.

const STATE_TEXTS = Object.freeze({
  waiting: "The page opens again by itself as soon as the server answers.",
  backoff:
    "The server stopped unexpectedly and is being started again. The page opens again by " +
    "itself as soon as the server answers.",
  stopped:
    "The server has stopped and does not start again by itself. Close QYN Admin and open it " +
    "again.",
});

const stateLine = document.getElementById("waiting-state");
const addressLine = document.getElementById("waiting-address");
const tryNow = document.getElementById("try-now-btn");

/** The page to load again: the fragment's address when it is an absolute http or https one. */
function pageAddress(fragment) {
  const text = new URLSearchParams(fragment.replace(/^#/, "")).get("address");
  if (!text) return null;
  try {
    const { protocol } = new URL(text);
    return protocol === "http:" || protocol === "https:" ? text : null;
  } catch {
    return null;
  }
}

function stateText(fragment) {
  const state = new URLSearchParams(fragment.replace(/^#/, "")).get("server");
  return Object.hasOwn(STATE_TEXTS, state ?? "") ? STATE_TEXTS[state] : STATE_TEXTS.waiting;
}

function render() {
  const address = pageAddress(window.location.hash);
  stateLine.textContent = stateText(window.location.hash);
  addressLine.textContent = address ? `Address: ${address}` : "";
  addressLine.hidden = !address;
  tryNow.hidden = !address;
}

tryNow.addEventListener("click", () => {
  const address = pageAddress(window.location.hash);
  // Replaced, not added: Back leads to the page before, never to this one.
  if (address) window.location.replace(address);
});
window.addEventListener("hashchange", render);
render();
