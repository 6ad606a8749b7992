// object_names.cpp - the names and the security of this account's kernel objects.
//
// Every object gets one security descriptor: owned by this account, with an access list that
// grants this account everything and nobody else anything. A named object that someone else
// made first has another owner; it is refused, so no other account can take a name of ours.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/common.h"
#include "platform/windows/handles.h"

namespace pym::platform {
namespace {

// This account's user SID, and the descriptor built from it; never freed, since static
// destructors elsewhere may still create or check objects.
struct AccountSecurity {
    PSID pusers = nullptr;
    SECURITY_DESCRIPTOR descriptor{};
    PACL pacl = nullptr;
    SECURITY_ATTRIBUTES attributes{};
    std::string nameTag;
    DWORD error = 0;
};

AccountSecurity* buildAccountSecurity() {
    auto* p = new AccountSecurity;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        p->error = ::GetLastError();
        return p;
    }
    DWORD length = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    auto* puser = static_cast<TOKEN_USER*>(::operator new(length ? length : 1));
    bool isRead = length && ::GetTokenInformation(token, TokenUser, puser, length, &length);
    if (!isRead)
        p->error = ::GetLastError();
    ::CloseHandle(token);
    if (!isRead)
        return p;
    const DWORD sidLength = ::GetLengthSid(puser->User.Sid);
    p->pusers = ::operator new(sidLength);
    ::CopySid(sidLength, p->pusers, puser->User.Sid);
    ::operator delete(puser);

    const DWORD aclLength = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sidLength;
    p->pacl = static_cast<PACL>(::operator new(aclLength));
    if (!::InitializeAcl(p->pacl, aclLength, ACL_REVISION) ||
        !::AddAccessAllowedAce(p->pacl, ACL_REVISION, GENERIC_ALL, p->pusers) ||
        !::InitializeSecurityDescriptor(&p->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&p->descriptor, p->pusers, FALSE) ||
        !::SetSecurityDescriptorDacl(&p->descriptor, TRUE, p->pacl, FALSE)) {
        p->error = ::GetLastError();
        return p;
    }
    p->attributes.nLength = sizeof p->attributes;
    p->attributes.lpSecurityDescriptor = &p->descriptor;
    p->attributes.bInheritHandle = FALSE;

    // The account's tag in object names: a hash of its SID, short enough to leave room for
    // the name itself within the kernel's limit.
    char* text = nullptr;
    if (::ConvertSidToStringSidA(p->pusers, &text)) {
        char tag[20];
        std::snprintf(tag, sizeof tag, "%016llx",
                      static_cast<unsigned long long>(fnv1a64(text, std::strlen(text))));
        p->nameTag = tag;
        ::LocalFree(text);
    } else {
        p->error = ::GetLastError();
    }
    return p;
}

const AccountSecurity& accountSecurity() {
    static const AccountSecurity* s_psecurity = buildAccountSecurity();
    return *s_psecurity;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// Names live in the login session's namespace, and every object has an access list of the
// creating account only. Another account of the same session could still create one of our
// kernel names first; such an object has another owner and is refused when found, so it can
// hold a name up but never stand in for ours. (A private namespace bounded by the account's
// SID would keep even the name; Wine has none to try it with.)
bool checkNamedObjectPlace(const char** pnotice) {
    if (pnotice)
        *pnotice = nullptr;
    return true;
}

bool buildOwnerOnlyAttributes(SecurityAttributes* attributes) {
    if (!attributes)
        return detail::failWith(ERROR_INVALID_PARAMETER, false);
    if (!detail::ownerOnlySecurity())
        return false;
    attributes->fileMode = 0600;
    attributes->isValid = true;
    return true;
}

namespace detail {

SECURITY_ATTRIBUTES* ownerOnlySecurity() {
    const AccountSecurity& security = accountSecurity();
    if (security.error != 0)
        return failWith<SECURITY_ATTRIBUTES*>(security.error, nullptr);
    return const_cast<SECURITY_ATTRIBUTES*>(&security.attributes);
}

SECURITY_ATTRIBUTES* beginCreation(const SecurityAttributes* attributes, const char* name,
                                   std::string* kernelName) {
    if (attributes && !attributes->isValid)
        return failWith<SECURITY_ATTRIBUTES*>(ERROR_INVALID_PARAMETER, nullptr);
    SECURITY_ATTRIBUTES* psecurity = ownerOnlySecurity();
    if (psecurity)
        *kernelName = kernelObjectName(name);
    return psecurity;
}

const std::string& accountNameTag() {
    return accountSecurity().nameTag;
}

std::string kernelObjectName(const char* name) {
    if (!name || !*name)
        return std::string();
    std::string space;
    for (const char* prefix : {"Global\\", "Local\\"}) {
        if (startsWith(name, prefix)) {
            space = prefix;
            name += std::strlen(prefix);
            break;
        }
    }
    // At most 7 + 4 + 16 + 1 + maxNameStemLength characters: within the kernel's 259.
    return space + "pym-" + accountSecurity().nameTag + "-" + objectNameStem(name);
}

bool isOwnedByThisAccount(HANDLE handle) {
    const AccountSecurity& security = accountSecurity();
    if (security.error != 0)
        return failWith(security.error, false);
    PSID powner = nullptr;
    PSECURITY_DESCRIPTOR pdescriptor = nullptr;
    DWORD rc = ::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &powner,
                                 nullptr, nullptr, nullptr, &pdescriptor);
    if (rc != ERROR_SUCCESS)
        return failWith(rc, false);
    const bool isOurs = powner && ::EqualSid(powner, security.pusers);
    ::LocalFree(pdescriptor);
    return isOurs || failWith(ERROR_ACCESS_DENIED, false);
}

Handle finishNamedCreation(HANDLE handle, bool existed, bool* alreadyExisted) {
    if (alreadyExisted)
        *alreadyExisted = false;
    if (!handle)
        return noHandle;
    if (existed && !isOwnedByThisAccount(handle)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        return failWith(error, noHandle);
    }
    if (alreadyExisted)
        *alreadyExisted = existed;
    ::SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return toHandle(handle);
}

Handle finishOpening(HANDLE handle) {
    Handle opened = finishNamedCreation(handle, true, nullptr);
    if (opened != noHandle)
        ::SetLastError(0);
    return opened;
}

}  // namespace detail
}  // namespace pym::platform
