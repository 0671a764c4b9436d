// Linked into every program of the backend. Libraries start threads of their
// own while they load (WebKit's allocator does), before main() could block
// anything, and a process-directed SIGTERM may land on any thread that has it
// unblocked. A pre-init function runs before every library initialiser, so all
// threads inherit the blocked quit signals; the start-up watch and then the
// event loop read them from a signalfd.
//
// SIGPIPE is ignored from here on too, for the whole process: a standard
// error whose reader has gone would otherwise end the program at the first
// warning a library prints. Writes then fail with EPIPE, which every writer
// handles; programs started for the user get the default back (GLib
// restores it in every child it spawns).
#include <csignal>

#include "core/posix.h"

namespace {
void block_quit_signals(int, char**, char**) {
    const sigset_t set = kiln::core::quit_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const kBlockQuitSignals)(int, char**,
                                                                                        char**) = block_quit_signals;
