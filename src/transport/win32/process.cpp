// Process exit on Windows: by the time the library is unloaded at exit, the
// system has already stopped every other thread of the process (the
// receivers among them), so nothing may wait for them then. The C runtime
// calls DllMain before it runs the library's exit handlers.
#include <windows.h>

#include <atomic>

#include "transport/transport.h"

namespace {
std::atomic<bool> g_threads_stopped{false};
} // namespace

// Also linked into programs (the static library of the tests), where the
// system never calls it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // reserved is non-null when the process is ending, null for FreeLibrary.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) g_threads_stopped.store(true);
    return TRUE;
}

bool process_threads_stopped() { return g_threads_stopped.load(); }

void register_fork_handlers(void (*)(), void (*)(), void (*)()) {}
