#pragma once
// Parsed accelerators as X11 keysyms (which GDK keyvals are) and modifier masks.
#include <gdk/gdk.h>

#include "core/accelerator.h"

namespace kiln::gtk {

// The keysym of the accelerator's key, or 0 for a key this backend lacks.
guint keysym_for(const core::Accelerator& accelerator);

// GTK's modifier mask for the accelerator's modifiers.
GdkModifierType gdk_modifiers_for(const core::Accelerator& accelerator);

}  // namespace kiln::gtk
