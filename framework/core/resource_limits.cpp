#include "core/resource_limits.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kiln::core {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// A field of a /proc/<pid>/status file ("Threads:", "VmSize:"), first number.
std::optional<std::uint64_t> status_number(const std::string& status, std::string_view field) {
    std::size_t at = 0;
    while ((at = status.find(field, at)) != std::string::npos) {
        if (at == 0 || status[at - 1] == '\n') break;
        at += field.size();
    }
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    if (std::sscanf(status.c_str() + at + field.size(), "%" SCNu64, &value) != 1) return std::nullopt;
    return value;
}

std::string read_small(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint64_t> soft_limit(int resource) {
    rlimit r{};
    if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(r.rlim_cur);
}

// The kernel counts RLIMIT_NPROC for the real user and does not hold root,
// or a process with CAP_SYS_ADMIN or CAP_SYS_RESOURCE, to it. Inside another
// user namespace it was not seen to hold anyone to it either, so it is
// checked only where it is known to apply.
bool process_limit_applies() {
    std::istringstream map(read_small("/proc/self/uid_map"));
    std::uint64_t inside = 1, outside = 1, count = 0;
    if (!(map >> inside >> outside >> count) || inside != 0 || outside != 0 || count != 4294967295u) return false;
    if (::getuid() == 0) return false;
    const std::string status = read_small("/proc/self/status");
    const auto at = status.find("\nCapEff:");
    if (at == std::string::npos) return false;
    const std::uint64_t caps = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    constexpr int kSysAdmin = 21, kSysResource = 24;
    return (caps & ((1ull << kSysAdmin) | (1ull << kSysResource))) == 0;
}

// Threads of this user's other processes that this process can see. The
// kernel may count more (ones in other namespaces), never fewer.
std::uint64_t other_tasks_of_this_user() {
    const std::string own_pid = std::to_string(::getpid());
    const std::string own_uid = std::to_string(::getuid());
    std::uint64_t total = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || own_pid == entry->d_name) continue;
        const std::string status = read_small(std::string("/proc/") + entry->d_name + "/status");
        const auto uid = status.find("\nUid:");
        if (uid == std::string::npos) continue;
        std::istringstream ids(status.substr(uid + 5, 32));
        std::string real;
        if (!(ids >> real) || real != own_uid) continue;
        total += status_number(status, "Threads:").value_or(1);
    }
    ::closedir(proc);
    return total;
}

}  // namespace

// Measured with WebKitGTK 2.50 (x86-64, Debian 12), starting the program
// under each limit:
// - Address space: the program's JavaScript engine reserves 1 GiB + 8 KiB
//   for compiled code (skipped with JSC_useJIT=0), then tries to reserve its
//   object heap at 8 GiB, and smaller down to 4 GiB + 32 MiB, and aborts
//   (SIGABRT in JSC::initialize) when even that fails. With about 0.7 GiB
//   mapped by then, 5.69 GiB failed and 5.75 GiB ran (5 GiB and 4.5 GiB with
//   JSC_useJIT=0). The page and network processes need no more.
// - Tasks: the program, its network process and a page process ran with 30
//   (on one CPU, with Mesa's shader cache and llvmpipe threads off; every
//   CPU adds a thread of the software renderer), and failed with 29.
EngineNeeds engine_needs() { return EngineNeeds{4 * kGiB + 32 * kMiB, kGiB + 8 * 1024, 30}; }

AddressSpaceFacts read_address_space_facts() {
    AddressSpaceFacts facts;
    facts.limit = soft_limit(RLIMIT_AS);
    facts.mapped = status_number(read_small("/proc/self/status"), "VmSize:").value_or(0) * 1024;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "JSC_", 4) == 0) facts.engine_options_set = true;
    return facts;
}

TaskFacts read_task_facts() {
    TaskFacts facts;
    if (!process_limit_applies()) return facts;
    facts.limit = soft_limit(RLIMIT_NPROC);
    // Only then: a look at every process costs a few milliseconds.
    if (facts.limit) facts.others = other_tasks_of_this_user();
    return facts;
}

std::string size_text(std::uint64_t bytes) {
    char buf[32];
    if (bytes >= kGiB) std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / kGiB);
    else std::snprintf(buf, sizeof buf, "%" PRIu64 " MiB", bytes / kMiB);
    return buf;
}

std::optional<std::string> address_space_problem(const AddressSpaceFacts& facts, const EngineNeeds& needs,
                                                 const std::string& product_name) {
    if (!facts.limit) return std::nullopt;
    const std::uint64_t need =
        facts.mapped + needs.heap_reservation + (facts.engine_options_set ? 0 : needs.code_reservation);
    if (*facts.limit >= need) return std::nullopt;
    return product_name + " cannot start: its address space is limited to " + size_text(*facts.limit) +
           " (RLIMIT_AS, ulimit -v), and its web engine needs at least " + size_text(need) +
           "; raise the limit (ulimit -v unlimited) and start it again";
}

std::optional<std::string> task_problem(const TaskFacts& facts, const EngineNeeds& needs,
                                        const std::string& product_name) {
    if (!facts.limit || *facts.limit >= facts.others + needs.tasks) return std::nullopt;
    return product_name + " cannot start: the processes and threads of this user are limited to " +
           std::to_string(*facts.limit) + " (RLIMIT_NPROC, ulimit -u), and its web engine needs " +
           std::to_string(needs.tasks) + " of them" +
           (facts.others != 0 ? " besides the " + std::to_string(facts.others) + " running already" : std::string()) +
           "; raise the limit (ulimit -u) and start it again";
}

}  // namespace kiln::core
