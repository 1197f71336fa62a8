/*
 * Starts a child process that does nothing and ties its life to an object, once for Windows and
 * once for POSIX systems. The constructor records the child's ID, and the destructor ends the
 * child and waits until it is gone. ended_process_id runs that whole cycle once and keeps just the
 * number.
 */
#include "support/processes.h"
#include "support/windows_api.h"

#include <stdexcept>

#if !defined(_WIN32)
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace casebind::test {

#if defined(_WIN32)

// The test program itself, started suspended: it runs none of its code while it lives.
LiveProcess::LiveProcess() {
    wchar_t program[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, program, static_cast<DWORD>(std::size(program)));
    // A result equal to the buffer size means the path was cut short, so it counts as a failure
    // too.
    if (length == 0 || length == std::size(program)) throw std::runtime_error("cannot name the test program");
    std::wstring command = L"\"" + std::wstring(program, length) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info))
        throw std::runtime_error("cannot start a process");
    CloseHandle(info.hThread);
    handle_ = info.hProcess;
    id_ = static_cast<long>(info.dwProcessId);
}

LiveProcess::~LiveProcess() {
    TerminateProcess(handle_, 1);
    // TerminateProcess only begins the ending; the wait makes sure it is over.
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
}

#else

LiveProcess::LiveProcess() {
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start a process");
    if (child == 0) {
        for (;;) pause();
    }
    id_ = child;
}

LiveProcess::~LiveProcess() {
    kill(static_cast<pid_t>(id_), SIGKILL);
    // Until it is waited for, a killed child stays a zombie and its ID still exists.
    waitpid(static_cast<pid_t>(id_), nullptr, 0);
}

#endif

long ended_process_id() {
    long id = -1;
    {
        LiveProcess child;
        id = child.id();
    }
    return id;
}

}  // namespace casebind::test
