// The log file: started before the platform, flushed when the program ends.
#include <algorithm>
#include <chrono>
#include <optional>

#include "core/log_service.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
class LoggingService final : public Service {
public:
    explicit LoggingService(LoggingOptions options) : options_(options) {}
    Status start(AppImpl& app) override {
        service_ = core::LogService::start(app.config_.identity, options_);
        return {};
    }
    void loop_ready(AppImpl&) override {
        // A burst's count is written when it ends, also when no later line of
        // its kind comes to carry it. The service lives as long as the loop.
        logging::set_burst_watch(
            [this](std::chrono::steady_clock::time_point ends) { post_to_loop([this, ends] { report_at(ends); }); });
    }
    void exiting(AppImpl&) override {
        logging::set_burst_watch(nullptr);
        timer_.cancel();
    }
    // Last, so that what the windows logged on their way out is counted too.
    void ended(AppImpl&) override {
        logging::report_suppressed();
        if (service_) service_->flush();
    }
    void display_lost(AppImpl& app) override {
        exiting(app);
        ended(app);
    }

private:
    void report_at(std::chrono::steady_clock::time_point when) {
        if (due_ && *due_ <= when) return;  // the earlier timer sees to it
        timer_.cancel();
        due_ = when;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
        timer_ = start_timeout(std::max(wait, std::chrono::milliseconds(0)), [this] {
            due_.reset();
            if (const auto next = logging::report_ended_bursts()) report_at(*next);
        });
    }

    LoggingOptions options_;
    std::unique_ptr<core::LogService> service_;
    TimerHandle timer_;
    std::optional<std::chrono::steady_clock::time_point> due_;
};

}  // namespace

std::unique_ptr<Service> make_logging_service(LoggingOptions options) {
    return std::make_unique<LoggingService>(options);
}

}  // namespace kiln::gtk
