#include "core/update_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/posix.h"

namespace kiln::core {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxReason = 256;

std::optional<std::string> string_at(const json& obj, const char* key, std::size_t max = kMaxPath) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    std::string s = it->get<std::string>();
    if (s.size() > max || s.find('\0') != std::string::npos) return std::nullopt;
    return s;
}

std::optional<SemVer> version_at(const json& obj, const char* key) {
    const auto s = string_at(obj, key, 256);
    return s ? parse_semver(*s) : std::nullopt;
}

bool usable_path(const std::string& p) {
    if (p.empty() || p[0] != '/') return false;
    const std::filesystem::path path(p);
    // No "." or ".." anywhere: the kept copy must really be the program's neighbour.
    for (const auto& part : path.relative_path())
        if (part == "." || part == "..") return false;
    return path.has_filename();
}

std::optional<PendingTrial> read_trial(const json& t) {
    if (!t.is_object()) return std::nullopt;
    PendingTrial trial;
    const auto from = version_at(t, "from");
    const auto to = version_at(t, "to");
    const auto program = string_at(t, "program");
    const auto kept = string_at(t, "kept");
    const auto hash = string_at(t, "kept_sha256", 64);
    const auto mode = t.find("mode");
    if (!from || !to || !program || !kept || !hash || mode == t.end() || !mode->is_number_unsigned()) return std::nullopt;
    if (compare(*to, *from) <= 0 || !usable_path(*program) || !usable_path(*kept) || !is_sha256_hex(*hash))
        return std::nullopt;
    const std::filesystem::path prog(*program), keep(*kept);
    if (keep.parent_path() != prog.parent_path() || keep.filename() != kept_file_name(prog.filename().string()))
        return std::nullopt;
    const auto bits = mode->get<std::uint64_t>();
    // Permission bits only: never set-id or sticky.
    if (bits > 0777) return std::nullopt;
    trial.from_version = from->to_string();
    trial.to_version = to->to_string();
    trial.program = *program;
    trial.kept = *kept;
    trial.kept_sha256 = *hash;
    trial.mode = static_cast<std::uint32_t>(bits);
    return trial;
}

std::optional<RollbackNote> read_note(const json& n) {
    if (!n.is_object()) return std::nullopt;
    const auto failed = version_at(n, "failed");
    const auto restored = version_at(n, "restored");
    const auto reason = string_at(n, "reason", kMaxReason);
    if (!failed || !restored || compare(*failed, *restored) <= 0) return std::nullopt;
    return RollbackNote{failed->to_string(), restored->to_string(), reason.value_or("")};
}

void add_failed(std::vector<SemVer>& failed, const SemVer& v) {
    if (std::any_of(failed.begin(), failed.end(), [&](const SemVer& f) { return compare(f, v) == 0; })) return;
    failed.push_back(v);
    if (failed.size() > kMaxFailedVersions) failed.erase(failed.begin(), failed.end() - kMaxFailedVersions);
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string kept_file_name(std::string_view program_base) { return "." + std::string(program_base) + ".previous"; }

UpdateState parse_update_state(std::string_view text) {
    UpdateState state;
    if (text.size() > kMaxUpdateStateSize) return state;
    // Nothing valid nests deeper than three; far deeper input is not read at all.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > 8) return state;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return state;
    state.floor = version_at(doc, "floor");
    if (const auto f = doc.find("failed"); f != doc.end() && f->is_array()) {
        for (const auto& item : *f) {
            if (!item.is_string()) continue;
            if (auto v = parse_semver(item.get<std::string>())) add_failed(state.failed, *v);
        }
    }
    if (const auto t = doc.find("trial"); t != doc.end()) state.trial = read_trial(*t);
    if (const auto n = doc.find("note"); n != doc.end()) state.note = read_note(*n);
    return state;
}

std::string serialize_update_state(const UpdateState& state) {
    json doc = json::object();
    if (state.floor) doc["floor"] = state.floor->to_string();
    json failed = json::array();
    for (const auto& v : state.failed) failed.push_back(v.to_string());
    doc["failed"] = std::move(failed);
    if (state.trial) {
        const auto& t = *state.trial;
        doc["trial"] = {{"from", t.from_version}, {"to", t.to_version},           {"program", t.program},
                        {"kept", t.kept},         {"kept_sha256", t.kept_sha256}, {"mode", t.mode}};
    }
    if (state.note)
        doc["note"] = {{"failed", state.note->failed_version},
                       {"restored", state.note->restored_version},
                       {"reason", state.note->reason}};
    return doc.dump(2);
}

std::filesystem::path update_state_path(const Identity& identity) {
    return config_home() / identity.identifier / ".update-state.json";
}

UpdateState read_update_state(const std::filesystem::path& file) {
    // O_NONBLOCK: a FIFO planted at the path must not hold the reader.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxUpdateStateSize)
        return {};
    std::string text;
    (void)read_all(fd, text, kMaxUpdateStateSize + 1);
    if (text.size() > kMaxUpdateStateSize) return {};
    return parse_update_state(text);
}

Status write_update_state(const std::filesystem::path& file, const UpdateState& state) {
    const auto folder = file.parent_path();
    if (auto ec = create_private_directories(folder))
        return make_error("cannot create folder " + folder.string() + ": " + ec.message());
    const std::string text = serialize_update_state(state) + "\n";
    std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return make_error("cannot write " + file.string() + ": " + errno_text(errno));
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        return make_error("cannot write " + file.string() + ": " + errno_text(err));
    };
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
}

SemVer update_floor(const SemVer& running, const UpdateState& state) {
    return state.floor && compare(*state.floor, running) > 0 ? *state.floor : running;
}

OfferVerdict judge_offer(const SemVer& offered, const SemVer& running, const UpdateState& state) {
    if (compare(offered, update_floor(running, state)) <= 0) return OfferVerdict::NotNewer;
    for (const auto& f : state.failed)
        if (compare(f, offered) == 0) return OfferVerdict::FailedHere;
    return OfferVerdict::Offer;
}

void commit_trial(UpdateState& state, const SemVer& version) {
    if (!state.floor || compare(version, *state.floor) > 0) state.floor = version;
    state.trial.reset();
}

void fail_trial(UpdateState& state, const SemVer& failed, const SemVer& kept, bool restored, std::string reason) {
    add_failed(state.failed, failed);
    if (!state.floor || compare(kept, *state.floor) > 0) state.floor = kept;
    state.trial.reset();
    if (reason.size() > kMaxReason) reason.resize(kMaxReason);
    if (restored) state.note = RollbackNote{failed.to_string(), kept.to_string(), std::move(reason)};
}

}  // namespace kiln::core
