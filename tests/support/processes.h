#pragma once
// Other processes, for tests of code that tells live processes from ended ones by their IDs.

namespace casebind::test {

// A process of the test's own that lives, doing nothing, until the object dies (then it is
// ended and waited for).
class LiveProcess {
public:
    LiveProcess();
    ~LiveProcess();
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;

    long id() const { return id_; }

private:
    long id_ = -1;
    void* handle_ = nullptr;  // Windows: the process handle
};

// The ID of a process that has already ended (a child started, ended and waited for).
long ended_process_id();

}  // namespace casebind::test
