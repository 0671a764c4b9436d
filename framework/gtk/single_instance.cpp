// One running instance per user: a second launch hands its arguments, working
// folder and the launcher's tokens to the first, and exits.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/single_instance.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
constexpr std::string_view kTarget = "kiln";

std::string current_dir() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

class SingleInstanceService final : public Service {
public:
    explicit SingleInstanceService(SingleInstanceCallback callback) : callback_(std::move(callback)) {}

    Status start(AppImpl& app) override {
        // A second launch hands over the launcher's tokens too, so the first
        // instance may bring its window forward and end the busy cursor.
        const core::SingleInstance::Launch launch{app.argv_, current_dir(), env_or_empty("XDG_ACTIVATION_TOKEN"),
                                                  env_or_empty("DESKTOP_STARTUP_ID")};
        auto acquired = core::SingleInstance::acquire(app.config_.identity.identifier, launch);
        const std::string& product = app.config_.identity.product_name;
        // Logged now, written once the log has started (the next service).
        if (!acquired) {
            // A second instance on the same files would spoil them: none starts.
            log(Level::Error, kTarget, "cannot make sure that only one instance runs: " + acquired.error().message);
            app.refusal_ = AppImpl::StartRefusal{
                product + " cannot start",
                product + " cannot make sure that it runs only once, so it does not start.\n\n" +
                    acquired.error().message};
            return {};
        }
        for (const auto& note : acquired->notes)
            log(Level::Warn, kTarget, "single instance: " + note + "; using the next folder");
        switch (acquired->role) {
            case core::SingleInstance::Role::Secondary:
                std::fflush(stdout);
                std::fflush(stderr);
                _exit(0);
            case core::SingleInstance::Role::Unresponsive:
                log(Level::Error, kTarget, "not starting a second instance: " + acquired->reason);
                app.refusal_ = AppImpl::StartRefusal{
                    product + " is not responding",
                    product + " is already running, but it is not responding.\n\nWait a moment and start " +
                        product + " again. If it stays unresponsive, end it and then start it again."};
                return {};
            case core::SingleInstance::Role::Primary:
                break;
        }
        instance_ = std::move(acquired->instance);
        app.single_instance_ = true;
        return {};
    }

    void loop_ready(AppImpl& app) override {
        if (!instance_) return;
        auto weak = app.weak_from_this();
        auto callback = callback_;
        instance_->listen([weak, callback](core::SingleInstance::Launch launch) {
            if (!callback) return;
            // From the listener's thread onto the event loop.
            post_to_loop([weak, callback, launch = std::move(launch)]() mutable {
                auto a = weak.lock();
                if (!a) return;
                with_activation({launch.activation_token, launch.startup_id}, [&] {
                    callback(a->handle(), std::move(launch.args), std::move(launch.cwd));
                });
            });
        });
    }

private:
    SingleInstanceCallback callback_;
    std::unique_ptr<core::SingleInstance> instance_;
};

}  // namespace

std::unique_ptr<Service> make_single_instance_service(SingleInstanceCallback callback) {
    return std::make_unique<SingleInstanceService>(std::move(callback));
}

}  // namespace kiln::gtk
