"use strict";
// The notes page has no draft of its own: a flush saves nothing and acknowledges.
NW.start({ page: "page2", load: async () => ({}) });
