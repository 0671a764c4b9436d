#pragma once
// A log line that a pure state machine asks for; the backend writes it.
#include <string>

#include "kiln/log.h"

namespace kiln::core {

struct LogLine {
    Level level = Level::Info;
    std::string text;
    // Non-empty: a line the outside can cause at will, written through
    // log_limited under this kind.
    std::string limit_kind;
    bool operator==(const LogLine&) const = default;
};

// Writes the line under `target`.
inline void write(const LogLine& line, std::string_view target) {
    if (line.limit_kind.empty()) log(line.level, target, line.text);
    else log_limited(line.level, target, line.limit_kind, line.text);
}

}  // namespace kiln::core
