/*
 * Carries calls from a page to native commands and their replies back. attach_bridge installs the
 * script and the message handler for one window; the script's invoke posts a JSON text, on_message
 * parses and checks it, and dispatch asks the command authority before a plugin or the
 * application's own commands run. The answer travels through a ReplyChannel to the main thread,
 * where it settles the page's promise. The script reads the reply as an object with ok, err or
 * refused.
 */
#include "bounded_json.hpp"
#include "reply.hpp"
#include "shared.hpp"

namespace quarvel::framework {

namespace {

// The script reaches the channel under this same name, so the two must change together.
constexpr const char* kHandlerName = "__quarvel_ipc__";

// The page's framework interface, installed before any script of the page runs.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUARVEL__')) return;
  const channel = window.webkit.messageHandlers.__quarvel_ipc__;
  const callbacks = new Map();
  const dropped = new Set();
  let nextCallback = 1;
  function registerCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  }
  function dropCallback(id) { callbacks.delete(id); }
  function invoke(cmd, args = {}) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then(
      (text) => {
        const reply = JSON.parse(text);
        if ('ok' in reply) return reply.ok;
        throw ('err' in reply) ? reply.err : reply.refused;
      },
      (e) => { throw String(e && e.message ? e.message : e); });
  }
  function convertPath(path, scheme = 'asset') {
    return scheme + '://localhost/' + encodeURIComponent(path);
  }
  function dropListener(event, eventId) { dropped.add(event + '\u0000' + eventId); }
  function deliver(handler, message) {
    if (dropped.has(message.event + '\u0000' + message.id)) return;
    const entry = callbacks.get(handler);
    if (!entry) return;
    if (entry.once) callbacks.delete(handler);
    // One delivery script serves every listener of the event: a listener's failure is
    // reported on its own instead of ending the script for those after it.
    try {
      entry.fn(message);
    } catch (error) {
      setTimeout(() => { throw error; });
    }
  }
  const fixed = { enumerable: false, writable: false, configurable: false };
  Object.defineProperty(window, '__QUARVEL_DELIVER__', Object.assign({ value: deliver }, fixed));
  Object.defineProperty(window, '__QUARVEL__', Object.assign({
    value: Object.freeze({ invoke, registerCallback, dropCallback, convertPath, dropListener })
  }, fixed));
})();)JS";

// Signal data for one window's content manager, freed by the closure's notifier. The weak pointer
// lets the application go while the manager still exists, and the window is looked up by label on
// each message instead of being held.
struct BridgeBinding {
  std::weak_ptr<AppShared> app;
  std::string label;
};

// The origin comes from the view's current address, not from anything in the message, so a page
// cannot state its own. A view without an address is judged as an empty page.
Origin origin_of_view(const AppShared& app, WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  std::string page = uri ? uri : "";
  if (is_local_page(app, page)) return Origin::Local();
  return Origin::Remote(page);
}

// "plugin:NAME|COMMAND": the plugin and the command, the latter up to a further "|".
std::optional<std::pair<std::string, std::string>> split_plugin(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  // A name without a bar is still a plugin call, with an empty command, so dispatch enforces
  // authority on it.
  if (bar == std::string_view::npos) return std::pair<std::string, std::string>{std::string(name), ""};
  auto rest = name.substr(bar + 1);
  return std::pair<std::string, std::string>{std::string(name.substr(0, bar)),
                                             std::string(rest.substr(0, rest.find('|')))};
}

// Settles whether the call may run before anything looks for the command, so a refused caller does
// not learn whether it exists. The authority is asked about the full command name, not the split
// one.
void dispatch(AppShared& app, WebKitWebView* view, const std::string& label, Invocation& call) {
  auto origin = origin_of_view(app, view);
  auto plugin = split_plugin(call.command);
  std::optional<std::vector<CommandGrant>> grants;
  {
    // The lock covers just the lookup; commands run after it is released and may take the mutex
    // themselves.
    std::lock_guard lock(app.authority_mutex);
    grants = app.context.command_authority.authorize(call.command, label, label, origin);
  }
  // A missing grant is tolerated in one case: a local page calls an application command and the
  // table has no application manifest. Plugin commands and remote pages need a grant regardless.
  bool enforced = plugin || !origin.local || app.context.command_authority.table().has_app_manifest;
  if (enforced && !grants) {
    call.responder.reject_text(not_allowed(call.command));
    return;
  }
  if (grants) call.grants = *grants;
  if (plugin) {
    if (!run_plugin_command(app, plugin->first, plugin->second, call))
      call.responder.reject_text("Command " + call.command + " is not available in this program");
    return;
  }
  // The application's handler returns false for a command it does not know, which is answered like
  // having no handler at all.
  if (!app.commands || !app.commands(app.handle(), call))
    call.responder.reject_text(refusals::not_found(call.command));
}

// Each path returns TRUE, which tells WebKit that the message is handled and that the reply may
// come later.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* binding = static_cast<BridgeBinding*>(data);
  auto app = binding->app.lock();
  auto* window = app ? app->find_window(binding->label) : nullptr;
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The reply and the script context must outlive this signal for commands that answer later. The
  // references taken here are released in finish, so send must run at most once per message.
  webkit_script_message_reply_ref(reply);
  std::weak_ptr<AppShared> weak = app;
  auto send = [weak, reply, context](std::string text) {
    auto finish = [reply, context, text = std::move(text)] {
      auto* answer = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // Once the application is gone the page is too; the reply is left unanswered rather
    // than touched off the main thread.
    if (auto shared = weak.lock()) shared->run_on_main(std::move(finish));
  };
  BoundedJson parsed;
  // A message that is no string leaves the parsed value null and is refused below for lacking a
  // command name.
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    // The message and its arguments hold every argument value two levels deeper.
    parsed = parse_bounded(text, value_depth_limit + 2);
    g_free(text);
  }
  Json& message = parsed.value;
  std::string command = message.is_object() && message.contains("cmd") && message["cmd"].is_string()
                            ? message["cmd"].get<std::string>()
                            : std::string();
  // Built before the checks so that every refusal goes through the same responder as a normal
  // answer.
  Invocation call{command, Json::object(), binding->label, binding->label, {},
                  Bridge::responder(std::make_shared<ReplyChannel>(command, send))};
  if (!app || !window) {
    call.responder.reject_text("the window " + binding->label + " is gone");
    return TRUE;
  }
  if (!message.is_object() || command.empty()) {
    call.responder.reject_text("the call carried no command name");
    return TRUE;
  }
  // Parsing left out just the containers that were too deep, so the command name is still there
  // for the refusal. Under the limit of 514 the message opens at depth 0 and args at depth 1,
  // which leaves depths 2 to 513, or 512 levels, for an argument value.
  if (parsed.too_deep) {
    call.responder.reject_text(refusals::invalid_args(
        "args", command, "the arguments nest deeper than " + std::to_string(value_depth_limit) + " levels"));
    return TRUE;
  }
  // Absent args keep the empty object set above, while null or an array is refused, so commands
  // can rely on an object.
  if (auto args = message.find("args"); args != message.end()) {
    if (!args->is_object()) {
      call.responder.reject_text(refusals::invalid_args("args", command, "the arguments are no object"));
      return TRUE;
    }
    call.args = std::move(*args);
  }
  dispatch(*app, window->view, binding->label, call);
  return TRUE;
}

}  // namespace

std::string_view bridge_script() { return kScript; }

void attach_bridge(AppShared& app, WebKitUserContentManager* manager, const std::string& label) {
  // The script goes into the top frame alone, so embedded frames get no __QUARVEL__ object. With
  // no address lists it is also installed on remote pages, which is why dispatch judges the origin
  // of each call.
  auto* script = webkit_user_script_new(std::string(kScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference to the script.
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  auto* binding = new BridgeBinding{app.weak_from_this(), label};
  g_signal_connect_data(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                        G_CALLBACK(on_message), binding,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeBinding*>(p); },
                        GConnectFlags(0));
}

}  // namespace quarvel::framework
