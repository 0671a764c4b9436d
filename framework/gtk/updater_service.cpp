// The updater service of the GTK backend: the updates (linux/updater.h) set
// up from the configuration, told when the first window's first page load
// has ended, with that window watched for a trial start.
#include <memory>

#include "gtk/internal.h"
#include "linux/updater.h"

namespace kiln::gtk {

namespace {

using Shared = std::shared_ptr<os::Updates>;

// A failed load ends with LOAD_FINISHED too.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) (*static_cast<Shared*>(data))->first_load_done();
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    (*static_cast<Shared*>(data))->first_load_done();
}

void release(gpointer data, GClosure*) { delete static_cast<Shared*>(data); }

class UpdaterServiceImpl final : public Service {
public:
    Status start(AppImpl& app) override {
        const Config& c = app.config_;
        updates_ = std::make_shared<os::Updates>(
            os::Updates::Setup{c.updater.endpoints, c.tls_trust, c.updater.pubkey, c.identity, app.exe_path_});
        app.updater_ = updates_.get();
        updates_->start();
        // After an install, the restart starts the new version on trial.
        app.restart_hook_ = [updates = updates_, &app] {
            updates->restart(os::RunningProgram{app.exe_path_, app.argv_, app.config_.identity});
        };
        return {};
    }

    void exiting(AppImpl& app) override { updates_->exiting(app.exit_code() == 0 && !app.restarting(), app.restarting()); }

    void window_created(AppImpl&, WindowImpl& window) override {
        if (watching_ || window.web_view() == nullptr) return;
        watching_ = true;
        std::string home_origin;
        if (auto home = parse_url(window.options().url)) home_origin = origin_of(*home);
        watch_trial_window(updates_->reporter(), window, home_origin);
        // The handlers hold their own references: the view may outlive this.
        g_signal_connect_data(window.web_view(), "load-changed", G_CALLBACK(on_load_changed), new Shared(updates_),
                              release, GConnectFlags{});
        g_signal_connect_data(window.web_view(), "web-process-terminated", G_CALLBACK(on_terminated),
                              new Shared(updates_), release, GConnectFlags{});
    }

private:
    Shared updates_;
    bool watching_ = false;
};

}  // namespace

std::unique_ptr<Service> make_updater_service() { return std::make_unique<UpdaterServiceImpl>(); }

}  // namespace kiln::gtk
