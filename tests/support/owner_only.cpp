/*
 * Decides whether a path is open to its owner alone, by reading its access list on Windows and its
 * mode bits elsewhere. On Windows the check first needs to know that the file system stores access
 * lists, which is found out once per process with a probe folder; where it stores none, the answer
 * falls back to whether the path exists.
 */
#include "support/owner_only.h"
#include "support/windows_api.h"

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#endif

namespace casebind::test {

namespace fs = std::filesystem;

#if defined(_WIN32)

namespace {

// Tries the owner-rights SID first, which stands for whoever owns the object, then the user of the
// process token. If the token cannot be opened or read, the SID counts as a stranger's.
bool is_owner_or_current_user(PSID sid) {
    SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
    PSID owner_rights = nullptr;
    bool match = false;
    if (AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0, 0, 0, 0, &owner_rights)) {
        match = EqualSid(sid, owner_rights);
        FreeSid(owner_rights);
    }
    if (match) return true;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    unsigned char buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        match = EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(token);
    return match;
}

}  // namespace

// Whether the file system keeps the access list a folder is made with: Wine on a Linux file
// system keeps none (it answers every question with a default list), and then no access can be
// checked at all.
bool access_lists_kept() {
    // A static local runs the probe once, so the note below is printed at most once per process. A
    // probe that cannot be set up or read back leaves the answer true, and owner_only then does
    // its real check.
    static const bool kept = [] {
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &made, nullptr))
            return true;
        const fs::path probe = fs::temp_directory_path() / ("casebind-acl-probe-" + std::to_string(GetCurrentProcessId()));
        SECURITY_ATTRIBUTES attributes{static_cast<DWORD>(sizeof attributes), made, FALSE};
        bool result = true;
        if (CreateDirectoryW(probe.c_str(), &attributes)) {
            PSECURITY_DESCRIPTOR read = nullptr;
            SECURITY_DESCRIPTOR_CONTROL control = 0;
            DWORD revision = 0;
            if (GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      nullptr, nullptr, &read) == ERROR_SUCCESS) {
                // The probe was made with a protected list (the P in the string above), so a list
                // read back without that flag is not the one it was given.
                result = GetSecurityDescriptorControl(read, &control, &revision) && (control & SE_DACL_PROTECTED);
                LocalFree(read);
            }
            RemoveDirectoryW(probe.c_str());
        }
        LocalFree(made);
        if (!result)
            std::fprintf(stderr, "note: this file system keeps no access lists (Wine); owner-only access is not checked\n");
        return result;
    }();
    return kept;
}

bool owner_only(const fs::path& path) {
    if (!access_lists_kept()) return fs::exists(path);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A null list grants everyone access, and an unprotected one can take entries from the parent
    // folder, so both fail. An empty list fails too, as it grants the owner nothing.
    bool only = dacl && GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                (control & SE_DACL_PROTECTED) && dacl->AceCount > 0;
    for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            only = false;
            break;
        }
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        only = is_owner_or_current_user(reinterpret_cast<PSID>(&allowed->SidStart));
    }
    LocalFree(descriptor);
    return only;
}

#else

bool access_lists_kept() { return true; }

// The match is exact: a file passes at 0600 but fails at 0640 and also at 0400, and a folder needs
// 0700. A missing path gives false.
bool owner_only(const fs::path& path) {
    const fs::file_status status = fs::status(path);
    const fs::perms expected = fs::is_directory(status) ? fs::perms::owner_all
                                                        : (fs::perms::owner_read | fs::perms::owner_write);
    return (status.permissions() & fs::perms::all) == expected;
}

#endif

}  // namespace casebind::test
