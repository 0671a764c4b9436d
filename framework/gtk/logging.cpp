// The log file: started before the platform, flushed when the program ends.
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
    void exiting(AppImpl&) override {
        logging::report_suppressed();
        if (service_) service_->flush();
    }
    void display_lost(AppImpl& app) override { exiting(app); }

private:
    LoggingOptions options_;
    std::unique_ptr<core::LogService> service_;
};

}  // namespace

std::unique_ptr<Service> make_logging_service(LoggingOptions options) {
    return std::make_unique<LoggingService>(options);
}

}  // namespace kiln::gtk
