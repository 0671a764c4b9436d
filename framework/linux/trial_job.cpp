// The watcher's job as the old program writes it and the watcher reads it
// back; compiled into both.
#include <nlohmann/json.hpp>

#include "linux/update_trial.h"

namespace kiln::os {

// The keys here and in from_json must stay the same set: from_json requires each one, so a key
// dropped or renamed on this side alone makes the whole job unreadable.
nlohmann::json TrialJob::to_json() const {
    return {{"program", program},
            {"argv", argv},
            {"product_name", product_name},
            {"identifier", identifier},
            {"running_version", running_version},
            {"trial_version", trial_version},
            {"state_file", state_file},
            {"socket_path", socket_path}};
}

// A missing key throws in at() and a wrong type throws in get(), and both end as nullopt, so the
// caller gets a complete job or none. Extra keys are ignored.
std::optional<TrialJob> TrialJob::from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    TrialJob job;
    try {
        job.program = j.at("program").get<std::string>();
        job.argv = j.at("argv").get<std::vector<std::string>>();
        job.product_name = j.at("product_name").get<std::string>();
        job.identifier = j.at("identifier").get<std::string>();
        job.running_version = j.at("running_version").get<std::string>();
        job.trial_version = j.at("trial_version").get<std::string>();
        job.state_file = j.at("state_file").get<std::string>();
        job.socket_path = j.at("socket_path").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // Right types are not enough: a relative program such as "bin/app" is refused, and so is an
    // empty argv.
    if (job.program.empty() || job.program[0] != '/' || job.argv.empty()) return std::nullopt;
    return job;
}

// Process 4242 gives "update-trial-4242".
std::string trial_socket_name(pid_t watcher) { return "update-trial-" + std::to_string(watcher); }

}  // namespace kiln::os
