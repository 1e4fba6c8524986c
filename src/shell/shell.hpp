// The desktop shell on GTK 3 and WebKitGTK: one window with a web view that shows the embedded
// interface, the call channel to the command table, events to the page, the "asset" scheme over
// the allow-list, and the folder picker. Everything here runs on the main thread unless it says
// otherwise; worker threads come back to it through the GLib main loop.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "app/app_package.hpp"
#include "app/asset_scope.hpp"
#include "app/commands.hpp"
#include "app/job_ledger.hpp"
#include "platform/worker_pool.hpp"

namespace tamrel::shell {

class PendingReply;

struct Options {
    // Lets a WebDriver session drive the window (the tests' mode).
    bool automation = false;
};

// Everything fixed before the window opens; built once, on the context thread.
struct AppContext {
    Options options;
    bool development = false;
    std::string content_security_policy;
    std::span<const EmbeddedFile> files;
    GdkPixbuf* icon = nullptr;  // 32 x 32 RGBA, owned for the whole run
    // Where the web view keeps local storage; nothing (a session of its own) without a data folder.
    std::optional<std::filesystem::path> web_data_dir;
};

AppContext build_app_context(const Options& options);

// Runs `task` on the main thread, soon; callable from any thread.
void post_to_main(std::function<void()> task);

class Shell final : public AppHandle {
public:
    explicit Shell(AppContext context);

    // Called once the application is ready: makes the window, runs the setup step, loads the page.
    void activate(GtkApplication* application);

    // AppHandle
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<std::filesystem::path, std::string> user_data_dir() const override;
    std::expected<void, std::string> allow_folder(const std::filesystem::path& folder) override;
    std::expected<bool, std::error_code> check_allowed(const std::filesystem::path& path) const override;
    bool emit(std::string_view event, const Json& payload) override;  // any thread

private:
    WebKitWebView* create_web_view();
    void create_window(GtkApplication* application);
    void register_schemes(WebKitWebContext* web_context);
    void register_call_channel(WebKitUserContentManager* content);
    void enable_automation(WebKitWebContext* web_context);
    void accept_drops();
    void track_drag(GdkDragContext* drag);

    // The page: loading it, its web process ending, and the plain message once it ends too often.
    void load_page();
    void on_page_ended(WebKitWebProcessTerminationReason reason);
    void show_page_ended(WebKitWebProcessTerminationReason reason);

    // The schemes.
    void serve_page_file(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request);
    // The call channel: a command, and the folder picker.
    void on_invoke(JSCValue* message, WebKitScriptMessageReply* reply);
    void on_pick_folder(JSCValue* message, WebKitScriptMessageReply* reply);
    void on_automation(JSCValue* message, WebKitScriptMessageReply* reply);
    void on_jobs(JSCValue* message, WebKitScriptMessageReply* reply);
    void answer_held_replies();
    void answer_pick(const std::shared_ptr<PendingReply>& pending, const std::optional<std::string>& folder);
    bool is_page_url(std::string_view url) const;

    AppContext context_;
    AssetScope scope_;
    CommandContext commands_;
    // Commands can wait a minute for the ExifTool lock, so the pool is large: quick commands then
    // still find a free thread. Asset reads have a small pool of their own.
    WorkerPool command_pool_{64};
    WorkerPool file_pool_{4};

    GtkWidget* window_ = nullptr;
    // Holds the view and, once the page has ended too often, the message that says so.
    GtkWidget* stack_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> view_alive_{false};
    // Main thread: whether the view has a page process to deliver events to, and when its page
    // processes ended lately (the reload gives up when they end too often).
    bool page_running_ = false;
    std::deque<std::chrono::steady_clock::time_point> page_ends_;
    // What the page was told of its library and jobs, for a page loaded anew.
    JobLedger ledger_;
    // Automation only: calls the page made that are answered once its web process has ended.
    std::vector<std::shared_ptr<PendingReply>> held_replies_;
    bool picker_open_ = false;
    // Automation only: the answer the next folder picker gives instead of showing its dialog.
    std::optional<std::optional<std::string>> automation_pick_;
    // The latest drag's file URIs, admitted when it is dropped.
    GdkDragContext* drag_ = nullptr;
    std::vector<std::string> drag_uris_;
    bool drag_dropped_ = false;
};

// The whole program: parses the arguments, builds the context, runs the window until the user
// quits, then leaves without running static destructors. Does not return.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tamrel::shell
