// The call channel between the page and native code: the page-side API injected before any page
// script, commands run on the worker pool, the folder picker, and events delivered to the page.
#include "platform/fatal.hpp"
#include "platform/json_reader.hpp"
#include "shell/shell.hpp"
#include "platform/text.hpp"
#include "writing/run_end.hpp"

#include <utility>

namespace tamrel::shell {

namespace {

// The page-side API. Calls travel as JSON text and answers come back as JSON text with a leading
// "1" (resolved) or "0" (rejected): parsing text in the page is far quicker than handing over a
// structured value, and a rejection keeps its value (an error object or a plain string) unchanged.
// Events arrive through the delivery function with the payload as data, never as script source.
constexpr const char* kPageApi = R"JS((() => {
  "use strict";
  const handlers = window.webkit.messageHandlers;
  const channel = handlers.tamrel;
  const picker = handlers.tamrelPicker;
  const jobs = handlers.tamrelJobs;
  const settle = (text) => {
    const value = JSON.parse(text.slice(1));
    if (text[0] === "1") return value;
    throw value;
  };
  const listeners = new Map();
  let nextListener = 1;
  const api = Object.freeze({
    invoke: async (command, args) =>
      settle(await channel.postMessage(JSON.stringify({ command: String(command), args: args ?? {} }))),
    listen: async (event, handler) => {
      if (typeof handler !== "function") throw new TypeError("listen needs a function");
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return id;
    },
    unlisten: async (event, id) => {
      const listener = listeners.get(id);
      if (listener !== undefined && listener.event === String(event)) listeners.delete(id);
    },
    pickFolder: async (options) => settle(await picker.postMessage(JSON.stringify(options ?? {}))),
    jobs: async () => settle(await jobs.postMessage("")),
    convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(path),
  });
  const deliver = (event, payloadText) => {
    const payload = JSON.parse(payloadText);
    for (const [id, listener] of Array.from(listeners)) {
      if (listener.event !== event || !listeners.has(id)) continue;
      try {
        listener.handler({ event, id, payload });
      } catch (error) {
        queueMicrotask(() => { throw error; });
      }
    }
  };
  const constant = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__TAMREL__", constant(api));
  Object.defineProperty(window, "__TAMREL_DELIVER__", constant(deliver));
})();)JS";

std::string message_text(JSCValue* message) {
    if (!jsc_value_is_string(message)) return {};
    gchar* text = jsc_value_to_string(message);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// A refusal of the shell's own: a plain string, as the command table's refusals are.
Response refusal(std::string text) { return Response::reject(Json(std::move(text))); }

}  // namespace

// Settles the page's promise on the main thread with "1" or "0" and a JSON text.
class PendingReply {
public:
    PendingReply(JSCValue* message, WebKitScriptMessageReply* reply)
        : context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
          reply_(webkit_script_message_reply_ref(reply)) {}

    // Main thread only; settles once.
    void settle(const Response& response) {
        const std::string text = (response.resolved ? "1" : "0") + response.json_text;
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
        context_ = nullptr;
        reply_ = nullptr;
    }

private:
    JSCContext* context_;
    WebKitScriptMessageReply* reply_;
};

void Shell::register_call_channel(WebKitUserContentManager* content) {
    WebKitUserScript* script = webkit_user_script_new(kPageApi, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    using Handler = void (Shell::*)(JSCValue*, WebKitScriptMessageReply*);
    struct Channel {
        const char* name;
        Handler handler;
    };
    static constexpr Channel kChannels[] = {
        {"tamrel", &Shell::on_invoke},
        {"tamrelPicker", &Shell::on_pick_folder},
        {"tamrelJobs", &Shell::on_jobs},
        {"tamrelAutomation", &Shell::on_automation},
    };
    for (const auto& channel : kChannels) {
        // The automation channel exists only in automation mode: outside it no page can reach it.
        if (channel.handler == &Shell::on_automation && !context_.options.automation) continue;
        expect_that(webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.name,
                                                                                           nullptr),
                    "a message handler name is registered once");
        const std::string signal = std::string("script-message-with-reply-received::") + channel.name;
        struct Binding {
            Shell* shell;
            Handler handler;
        };
        g_signal_connect_data(
            content, signal.c_str(),
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) -> gboolean {
                auto* binding = static_cast<Binding*>(data);
                (binding->shell->*(binding->handler))(message, reply);
                return TRUE;
            }),
            new Binding{this, channel.handler}, [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); },
            GConnectFlags{});
    }
}

void Shell::on_invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(message, reply);
    command_pool_.submit([this, pending, text = message_text(message)] {
        Response response = answer_page_call(commands_, text);
        ledger_.note_answer(text, response);
        post_to_main([pending, response = std::move(response)] { pending->settle(response); });
    });
}

void Shell::on_pick_folder(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(message, reply);
    const Json options = read_page_json(message_text(message)).value_or(Json());
    auto title = folder_picker_title(options);
    if (!title) return pending->settle(refusal(std::move(title.error())));
    if (picker_open_) return pending->settle(refusal("The folder picker is already open"));

    if (automation_pick_) {
        auto answer = *std::move(automation_pick_);
        automation_pick_.reset();
        return answer_pick(pending, answer);
    }

    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title->c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    picker_open_ = true;

    struct Pick {
        Shell* shell;
        std::shared_ptr<PendingReply> pending;
    };
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                              auto* pick = static_cast<Pick*>(data);
                              std::optional<std::string> folder;
                              if (response == GTK_RESPONSE_ACCEPT) {
                                  if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                      folder = name;
                                      g_free(name);
                                  }
                              }
                              pick->shell->picker_open_ = false;
                              pick->shell->answer_pick(pick->pending, folder);
                              g_object_unref(dialog);
                          }),
                          new Pick{this, pending}, [](gpointer data, GClosure*) { delete static_cast<Pick*>(data); },
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The picked folder is admitted, with everything below it, before the page hears of it; anything
// but a pick answers null.
void Shell::answer_pick(const std::shared_ptr<PendingReply>& pending, const std::optional<std::string>& folder) {
    if (!folder) return pending->settle(Response::resolve("null"));
    if (auto allowed = scope_.allow_folder(*folder); !allowed) {
        return pending->settle(refusal("Could not allow the folder " + quoted_path(*folder) + ": " + allowed.error()));
    }
    pending->settle(Response::resolve(to_json_text(Json(lossy_path(*folder)))));
}

// Automation mode only: the tests answer the next folder picker and send events from native code.
void Shell::on_automation(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(message, reply);
    const Json request = read_page_json(message_text(message)).value_or(Json());
    if (request.is_object() && request.contains("pickFolder")) {
        const Json& answer = request["pickFolder"];
        automation_pick_ = answer.is_string() ? std::optional<std::string>(answer.get<std::string>()) : std::nullopt;
        return pending->settle(Response::resolve("true"));
    }
    if (request.is_object() && request.contains("emit") && request["emit"].is_object() &&
        request["emit"].value("event", Json()).is_string()) {
        // Sent from a worker thread, the way job threads send theirs.
        const std::string event = request["emit"]["event"].get<std::string>();
        const Json payload = request["emit"].value("payload", Json());
        command_pool_.submit([this, pending, event, payload] {
            const bool sent = emit(event, payload);
            post_to_main([pending, sent] { pending->settle(Response::resolve(sent ? "true" : "false")); });
        });
        return;
    }
    if (request.is_object() && request.contains("holdUntilPageEnds") && request["holdUntilPageEnds"] == true) {
        held_replies_.push_back(pending);
        return;
    }
    pending->settle(refusal("Unknown automation request"));
}

void Shell::answer_held_replies() {
    for (const auto& held : std::exchange(held_replies_, {})) held->settle(Response::resolve("true"));
}

// What the run told the pages before this one of its library and jobs (a page loaded anew after its
// web process ended asks, once it listens for the job events).
void Shell::on_jobs(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(message, reply);
    pending->settle(Response::resolve(to_json_text(ledger_.snapshot())));
}

bool Shell::emit(std::string_view event, const Json& payload) {
    // Kept before it is sent, so that a page that asks for the jobs after this sees it.
    ledger_.note_event(event, payload);
    // Once the window is closed the run is ending, and an event has no page left to reach.
    if (!view_alive_) return writing::run_is_ending();
    post_to_main([this, event = lossy_utf8(event), text = to_json_text(payload)] {
        // No page process (it ended and the next one is not loading yet): the ledger keeps the event.
        if (!view_ || !page_running_) return;
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(text.c_str()));
        webkit_web_view_call_async_javascript_function(
            view_, "window.__TAMREL_DELIVER__(event, payload);", -1, g_variant_builder_end(&arguments), nullptr,
            nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
                // A page that is loading anew has no listeners to miss this event: not an error.
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) g_object_unref(value);
                g_clear_error(&error);
            },
            nullptr);
    });
    return true;
}

}  // namespace tamrel::shell
