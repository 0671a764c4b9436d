// The request as the shell sends it to the download helper and the helper
// reads it back; compiled into both.
#include <nlohmann/json.hpp>

#include "linux/fetch.h"

namespace kiln::os {

nlohmann::json FetchRequest::to_json() const {
    return {{"what", what},         {"accept", accept},         {"timeout_ms", timeout_ms},
            {"max_size", max_size}, {"max_size_text", max_size_text}, {"url", url},
            {"user_agent", user_agent}, {"trust_pem", trust_pem}, {"trust_hosts", trust_hosts},
            {"proxy", proxy}};
}

std::optional<FetchRequest> FetchRequest::from_json(const nlohmann::json& j) {
    FetchRequest r;
    // get<uint64_t> would take -1 as a huge number.
    if (!j.is_object() || !j.contains("timeout_ms") || !j["timeout_ms"].is_number_unsigned() ||
        !j.contains("max_size") || !j["max_size"].is_number_unsigned())
        return std::nullopt;
    try {
        r.what = j.at("what").get<std::string>();
        r.accept = j.at("accept").get<std::string>();
        r.timeout_ms = j.at("timeout_ms").get<std::uint64_t>();
        r.max_size = j.at("max_size").get<std::uint64_t>();
        r.max_size_text = j.at("max_size_text").get<std::string>();
        r.url = j.at("url").get<std::string>();
        r.user_agent = j.at("user_agent").get<std::string>();
        r.trust_pem = j.at("trust_pem").get<std::string>();
        r.trust_hosts = j.at("trust_hosts").get<std::vector<std::string>>();
        r.proxy = j.at("proxy").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return r;
}

}  // namespace kiln::os
