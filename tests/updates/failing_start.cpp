// A new version that cannot start on this computer, for the update tests.
// Built only into test programs; NW_START_FAILURE picks how it fails:
//   exit   exits at once with status 1
//   abort  aborts (SIGABRT) as soon as its window is shown, before the page loads
//   hang   never shows a window
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "nibwright_config.h"
#include "shell.h"

#define NW_FAILURE_IS(name) (std::strcmp(NW_START_FAILURE, name) == 0)

int main(int argc, char** argv) {
    // Used, so the program carries its version section like the real one.
    if (nibwright::config::version().empty()) return 2;
    if (NW_FAILURE_IS("exit")) return 1;
    if (NW_FAILURE_IS("hang")) {
        for (;;) pause();
    }
    if (NW_FAILURE_IS("abort")) {
        // No core file in the test's folder.
        const rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        g_type_class_unref(g_type_class_ref(GTK_TYPE_WINDOW));
        g_signal_add_emission_hook(
            g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0,
            [](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
                if (GTK_IS_WINDOW(g_value_get_object(&params[0]))) std::abort();
                return TRUE;
            },
            nullptr, nullptr);
        nibwright::run({argv + (argc > 0 ? 1 : 0), argv + argc});
    }
    return 3;
}
