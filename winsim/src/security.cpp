// Security of named events: the default descriptor of the creator's token, descriptors that a
// program builds itself, and the access check of a creation on an existing name and of an opening.
//
// A process's token, as far as the model goes: a process without an account runs as the local
// system account, which is also a member of the Administrators group; an elevated process holds
// the Administrators group; every process holds its own account and the groups Everyone and
// Authenticated Users. An ordinary process of an administrator has the Administrators group for
// deny entries only, which the model shows as not holding it.
#include "state.h"

#include <winsim/security.h>
#include <winsim/sim_security.h>

#include <cstring>

namespace winsim {

namespace {

using Trustee = ObjectSecurity::Trustee;

constexpr BYTE NT_AUTHORITY = 5;
constexpr BYTE WORLD_AUTHORITY = 1;
constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED_CODE = 1344;
constexpr DWORD ERROR_INVALID_ACL_CODE = 1336;
constexpr DWORD ERROR_INVALID_SID_CODE = 1337;
constexpr DWORD ERROR_UNKNOWN_REVISION_CODE = 1305;

// An event's generic rights in its specific and standard ones.
DWORD MapGenericEventRights(DWORD access)
{
    DWORD mapped = access & ~static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if ((access & GENERIC_READ) != 0) {
        mapped |= READ_CONTROL | EVENT_QUERY_STATE;
    }
    if ((access & GENERIC_WRITE) != 0) {
        mapped |= READ_CONTROL | EVENT_MODIFY_STATE;
    }
    if ((access & GENERIC_EXECUTE) != 0) {
        mapped |= READ_CONTROL | SYNCHRONIZE;
    }
    if ((access & GENERIC_ALL) != 0) {
        mapped |= EVENT_ALL_ACCESS;
    }
    return mapped;
}

ObjectSecurity::Entry Allow(Trustee trustee, DWORD access, const std::wstring& account = std::wstring())
{
    return ObjectSecurity::Entry{trustee, account, MapGenericEventRights(access), false};
}

bool IsSystem(const Process& process) { return process.account.empty(); }

bool Holds(const Process& process, const ObjectSecurity::Entry& entry)
{
    switch (entry.trustee) {
    case Trustee::System:
        return IsSystem(process);
    case Trustee::Administrators:
        return IsSystem(process) || process.elevated;
    case Trustee::Everyone:
    case Trustee::AuthenticatedUsers:
        return true;
    case Trustee::Account:
        return !IsSystem(process) && Lower(process.account) == Lower(entry.account);
    case Trustee::Other:
        return false;
    }
    return false;
}

// The default DACL of the creator's token: the local system account's gives itself everything
// and administrators read and wait; an elevated administrator's gives the Administrators group
// and the system everything; an ordinary user's gives the user and the system everything.
std::shared_ptr<const ObjectSecurity> DefaultSecurity(const Process& creator)
{
    auto security = std::make_shared<ObjectSecurity>();
    if (IsSystem(creator)) {
        security->entries = {Allow(Trustee::System, GENERIC_ALL),
                             Allow(Trustee::Administrators, GENERIC_READ | GENERIC_EXECUTE | READ_CONTROL)};
    } else if (creator.elevated) {
        security->entries = {Allow(Trustee::Administrators, GENERIC_ALL), Allow(Trustee::System, GENERIC_ALL)};
    } else {
        security->entries = {Allow(Trustee::Account, GENERIC_ALL, creator.account),
                             Allow(Trustee::System, GENERIC_ALL)};
    }
    return security;
}

DWORD SidLength(const BYTE* sid) { return 8 + 4 * static_cast<DWORD>(sid[1]); }

bool ValidSid(const BYTE* sid) { return sid != nullptr && sid[0] == 1 && sid[1] <= 15; }

DWORD SubAuthority(const BYTE* sid, int index)
{
    DWORD value = 0;
    std::memcpy(&value, sid + 8 + 4 * index, sizeof(value));
    return value;
}

Trustee TrusteeOf(const BYTE* sid)
{
    const BYTE authority = sid[7];
    const bool highBytesZero = sid[2] == 0 && sid[3] == 0 && sid[4] == 0 && sid[5] == 0 && sid[6] == 0;
    if (!highBytesZero) {
        return Trustee::Other;
    }
    if (authority == WORLD_AUTHORITY && sid[1] == 1 && SubAuthority(sid, 0) == 0) {
        return Trustee::Everyone;
    }
    if (authority == NT_AUTHORITY && sid[1] == 1 && SubAuthority(sid, 0) == 18) {
        return Trustee::System;
    }
    if (authority == NT_AUTHORITY && sid[1] == 1 && SubAuthority(sid, 0) == 11) {
        return Trustee::AuthenticatedUsers;
    }
    if (authority == NT_AUTHORITY && sid[1] == 2 && SubAuthority(sid, 0) == 32 && SubAuthority(sid, 1) == 544) {
        return Trustee::Administrators;
    }
    return Trustee::Other;
}

std::shared_ptr<const ObjectSecurity> SecurityOfDescriptor(const SECURITY_DESCRIPTOR& descriptor)
{
    auto security = std::make_shared<ObjectSecurity>();
    if (descriptor.Dacl == nullptr) {
        security->everyone = true;
        return security;
    }
    const auto* acl = reinterpret_cast<const BYTE*>(descriptor.Dacl);
    const ACL& header = *descriptor.Dacl;
    DWORD offset = sizeof(ACL);
    for (WORD i = 0; i < header.AceCount && offset + sizeof(ACE_HEADER) <= header.AclSize; ++i) {
        ACE_HEADER ace{};
        std::memcpy(&ace, acl + offset, sizeof(ace));
        if (ace.AceSize == 0 || offset + ace.AceSize > header.AclSize) {
            break;
        }
        if (ace.AceType == ACCESS_ALLOWED_ACE_TYPE || ace.AceType == ACCESS_DENIED_ACE_TYPE) {
            ACCESS_MASK mask = 0;
            std::memcpy(&mask, acl + offset + sizeof(ACE_HEADER), sizeof(mask));
            ObjectSecurity::Entry entry;
            entry.trustee = TrusteeOf(acl + offset + 8);
            entry.access = MapGenericEventRights(mask);
            entry.deny = ace.AceType == ACCESS_DENIED_ACE_TYPE;
            security->entries.push_back(entry);
        }
        offset += ace.AceSize;
    }
    return security;
}

}  // namespace

std::shared_ptr<const ObjectSecurity> SecurityOfNewEvent(const SECURITY_ATTRIBUTES* attributes)
{
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
        const auto& descriptor = *static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
        if ((descriptor.Control & SE_DACL_PRESENT) != 0) {
            return SecurityOfDescriptor(descriptor);
        }
    }
    return DefaultSecurity(CurrentProcess());
}

// Entries are read in order: a deny entry refuses what is not granted yet, and the check
// succeeds once every asked right is granted. The owner's implied rights (reading and changing
// the DACL) are not modelled: the programs never ask for them.
bool EventAccessGranted(const ObjectSecurity& security, DWORD access)
{
    if (security.everyone) {
        return true;
    }
    DWORD missing = MapGenericEventRights(access);
    const Process& process = CurrentProcess();
    for (const auto& entry : security.entries) {
        if (missing == 0) {
            break;
        }
        if (!Holds(process, entry)) {
            continue;
        }
        if (entry.deny) {
            if ((entry.access & missing) != 0) {
                return false;
            }
        } else {
            missing &= ~entry.access;
        }
    }
    return missing == 0;
}

Process& StartAsLocalSystem(Machine& machine, ProcessOptions options)
{
    options.elevated = true;
    Process& process = machine.StartProcess(std::move(options));
    // Before its first turn: the process never runs as anyone else.
    process.account.clear();
    return process;
}

}  // namespace winsim

using namespace winsim;

extern "C" {

BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* size)
{
    BYTE authority = NT_AUTHORITY;
    std::vector<DWORD> subAuthorities;
    switch (type) {
    case WinWorldSid:
        authority = WORLD_AUTHORITY;
        subAuthorities = {0};
        break;
    case WinAuthenticatedUserSid:
        subAuthorities = {11};
        break;
    case WinLocalSystemSid:
        subAuthorities = {18};
        break;
    case WinBuiltinAdministratorsSid:
        subAuthorities = {32, 544};
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD needed = 8 + 4 * static_cast<DWORD>(subAuthorities.size());
    if (sid == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* bytes = static_cast<BYTE*>(sid);
    bytes[0] = 1;
    bytes[1] = static_cast<BYTE>(subAuthorities.size());
    std::memset(bytes + 2, 0, 5);
    bytes[7] = authority;
    for (size_t i = 0; i < subAuthorities.size(); ++i) {
        std::memcpy(bytes + 8 + 4 * i, &subAuthorities[i], sizeof(DWORD));
    }
    *size = needed;
    return TRUE;
}

BOOL WINAPI InitializeAcl(PACL acl, DWORD length, DWORD revision)
{
    if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFF) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (revision != ACL_REVISION && revision != 4) {
        SetLastError(ERROR_UNKNOWN_REVISION_CODE);
        return FALSE;
    }
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->Sbz1 = 0;
    acl->AclSize = static_cast<WORD>(length & ~3U);
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid)
{
    const auto* sidBytes = static_cast<const BYTE*>(sid);
    if (acl == nullptr || (acl->AclRevision != ACL_REVISION && acl->AclRevision != 4)) {
        SetLastError(ERROR_INVALID_ACL_CODE);
        return FALSE;
    }
    if (revision != ACL_REVISION && revision != 4) {
        SetLastError(ERROR_UNKNOWN_REVISION_CODE);
        return FALSE;
    }
    if (!ValidSid(sidBytes)) {
        SetLastError(ERROR_INVALID_SID_CODE);
        return FALSE;
    }
    auto* bytes = reinterpret_cast<BYTE*>(acl);
    DWORD offset = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER ace{};
        std::memcpy(&ace, bytes + offset, sizeof(ace));
        offset += ace.AceSize;
    }
    const DWORD aceSize = 8 + SidLength(sidBytes);
    if (offset + aceSize > acl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED_CODE);
        return FALSE;
    }
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(aceSize)};
    std::memcpy(bytes + offset, &header, sizeof(header));
    std::memcpy(bytes + offset + sizeof(header), &mask, sizeof(mask));
    std::memcpy(bytes + offset + 8, sidBytes, SidLength(sidBytes));
    ++acl->AceCount;
    return TRUE;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision)
{
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION_CODE);
        return FALSE;
    }
    if (descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL acl, BOOL)
{
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION_CODE);
        return FALSE;
    }
    if (present) {
        sd->Control |= SE_DACL_PRESENT;
        sd->Dacl = acl;
    } else {
        sd->Control &= static_cast<WORD>(~SE_DACL_PRESENT);
        sd->Dacl = nullptr;
    }
    return TRUE;
}

}  // extern "C"
