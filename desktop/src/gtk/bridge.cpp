#include "gtk/bridge.hpp"

#include "gtk/gobject_ptr.hpp"
#include "gtk/guard.hpp"
#include "gtk/scheme.hpp"

namespace qyn::desktop::gtk {
namespace {

constexpr const char* bridge_world = "qyn-bridge";
constexpr const char* handler_name = "qynBridge";
const char* const asset_documents[] = {"qyn://localhost/*", nullptr};

// The page's own world: the global the page uses. It can only raise a DOM event.
constexpr const char* page_shim = R"js((() => {
  "use strict";
  const pending = new Map();
  let nextId = 0;
  window.addEventListener("qyn-ipc-reply", (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.value);
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = ++nextId;
    let request;
    try {
      request = JSON.stringify({ id, command: String(command), args: args ?? {} });
    } catch (error) {
      reject(String(error));
      return;
    }
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent("qyn-ipc-request", { detail: request }));
  });
  Object.defineProperty(window, "__QYN_IPC__", { value: Object.freeze({ invoke }) });
})();)js";

// The isolated world: the only script that can see the message handler. It passes texts
// only, so nothing of the page's world crosses over.
constexpr const char* relay = R"js((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.qynBridge;
  const answer = (id, reply) => window.dispatchEvent(new CustomEvent("qyn-ipc-reply",
      { detail: JSON.stringify({ id, ok: reply.ok === true, value: reply.value }) }));
  window.addEventListener("qyn-ipc-request", (event) => {
    if (typeof event.detail !== "string") return;
    let id;
    try { id = JSON.parse(event.detail).id; } catch { return; }
    channel.postMessage(event.detail).then(
      (text) => {
        let reply;
        try { reply = JSON.parse(text); } catch { reply = { ok: false, value: "malformed answer" }; }
        answer(id, reply);
      },
      (error) => answer(id, { ok: false, value: String((error && error.message) || error) }));
  });
})();)js";

// Ordered, so the page sees an answer's keys in the order the command wrote them. A text that
// is not UTF-8 (a file name or folder of the system's, in a result or a rejection) reaches the
// page with U+FFFD in its place rather than failing the command.
std::string envelope(bool ok, const nlohmann::ordered_json& value) {
    return nlohmann::ordered_json{{"ok", ok}, {"value", value}}.dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                    WebKitScriptMessageReply* reply, gpointer data) {
    std::string answer = envelope(false, "the command bridge failed");
    guarded("a page command", [&] {
        if (!jsc_value_is_string(message)) {
            answer = envelope(false, "malformed command request");
            return;
        }
        const std::string request = take_string(jsc_value_to_string(message));
        answer = (*static_cast<const BridgeServer*>(data))(manager, request);
    });
    GObjectPtr<JSCValue> value(
        jsc_value_new_string(jsc_value_get_context(message), answer.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    return TRUE;
}

void add_script(WebKitUserContentManager* manager, WebKitUserScript* script) {
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, const BridgeServer* server) {
    // Connected before registering, so no message can arrive unanswered.
    g_signal_connect(manager, "script-message-with-reply-received::qynBridge",
                     G_CALLBACK(&on_message), const_cast<BridgeServer*>(server));
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, handler_name, bridge_world)) {
        throw Error("cannot register the command bridge");
    }
    add_script(manager,
               webkit_user_script_new_for_world(relay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                bridge_world, asset_documents, nullptr));
    add_script(manager, webkit_user_script_new(page_shim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               asset_documents, nullptr));
}

bool is_asset_document(const char* uri) {
    if (!uri) return false;
    GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed.get());
    const char* host = g_uri_get_host(parsed.get());
    return scheme && host && std::string_view(scheme) == asset_scheme && host == asset_host &&
           g_uri_get_port(parsed.get()) == -1 && !g_uri_get_userinfo(parsed.get());
}

std::string answer_call(App& app, const CommandHandler& handler, std::string_view request) {
    const auto call = nlohmann::json::parse(request, nullptr, false);
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
        return envelope(false, "malformed command request");
    }
    Invocation invocation{call["command"].get<std::string>(),
                          call.value("args", nlohmann::json::object())};
    if (!invocation.args.is_object()) {
        return envelope(false,
                        "invalid args for command " + invocation.command + ": expected an object");
    }
    try {
        const std::optional<Answer> answer = handler ? handler(app, invocation) : std::nullopt;
        if (!answer) return envelope(false, "command " + invocation.command + " not found");
        return envelope(answer->ok, answer->value);
    } catch (const std::exception& error) {
        return envelope(false, "command " + invocation.command + " failed: " + error.what());
    }
}

}  // namespace qyn::desktop::gtk
