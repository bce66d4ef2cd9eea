// Which panel the start page shows and who may still paint on it: a pure function of the
// screen before and one event, with no document and no timers, so a table test reads it whole.
//
// Answers come late. A host command, a probe or a countdown may resume after the user has moved
// on, and must not paint over what the user has opened since. Whoever starts waiting keeps the
// screen's `epoch` (the panel's owner) or `turn` (the owner of the technician panel's result
// line, which Test and Save share) and paints only while `ownsPanel` or `ownsResult` says that
// it still may. Every event that takes the panel or the line over moves its number on; the
// numbers are never compared for anything but equality.

export const INITIAL_SCREEN = Object.freeze({ panel: null, epoch: 0, turn: 0 });

const EVENTS = Object.freeze({
  // A connect attempt owns the screen from here on.
  connect: (screen) => ({ ...screen, panel: "connecting", epoch: screen.epoch + 1 }),
  // The attempt that owns the screen failed. The panel stays that attempt's, so a newer
  // attempt or the technician panel still outranks whatever the failure starts.
  fallback: (screen) => ({ ...screen, panel: "fallback" }),
  // The user's own panel: every answer for the panel before, and every Test or Save answer
  // in flight, is dropped.
  technician: (screen) => ({ panel: "technician", epoch: screen.epoch + 1, turn: screen.turn + 1 }),
  // A machine without a saved address starts on the technician panel; nothing was waiting yet.
  "first-run": (screen) => ({ ...screen, panel: "technician" }),
  // Test, Save or Back takes the result line.
  result: (screen) => ({ ...screen, turn: screen.turn + 1 }),
  // Start-up could not read the configuration: the connecting panel's line says so, and
  // nothing started can paint over it.
  "start-failed": (screen) => ({ ...screen, panel: "connecting", epoch: screen.epoch + 1 }),
});

/** The screen after `event`; an event this module does not know is a programming error. */
export function next(screen, event) {
  if (!Object.hasOwn(EVENTS, event)) throw new Error(`unknown screen event: ${event}`);
  return Object.freeze(EVENTS[event](screen));
}

/** Whether a continuation that started under `epoch` still owns the panel. */
export function ownsPanel(screen, epoch) {
  return screen.epoch === epoch;
}

/** Whether a Test or Save that started under `turn` still owns the result line. */
export function ownsResult(screen, turn) {
  return screen.turn === turn;
}
