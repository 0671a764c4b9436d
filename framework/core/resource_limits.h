#pragma once
// The resource limits the web engine cannot start under. Past them it ends
// the program with an abort deep inside itself and no word why, so they are
// checked before it starts.
#include <cstdint>
#include <optional>
#include <string>

namespace kiln::core {

// What the engine takes at the least, measured with WebKitGTK 2.50 on x86-64
// (see resource_limits.cpp). Only what it cannot do without: a limit the
// engine runs under is never refused.
struct EngineNeeds {
    // Address space reserved on top of what is mapped when it starts: the
    // JavaScript engine's object heap, which it must have whole...
    std::uint64_t heap_reservation = 0;
    // ...and the memory for compiled code, reserved first unless the
    // engine's own options (JSC_* variables) are set.
    std::uint64_t code_reservation = 0;
    // Threads of the program, its network process and one page process,
    // with no graphics driver threads.
    std::uint64_t tasks = 0;
};
EngineNeeds engine_needs();

struct AddressSpaceFacts {
    std::optional<std::uint64_t> limit;  // RLIMIT_AS, soft; nullopt: unlimited
    std::uint64_t mapped = 0;            // what this process maps now
    bool engine_options_set = false;     // some JSC_* variable is set
};
// This process's, from getrlimit and /proc. Read just before the engine
// starts: what is mapped then is what it reserves on top of.
AddressSpaceFacts read_address_space_facts();

struct TaskFacts {
    std::optional<std::uint64_t> limit;  // RLIMIT_NPROC, soft; nullopt: unlimited or not enforced
    std::uint64_t others = 0;            // this user's threads in other processes, as far as seen
};
// Read before the toolkit starts threads of its own.
TaskFacts read_task_facts();

// One sentence naming the limit, its value and what is needed, when the
// limit is too tight for the engine; nothing when it is fine.
std::optional<std::string> address_space_problem(const AddressSpaceFacts& facts, const EngineNeeds& needs,
                                                 const std::string& product_name);
std::optional<std::string> task_problem(const TaskFacts& facts, const EngineNeeds& needs,
                                        const std::string& product_name);

// "4.0 GiB", "512 MiB".
std::string size_text(std::uint64_t bytes);

}  // namespace kiln::core
