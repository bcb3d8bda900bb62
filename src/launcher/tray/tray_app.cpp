// The only file that uses GTK and AppIndicator. Their C API casts through
// macros (G_CALLBACK, GTK_WINDOW, ...) that expand to C-style casts here, so
// that warning is off for this file alone.
#pragma GCC diagnostic ignored "-Wold-style-cast"

#include "launcher/tray/tray_app.hpp"

#include "launcher/launcher_texts.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <set>
#include <string>

namespace palvorin::driver {
namespace {

namespace text = launcher_text;
using Clock = Launcher::Clock;

constexpr const char* kNoDisplay =
    "Brenvia Driver: no display is available (DISPLAY or WAYLAND_DISPLAY); the tray item and its alerts need "
    "one. Run with --smoke-test to start the driver without a display.";

// Declared ahead because TrayApp points to the view while the view holds a reference to TrayApp.
class TrayView;

// The context given as user data to the menu, timer, child and signal callbacks. It owns nothing;
// run_tray_app fills the pointers before a callback can run, and releases the loop itself.
struct TrayApp {
    Launcher* launcher = nullptr;
    TrayView* view = nullptr;
    GMainLoop* loop = nullptr;
};

// Ends the main loop once the launcher has its exit code.
void finish_when_done(TrayApp& app);

// Shows the tray item, its menu and the dialogs. Dialogs are kept in `dialogs_` for as long as
// they exist, so that a quit can close them from outside. Alerts work before present() has made
// the indicator, which start-up failures need.
class TrayView : public LauncherView {
public:
    TrayView(TrayApp& app, std::filesystem::path icon_folder) : app_(app), icon_folder_(std::move(icon_folder)) {}
    ~TrayView() override {
        // Closed while the members still exist, since each dialog's destroy handler points back to
        // this object.
        close_dialogs();
        if (indicator_ != nullptr) g_object_unref(indicator_);
    }

    void show_error(const std::string& message) override {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
                                                   "%s", text::kAppName);
        // The message goes through "%s" so that a percent sign in it, from a path or a log line
        // for instance, is not taken as a format.
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
        track(dialog);
        bring_to_front(dialog);
        // Runs a nested main loop until the user answers or the dialog is destroyed. Other
        // sources, such as the stop signals, are still dispatched meanwhile, so launcher calls can
        // happen inside this one.
        gtk_dialog_run(GTK_DIALOG(dialog));
        // When the dialog was destroyed during the run it has already left the set, and the
        // pointer must not be used again.
        if (dialogs_.erase(dialog) != 0) gtk_widget_destroy(dialog);
    }

    void present(const std::string& version_row) override {
        const std::string folder = icon_folder_.string();
        indicator_ = app_indicator_new_with_path("brenvia-driver", kIconNormal,
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
        app_indicator_set_title(indicator_, text::kAppName);
        // The last argument is not shown; it is the size guide, the longer of the two titles, so
        // the panel can reserve room for either.
        app_indicator_set_label(indicator_, text::kTitleNormal, "B!");

        GtkWidget* menu = gtk_menu_new();
        GtkWidget* version = gtk_menu_item_new_with_label(version_row.c_str());
        // An insensitive item serves as a plain text row that cannot be clicked.
        gtk_widget_set_sensitive(version, FALSE);
        state_row_ = gtk_menu_item_new_with_label(text::kStarting);
        gtk_widget_set_sensitive(state_row_, FALSE);
        GtkWidget* open_logs = gtk_menu_item_new_with_label(text::kOpenLogs);
        g_signal_connect(open_logs, "activate", G_CALLBACK(on_open_logs), &app_);
        GtkWidget* quit = gtk_menu_item_new_with_label(text::kQuitItem);
        g_signal_connect(quit, "activate", G_CALLBACK(on_quit), &app_);
        for (GtkWidget* item : {version, state_row_, gtk_separator_menu_item_new(), open_logs, quit})
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        // New GTK widgets are hidden until shown, the separator included.
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        // A new indicator is passive and thus not displayed; it becomes active last, when its menu
        // is complete.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    void show_state(LauncherState state, const std::string& row) override {
        // Before present() there is neither an indicator nor a state row to update.
        if (indicator_ == nullptr) return;
        gtk_menu_item_set_label(GTK_MENU_ITEM(state_row_), row.c_str());
        const bool stopped = state == LauncherState::Stopped;
        app_indicator_set_label(indicator_, stopped ? text::kTitleStopped : text::kTitleNormal, "B!");
        app_indicator_set_icon_full(indicator_, stopped ? kIconStopped : kIconNormal,
                                    stopped ? text::kStopped : text::kAppName);
    }

    // The confirmation before quitting a running driver. It does not block:
    // the driver's end or a stop signal may come while it is open.
    void ask_quit() {
        // Choosing the menu item again raises the open question instead of stacking a second one.
        if (quit_dialog_ != nullptr) {
            bring_to_front(quit_dialog_);
            return;
        }
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                                   "%s", text::kQuitQuestion);
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text::kQuitDetail);
        gtk_dialog_add_button(GTK_DIALOG(dialog), text::kCancel, GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), text::kQuitConfirm, GTK_RESPONSE_ACCEPT);
        // The answer arrives later in on_quit_response; this method returns with the dialog still
        // open.
        g_signal_connect(dialog, "response", G_CALLBACK(on_quit_response), &app_);
        quit_dialog_ = dialog;
        track(dialog);
        bring_to_front(dialog);
    }

    // Does nothing when no question is open, so callers need not check. The member is cleared
    // before the destroy, whose handler then finds nothing left to reset.
    void close_quit_dialog() {
        if (quit_dialog_ == nullptr) return;
        GtkWidget* dialog = quit_dialog_;
        quit_dialog_ = nullptr;
        if (dialogs_.erase(dialog) != 0) gtk_widget_destroy(dialog);
    }

    // Destroying a dialog ends a gtk_dialog_run that waits on it.
    void close_dialogs() {
        quit_dialog_ = nullptr;
        // The loop runs over a copy because destroying a dialog calls on_dialog_destroyed, which
        // erases from `dialogs_`. Emptying the set first also tells a waiting show_error that its
        // dialog is gone.
        const std::set<GtkWidget*> open = dialogs_;
        dialogs_.clear();
        for (GtkWidget* dialog : open) gtk_widget_destroy(dialog);
    }

private:
    void track(GtkWidget* dialog) {
        dialogs_.insert(dialog);
        // Whichever way a dialog is destroyed, this handler drops its pointer, so neither the set
        // nor `quit_dialog_` keeps a dangling one.
        g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroyed), this);
    }

    static void bring_to_front(GtkWidget* dialog) {
        gtk_window_set_title(GTK_WINDOW(dialog), text::kAppName);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    }

    static void on_dialog_destroyed(GtkWidget* dialog, gpointer data) {
        auto* self = static_cast<TrayView*>(data);
        self->dialogs_.erase(dialog);
        if (self->quit_dialog_ == dialog) self->quit_dialog_ = nullptr;
    }

    static void on_open_logs(GtkMenuItem*, gpointer data) {
        auto& app = *static_cast<TrayApp*>(data);
        app.launcher->open_logs();
    }

    static void on_quit(GtkMenuItem*, gpointer data) {
        auto& app = *static_cast<TrayApp*>(data);
        // Only a running driver calls for a confirmation. Without one, quit sets the exit code at
        // once and the main loop can end right here.
        if (app.launcher->child_running()) {
            app.view->ask_quit();
        } else {
            app.launcher->quit(Clock::now());
            finish_when_done(app);
        }
    }

    static void on_quit_response(GtkDialog*, gint response, gpointer data) {
        auto& app = *static_cast<TrayApp*>(data);
        // The question closes on either answer, and also when its window is closed. After a
        // confirmed quit the exit code usually comes later, through on_child_ended or on_tick,
        // once the driver has stopped.
        app.view->close_quit_dialog();
        if (response == GTK_RESPONSE_ACCEPT) app.launcher->quit(Clock::now());
        finish_when_done(app);
    }

    TrayApp& app_;
    std::filesystem::path icon_folder_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* state_row_ = nullptr;
    GtkWidget* quit_dialog_ = nullptr;
    std::set<GtkWidget*> dialogs_;
};

void finish_when_done(TrayApp& app) {
    if (!app.launcher->exit_code()) return;
    // Dialogs go first: an alert waiting in gtk_dialog_run has a nested loop, and the outer loop
    // can return only after that one has ended.
    app.view->close_dialogs();
    g_main_loop_quit(app.loop);
}

gboolean on_tick(gpointer data) {
    auto& app = *static_cast<TrayApp*>(data);
    app.launcher->tick(Clock::now());
    finish_when_done(app);
    // The timer goes on while quitting, because the launcher's deadline for the forced stop and
    // the end of a child without a pidfd are noticed in tick.
    return G_SOURCE_CONTINUE;
}

gboolean on_child_ended(gint, GIOCondition, gpointer data) {
    auto& app = *static_cast<TrayApp*>(data);
    app.launcher->child_ended(Clock::now());
    finish_when_done(app);
    // The pidfd of an ended child stays readable, so a source left in place would fire over and
    // over.
    return app.launcher->child_running() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// A stop signal (a logout's SIGHUP included) quits without asking.
gboolean on_stop_signal(gpointer data) {
    auto& app = *static_cast<TrayApp*>(data);
    // The signal has settled the matter, so a question still on screen is withdrawn.
    app.view->close_quit_dialog();
    app.launcher->quit(Clock::now());
    finish_when_done(app);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run_tray_app(int& argc, char**& argv, const LauncherSettings& settings) {
    // GTK takes its own options out of argc and argv, hence the references. Without a display this
    // call returns false, where gtk_init would end the process.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "%s\n", kNoDisplay);
        return 1;
    }
    TrayApp app;
    // The view is made before the launcher that uses it and, by reverse order of destruction,
    // outlives it.
    TrayView view(app, settings.program_directory / kIconFolderName);
    Launcher launcher(settings, view);
    app.launcher = &launcher;
    app.view = &view;
    app.loop = g_main_loop_new(nullptr, FALSE);
    // Added before start() so that a signal during start-up does not end the process by its
    // default action; the callback runs when the main loop next gets control.
    guint sources[3] = {g_unix_signal_add(SIGTERM, on_stop_signal, &app), g_unix_signal_add(SIGINT, on_stop_signal, &app),
                        g_unix_signal_add(SIGHUP, on_stop_signal, &app)};
    if (launcher.start()) {
        const guint timer = g_timeout_add(static_cast<guint>(kRefreshPeriod.count()), on_tick, &app);
        guint child_watch = 0;
        if (launcher.child_pidfd() >= 0)
            child_watch = g_unix_fd_add(launcher.child_pidfd(), G_IO_IN, on_child_ended, &app);
        finish_when_done(app);
        // Checked again because g_main_loop_quit has no effect on a loop that is not yet running:
        // if the launcher is already done, running it now would wait with nothing left to end it.
        if (!launcher.exit_code()) g_main_loop_run(app.loop);
        g_source_remove(timer);
        // on_child_ended removes its own source when the child is gone, and GLib logs a critical
        // message when asked to remove an id it no longer knows.
        if (child_watch != 0 && launcher.child_running()) g_source_remove(child_watch);
    }
    for (const guint source : sources) g_source_remove(source);
    g_main_loop_unref(app.loop);
    return launcher.exit_code().value_or(1);
}

}  // namespace palvorin::driver
