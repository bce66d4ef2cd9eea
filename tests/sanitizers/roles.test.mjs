// A normal run of each role, built with AddressSanitizer: started, its page shown (on admin
// the demo shop server booted and its sign-in page open), then its window closed as a user
// closes it. The process must end by itself with nothing reported: no memory error, no
// undefined behaviour, and at exit no leak of the shell's own, which also finds a thread that
// outlived what it used (suppressions: lsan.supp, toolkit and system libraries only).
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import {
  closeAsUser, geometry, painted, privateHome, requested, roles, shellPath, start, until,
  windowsTitled,
} from "../e2e/harness.mjs";

const sanitizerReport = /(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:)/;

// Everything under a sanitizer runs a few times slower, more so on a busy machine.
const patience = { timeoutMs: 240_000 };

for (const [role, look] of Object.entries(roles)) {
  test(`qyn-${role} runs and ends with nothing reported by the sanitizers`, async (t) => {
    const home = await privateHome();
    t.after(home.dispose);
    const requestLog = path.join(home.root, "requests.log");
    const env = {
      ...home.env,
      QYN_DEMO_REQUEST_LOG: requestLog,
      // The system's libraries have no frame pointers: the fast unwinder would end a leak's
      // stack at the first library frame, too short to tell a library's own from the shell's.
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "fast_unwind_on_malloc=0"].filter(Boolean).join(":"),
      LSAN_OPTIONS: process.env.LSAN_OPTIONS ?? "",
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? "",
    };
    const shell = start(shellPath(role), [], env);
    t.after(shell.kill);

    const shown = await until(`the "${look.title}" window`, async () => {
      if (!shell.running()) return { ended: true };
      const found = await windowsTitled(look.title);
      return found.length === 1 ? { window: found[0] } : null;
    }, patience);
    assert.ok(shown.window, `qyn-${role} ended before its window showed:\n${shell.output()}`);
    if (role === "admin") {
      await until("the shop server's sign-in page", () => requested(requestLog, "/admin/login"),
        patience);
    } else {
      const menuBar = (await geometry(shown.window)).height - look.height;
      await painted(shown.window, `${role}-sanitized`,
        { x: 0, y: menuBar, width: look.width, height: look.height });
    }

    await closeAsUser(shown.window);
    const { code } = await until(`qyn-${role} to end with its window`,
      async () => (shell.running() ? null : { code: await shell.exited }), patience);
    const output = shell.output();
    assert.doesNotMatch(output, sanitizerReport);
    assert.equal(code, 0, output);
  });
}
