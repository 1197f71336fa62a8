#include "support/other_account.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace casebind::test {

#if defined(_WIN32)
// No account is refused nothing by the file system's permissions here; see the header.
bool as_another_account(const std::function<bool()>& check) { return check(); }

bool permission_bits_refuse_reading() { return false; }
#else
bool permission_bits_refuse_reading() { return true; }

bool as_another_account(const std::function<bool()>& check) {
    if (geteuid() != 0) return check();
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace casebind::test
