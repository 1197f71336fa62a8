/*
 * Tells whether descriptors 1 and 2 both lead to the null device, by handle type on Windows and by
 * file identity elsewhere. One stream that leads anywhere else makes the answer false.
 */
#include "support/standard_streams.h"
#include "support/windows_api.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/stat.h>
#endif

namespace casebind::test {

#if defined(_WIN32)

// The null device is a character device that is no console.
bool standard_output_discarded() {
    auto is_null = [](int fd) {
        const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
        DWORD mode = 0;
        return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR && !GetConsoleMode(handle, &mode);
    };
    return is_null(1) && is_null(2);
}

#else

bool standard_output_discarded() {
    struct stat null_device {}, out {}, err {};
    // A closed descriptor makes fstat fail, which counts as not discarded.
    if (stat("/dev/null", &null_device) != 0 || fstat(1, &out) != 0 || fstat(2, &err) != 0) return false;
    auto is_null = [&](const struct stat& st) {
        // Device and inode together identify a file, whatever path it was opened by.
        return st.st_dev == null_device.st_dev && st.st_ino == null_device.st_ino;
    };
    return is_null(out) && is_null(err);
}

#endif

}  // namespace casebind::test
