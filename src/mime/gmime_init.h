// GMime's global state, set up once for the whole process.
#pragma once

namespace tanvik {

// Calls g_mime_init() the first time it runs, in any thread; every later
// call returns at once. Each use of GMime starts with it.
void ensureGMimeInitialised();

}  // namespace tanvik
