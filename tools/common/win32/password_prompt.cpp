// Windows: password prompt with the console's echo switched off.
#include "password_prompt.h"

#include <windows.h>

#include <cstdio>

#include "interrupt.h"

namespace daq_tools {

bool read_password(const std::string &prompt, std::string &password) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    const bool restore = GetConsoleMode(input, &saved) != 0;
    if (restore) {
        // Line input without echo; Ctrl-C still reaches the control handler.
        SetConsoleMode(input, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
    }
    const int interrupts = interrupt_count();
    password.clear();
    bool ok = false;
    for (;;) {
        char ch;
        DWORD got = 0;
        if (!ReadFile(input, &ch, 1, &got, nullptr) || got == 0) break;
        if (ch == '\r') continue; // the console ends a line with CR LF
        if (ch == '\n') {
            ok = true;
            break;
        }
        password += ch;
    }
    if (restore) SetConsoleMode(input, saved);
    // The line end typed was not echoed.
    std::fprintf(stderr, "\n");
    return ok && interrupt_count() == interrupts;
}

} // namespace daq_tools
