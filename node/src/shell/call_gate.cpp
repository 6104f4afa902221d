#include "call_gate.hpp"

#include "bounds.hpp"
#include "call_message.hpp"
#include "call_router.hpp"
#include "json_write.hpp"

namespace zilvane::node::shell {

namespace {

// The page dispatches on `document` a cancelable CustomEvent
// "zilvane-call" whose detail is `<id>:<the call's JSON text>` (id: up to 24
// letters, digits, `_` or `-`, the caller's own). The gate takes it by
// cancelling the event, so that a page without the gate learns so at once,
// and answers with a "zilvane-reply" on `document` whose detail is
// `<id>:` and then `s` and the reply's text, `o` and the JSON text of a
// reply that is not a string ({textAt, tag}, {unchanged}), or `e` and the
// error text. Only strings cross between the worlds. The gate's own values
// (its globals, the handler it holds) are out of the page's reach, so the
// page cannot post around it.
constexpr const char* kBody = R"js(
  const handler = window.webkit.messageHandlers.zilvane;
  let calls = 0, cancels = 0, units = 0;
  const answer = (id, kind, body) =>
    document.dispatchEvent(new CustomEvent("zilvane-reply", {detail: id + ":" + kind + body}));
  const errorText = (e) => typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : String(e);
  document.addEventListener("zilvane-call", (event) => {
    const message = event.detail;
    if (typeof message !== "string") return;
    const colon = message.indexOf(":");
    if (colon < 1 || colon > 24) return;
    const id = message.slice(0, colon);
    if (!/^[A-Za-z0-9_-]+$/.test(id)) return;
    event.preventDefault();
    const text = message.slice(colon + 1);
    // Refusals are answered after the page's dispatch has returned, as the shell's are.
    const refuse = (why) => queueMicrotask(() => answer(id, "e", why));
    if (text.length > MOST_UNITS) return refuse(TOO_LARGE);
    // A word that gives a call up has places of its own: with every place
    // of the calls taken, it still reaches the shell.
    const cancel = text.length <= 40 && /^\{"cancel":[0-9]{1,16}\}$/.test(text);
    if (cancel ? cancels >= MOST_CALLS : calls >= MOST_CALLS || units + text.length > MOST_UNITS_POSTED) {
      return refuse(TOO_MANY);
    }
    const size = text.length;
    if (cancel) cancels++; else { calls++; units += size; }
    const settle = () => { if (cancel) cancels--; else { calls--; units -= size; } };
    let posted;
    try {
      posted = handler.postMessage(text);
    } catch (e) {
      settle();
      return refuse(errorText(e));
    }
    posted.then((reply) => {
      settle();
      if (typeof reply === "string") answer(id, "s", reply);
      else answer(id, "o", JSON.stringify(reply));
    }, (e) => {
      settle();
      answer(id, "e", errorText(e));
    });
  });
)js";

}  // namespace

const std::string& call_gate_script() {
  static const std::string script = "(() => {\n  \"use strict\";\n  const MOST_UNITS = " +
                                    std::to_string(bounds::kArgsBytes) +
                                    ";\n  const MOST_CALLS = " + std::to_string(bounds::kCallsPosted) +
                                    ";\n  const MOST_UNITS_POSTED = " + std::to_string(bounds::kArgsUnitsPosted) +
                                    ";\n  const TOO_LARGE = " + json_string(args_too_large()) +
                                    ";\n  const TOO_MANY = " + json_string(std::string(kTooManyCalls)) + ";" +
                                    kBody + "})();\n";
  return script;
}

}  // namespace zilvane::node::shell
