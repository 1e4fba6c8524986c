#include "shell/shell.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/embedded_files.hpp"
#include "app/environment.hpp"
#include "platform/fatal.hpp"
#include "platform/process.hpp"
#include "app/startup.hpp"
#include "platform/text.hpp"
#include "writing/run_end.hpp"

namespace tamrel::shell {

namespace fs = std::filesystem;

namespace {

const char* plain_getenv(const char* name) { return std::getenv(name); }

// Every end of the run that the user or the session asks for comes here: a write or restore
// under way finishes the photo in hand and cleans up (ExifTool works on the photo through this
// process's descriptors, which end with it); then the process leaves. Other job threads end with
// the process, the index is left to its journal and ExifTool sees its input close: nothing to tear
// down, and no static destructor may run under a job thread that still uses its object.
[[noreturn]] void end_process(int status) {
    writing::end_run(writing::kRunEndBound);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// The run is asked to end (a signal): the application's loop ends, and with it the run.
void ask_to_end(GApplication* application) {
    writing::begin_run_end();
    g_application_quit(application);
}

// The X display is gone: the X server ended (with the session, at a logout) or the connection
// broke. GDK's own handler would end the process at once, and Xlib's default end after a handler
// that returns is exit(); the run ends as when its window is closed instead. Xlib calls this on
// the thread that met the broken connection, the main one, where it waits for the jobs: nothing
// they need runs there any more, and events they send wait unread. It never returns.
int end_without_display(Display* display) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        for (;;) ::pause();  // another thread ends the process
    }
    std::fprintf(stderr, "tamrel: the connection to the display %s was lost; the run ends\n",
                 quoted(display ? DisplayString(display) : "").c_str());
    writing::begin_run_end();
    end_process(1);
}

GdkPixbuf* decode_icon(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    expect_that(loader != nullptr, "the image library reads PNG");
    GError* error = nullptr;
    const bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                      gdk_pixbuf_loader_close(loader, &error);
    g_clear_error(&error);
    GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (icon) g_object_ref(icon);
    g_object_unref(loader);
    expect_that(icon && gdk_pixbuf_get_width(icon) == 32 && gdk_pixbuf_get_height(icon) == 32 &&
                    gdk_pixbuf_get_has_alpha(icon),
                "the window icon is a 32 x 32 RGBA image");
    return icon;
}

}  // namespace

AppContext build_app_context(const Options& options) {
    AppContext context;
    context.options = options;
#ifdef TAMREL_DEVELOPMENT
    context.development = true;
#endif
    context.content_security_policy = content_security_policy(context.development);
    context.files = kInterfaceFiles;
    context.icon = decode_icon(kWindowIconPng);
    if (auto data_home = linux_user_data_dir(&plain_getenv)) {
        context.web_data_dir = *data_home / kPackageName / "webview";
    }
    return context;
}

void post_to_main(std::function<void()> task) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Shell::Shell(AppContext context) : context_(std::move(context)) { commands_.app = this; }

std::expected<fs::path, std::string> Shell::resource_dir() const { return linux_resource_dir(); }

std::expected<fs::path, std::string> Shell::user_data_dir() const { return linux_user_data_dir(&plain_getenv); }

std::expected<void, std::string> Shell::allow_folder(const fs::path& folder) { return scope_.allow_folder(folder); }

std::expected<bool, std::error_code> Shell::check_allowed(const fs::path& path) const {
    return scope_.check_allowed(path);
}

bool Shell::is_page_url(std::string_view url) const {
    const std::string_view origin = context_.development ? kDevServerOrigin : kAppOrigin;
    return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
}

void Shell::activate(GtkApplication* application) {
    if (window_) {  // a second activation only brings the one window forward
        gtk_window_present(GTK_WINDOW(window_));
        return;
    }
    // GTK opened the display before the first activation.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(&end_without_display);
    create_window(application);

    // No command can be dispatched before this returns: the main loop waits for it, and the page
    // is loaded only afterwards.
    if (auto ready = setup(*this, commands_); !ready) {
        report_fatal("the setup step failed: " + ready.error());
        _exit(101);
    }

    load_page();
}

void Shell::load_page() {
    const std::string page = context_.development ? std::string(kDevServerOrigin) + "/"
                                                  : std::string(kAppOrigin) + "/" + std::string(kMainWindow.content);
    page_running_ = true;
    webkit_web_view_load_uri(view_, page.c_str());
}

namespace {

// A page process that ends this often within the window is not started again: whatever ends it
// would end the next one too, and the window would flicker between blank and loading for good.
constexpr std::size_t kPageEndsToGiveUp = 3;
constexpr auto kPageEndsWindow = std::chrono::minutes(1);

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it went over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "it was ended on request";
    }
    return "for a reason WebKit did not name";
}

}  // namespace

// The page's web process ended (a crash, the out-of-memory killer). Everything the core runs goes
// on: the jobs keep their threads, and what they report waits in the ledger for the next page. The
// interface is loaded again in a new web process, unless pages keep ending.
void Shell::on_page_ended(WebKitWebProcessTerminationReason reason) {
    page_running_ = false;
    const auto now = std::chrono::steady_clock::now();
    page_ends_.push_back(now);
    while (!page_ends_.empty() && now - page_ends_.front() > kPageEndsWindow) page_ends_.pop_front();
    const bool give_up = page_ends_.size() >= kPageEndsToGiveUp;
    if (give_up) {
        std::fprintf(stderr,
                     "tamrel: the window's web process ended (%s), %zu times within a minute; the interface is not "
                     "loaded again\n",
                     termination_text(reason), page_ends_.size());
    } else {
        std::fprintf(stderr, "tamrel: the window's web process ended (%s); the interface is loaded again\n",
                     termination_text(reason));
    }
    // Calls of the ended page are answered as they finish, into a process that is gone; the
    // automation mode holds some until now to show that such an answer does no harm.
    answer_held_replies();
    if (give_up) return show_page_ended(reason);
    // Not from inside WebKit's own signal: the view finishes its bookkeeping of the end first.
    post_to_main([this] {
        if (view_ && !page_running_ && page_ends_.size() < kPageEndsToGiveUp) load_page();
    });
}

// Tells the user in plain words, with the toolkit's own widgets (another web process could end
// the same way), and offers to try once more or to close the window.
void Shell::show_page_ended(WebKitWebProcessTerminationReason reason) {
    if (!window_ || !stack_) return;
    const std::string explanation =
        std::string("The part of Tamrel that draws this window ended three times within a minute (the last time, ") +
        termination_text(reason) +
        "), so Tamrel stopped starting it again.\n\n"
        "A write or a scan that was running goes on while this window stays open. Closing the window ends "
        "Tamrel: a write first finishes the photo it is on, and what was written is kept.";
    GtkWidget* box = gtk_stack_get_child_by_name(GTK_STACK(stack_), "ended");
    if (box) {
        gtk_label_set_text(GTK_LABEL(g_object_get_data(G_OBJECT(box), "explanation")), explanation.c_str());
    } else {
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
        gtk_widget_set_margin_start(box, 32);
        gtk_widget_set_margin_end(box, 32);

        GtkWidget* heading = gtk_label_new(nullptr);
        gtk_label_set_markup(GTK_LABEL(heading), "<span size=\"x-large\" weight=\"bold\">Tamrel's window stopped "
                                                 "working</span>");
        GtkWidget* text = gtk_label_new(explanation.c_str());
        g_object_set_data(G_OBJECT(box), "explanation", text);
        gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
        gtk_label_set_xalign(GTK_LABEL(text), 0);

        GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
        gtk_box_set_spacing(GTK_BOX(buttons), 8);
        GtkWidget* again = gtk_button_new_with_mnemonic("_Try again");
        GtkWidget* close = gtk_button_new_with_mnemonic("_Close");
        g_signal_connect(again, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             auto* self = static_cast<Shell*>(data);
                             if (!self->view_) return;
                             self->page_ends_.clear();
                             gtk_window_set_title(GTK_WINDOW(self->window_), std::string(kMainWindow.title).c_str());
                             gtk_stack_set_visible_child_name(GTK_STACK(self->stack_), "page");
                             self->load_page();
                         }),
                         this);
        g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             auto* self = static_cast<Shell*>(data);
                             if (self->window_) gtk_widget_destroy(self->window_);
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(buttons), again);
        gtk_container_add(GTK_CONTAINER(buttons), close);

        gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
        gtk_widget_show_all(box);
        gtk_stack_add_named(GTK_STACK(stack_), box, "ended");
    }
    gtk_window_set_title(GTK_WINDOW(window_), (std::string(kMainWindow.title) + ": the window stopped working").c_str());
    gtk_stack_set_visible_child_name(GTK_STACK(stack_), "ended");
}

WebKitWebView* Shell::create_web_view() {
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (context_.web_data_dir) {
        const auto data = (*context_.web_data_dir / "data").native();
        const auto cache = (*context_.web_data_dir / "cache").native();
        data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                       cache.c_str(), nullptr);
    } else {
        data_manager = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // One page that lives as long as the window: no back-forward or page cache to keep.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_schemes(web_context);
    if (context_.options.automation) enable_automation(web_context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    register_call_channel(content);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, context_.development);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is drawn by the web process itself, not composited through OpenGL. On a machine
    // drawing OpenGL in software (no GPU, a virtual display) the compositor cost the web process
    // some 100 MiB at the start and more with every thumbnail drawn during a long scan, and its
    // thread was seen to crash while the window was resized, leaving a blank window. A grid of
    // thumbnails and a form scroll and redraw smoothly without it.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", context_.options.automation,
                                              nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);  // the view holds it

    // The page never leaves its own origin and never opens another window.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                         auto* self = static_cast<Shell*>(data);
                         switch (type) {
                             case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                                 auto* action = webkit_navigation_policy_decision_get_navigation_action(
                                     WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                                 const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                                 if (uri && self->is_page_url(uri)) {
                                     webkit_policy_decision_use(decision);
                                 } else {
                                     webkit_policy_decision_ignore(decision);
                                 }
                                 return TRUE;
                             }
                             case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                                 webkit_policy_decision_ignore(decision);
                                 return TRUE;
                             default:
                                 return FALSE;
                         }
                     }),
                     this);
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    return view;
}

void Shell::create_window(GtkApplication* application) {
    view_ = create_web_view();
    window_ = gtk_application_window_new(application);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_widget_set_name(window_, std::string(kMainWindow.label).c_str());
    gtk_window_set_title(window, std::string(kMainWindow.title).c_str());
    gtk_window_set_default_size(window, kMainWindow.width, kMainWindow.height);
    gtk_window_set_icon(window, context_.icon);
    // The minimum is the web view's: the inner size never drops below it.
    gtk_widget_set_size_request(GTK_WIDGET(view_), kMainWindow.min_width, kMainWindow.min_height);
    stack_ = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(stack_), GTK_WIDGET(view_), "page");
    gtk_container_add(GTK_CONTAINER(window_), stack_);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                         static_cast<Shell*>(data)->on_page_ended(reason);
                     }),
                     this);

    // The page (or a WebDriver session ending) asks to close: the window goes, and with it the run.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* self = static_cast<Shell*>(data);
                         if (self->window_) gtk_widget_destroy(self->window_);
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Shell*>(data);
                         // One window per run: closing it ends the run.
                         writing::begin_run_end();
                         self->view_alive_ = false;
                         self->window_ = nullptr;
                         self->stack_ = nullptr;
                         self->view_ = nullptr;
                         self->page_running_ = false;
                     }),
                     this);
    accept_drops();

    view_alive_ = true;
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// A drag's data arrives while it moves over the view (the web view asks for it); only a drop
// admits what it carries. Nothing else happens: the page stays where it is.
void Shell::accept_drops() {
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer user) {
                         auto* self = static_cast<Shell*>(user);
                         gchar** uris = gtk_selection_data_get_uris(data);
                         if (!uris) return;
                         if (self->drag_ != drag) {
                             self->track_drag(drag);
                             self->drag_dropped_ = false;
                         }
                         for (gchar** uri = uris; *uri; ++uri) self->drag_uris_.emplace_back(*uri);
                         g_strfreev(uris);
                         if (self->drag_dropped_) {
                             admit_dropped(self->scope_, self->drag_uris_);
                             self->drag_uris_.clear();
                         }
                     }),
                     this);
    g_signal_connect(view_, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer user) -> gboolean {
                         auto* self = static_cast<Shell*>(user);
                         if (self->drag_ != drag) self->track_drag(drag);
                         self->drag_dropped_ = true;
                         admit_dropped(self->scope_, self->drag_uris_);
                         self->drag_uris_.clear();
                         return FALSE;  // the web view goes on handling the drop as usual
                     }),
                     this);
}

// Held with a reference, so that a later drag can never reuse the address of this one.
void Shell::track_drag(GdkDragContext* drag) {
    if (drag_) g_object_unref(drag_);
    drag_ = GDK_DRAG_CONTEXT(g_object_ref(drag));
    drag_uris_.clear();
}

void Shell::enable_automation(WebKitWebContext* web_context) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, std::string(kProductName).c_str());
                         webkit_application_info_set_version(info, 0, 1, 0);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // The session drives the app's own window rather than opening one.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                              return static_cast<Shell*>(data)->view_;
                                          }),
                                          data);
                     }),
                     this);
}

[[noreturn]] void run(int argc, char** argv) {
    ignore_sigpipe();
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
            options.automation = true;
        } else {
            std::fprintf(stderr, "tamrel: unknown argument %s\n", quoted(argv[i]).c_str());
            std::fprintf(stderr, "usage: tamrel [--automation]\n");
            std::exit(2);
        }
    }

    AppContext context = build_on_context_thread<AppContext>([&] { return build_app_context(options); });

    // Several runs may be open at once (each with its own window); no single-instance service.
    GtkApplication* application = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_NON_UNIQUE);
    // SIGTERM (a logout, a service manager), SIGINT and SIGHUP end the run as closing the window
    // does. A second SIGTERM or SIGINT ends the process at once; SIGHUP never does, since the end
    // of a session sends it right behind its SIGTERM.
    for (const int signal_number : {SIGTERM, SIGINT}) {
        g_unix_signal_add(
            signal_number,
            +[](gpointer data) -> gboolean {
                ask_to_end(G_APPLICATION(data));
                for (const int number : {SIGTERM, SIGINT}) std::signal(number, SIG_DFL);
                return G_SOURCE_REMOVE;
            },
            application);
    }
    g_unix_signal_add(
        SIGHUP,
        +[](gpointer data) -> gboolean {
            ask_to_end(G_APPLICATION(data));
            return G_SOURCE_CONTINUE;  // GLib keeps catching it while the source stays
        },
        application);
    auto* shell = new Shell(std::move(context));  // lives until the process ends
    g_signal_connect(application, "activate", G_CALLBACK(+[](GtkApplication* app, gpointer data) {
                         static_cast<Shell*>(data)->activate(app);
                     }),
                     shell);
    char* program_only[] = {argv[0], nullptr};
    end_process(g_application_run(G_APPLICATION(application), 1, program_only));
}

}  // namespace tamrel::shell
