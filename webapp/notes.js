"use strict";
// The notes page, the one the app's links open: no draft of its own.
NW.start({ page: "notes", load: async () => ({}) });
