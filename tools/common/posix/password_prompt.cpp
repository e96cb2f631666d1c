// POSIX: password prompt with echo switched off through termios.
#include "password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "interrupt.h"

namespace daq_tools {

bool read_password(const std::string &prompt, std::string &password) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    termios saved{};
    bool restore = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    int interrupts = interrupt_count();
    password.clear();
    bool ok = false;
    for (;;) {
        char ch;
        ssize_t n = ::read(STDIN_FILENO, &ch, 1);
        if (n < 0 && errno == EINTR && interrupt_count() == interrupts) continue;
        if (n <= 0) break;
        if (ch == '\n') {
            ok = true;
            break;
        }
        password += ch;
    }
    if (restore) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (!ok) std::fprintf(stderr, "\n");
    return ok && interrupt_count() == interrupts;
}

} // namespace daq_tools
