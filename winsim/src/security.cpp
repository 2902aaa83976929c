// Security of events: the default descriptor of the creator's token, descriptors that a program
// builds itself, the owner, and the access check of a creation on an existing name and of an
// opening.
//
// A process's token, as far as the model goes: a process without an account runs as the local
// system account, which is also a member of the Administrators group; an elevated process holds
// the Administrators group; every process holds its own account and the groups Everyone and
// Authenticated Users. An ordinary process of an administrator has the Administrators group for
// deny entries only, which the model shows as not holding it.
//
// The owner of a new object is its token's default owner unless the descriptor names one: the
// local system account for the system, the Administrators group for an elevated administrator,
// and the user's own account otherwise. A descriptor may name only an owner that the token may
// assign: its own account, or the Administrators group where it holds that group (no privilege
// to restore files is taken as enabled); any other owner fails with ERROR_INVALID_OWNER. The
// owner is granted READ_CONTROL and WRITE_DAC whatever the DACL says.
//
// An account's SID is S-1-5-21-<this machine's three numbers>-<RID>, its RID 1000 and up, given
// to the accounts in the order in which the machine first needs them.
#include "state.h"

#include <winsim/security.h>
#include <winsim/sim_security.h>

#include <cstring>

namespace winsim {

namespace {

using Trustee = ObjectSecurity::Trustee;

// An identifier authority fills six big-endian bytes of a SID, bytes 2 to 7. The two used here fit
// in the last one, so MakeSid and CreateWellKnownSid write only byte 7 and leave the other five at
// zero.
constexpr BYTE NT_AUTHORITY = 5;
constexpr BYTE WORLD_AUTHORITY = 1;
constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED_CODE = 1344;
constexpr DWORD ERROR_INVALID_ACL_CODE = 1336;
constexpr DWORD ERROR_INVALID_SID_CODE = 1337;
constexpr DWORD ERROR_UNKNOWN_REVISION_CODE = 1305;

// An event's generic rights in its specific and standard ones.
DWORD MapGenericEventRights(DWORD access)
{
    // The generic bits are cleared before their meanings are added, so a result never holds one
    // and can be compared bit by bit with another mapped mask. Specific bits pass through:
    // GENERIC_EXECUTE | EVENT_MODIFY_STATE becomes READ_CONTROL | SYNCHRONIZE |
    // EVENT_MODIFY_STATE.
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

// Builds an allow entry whose rights are already mapped, as EventAccessGranted needs them. The
// account matters only with Trustee::Account.
ObjectSecurity::Entry Allow(Trustee trustee, DWORD access, const std::wstring& account = std::wstring())
{
    return ObjectSecurity::Entry{trustee, account, MapGenericEventRights(access), false};
}

// The empty account name is the mark of the local system account; StartAsLocalSystem clears the
// name to set it.
bool IsSystem(const Process& process) { return process.account.empty(); }

// Tells whether the process's token holds the trustee of an entry. The entry's rights and its deny
// flag play no part, which lets HoldsOwner use this for owners too.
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
        // The system test keeps a process with an empty name from matching an entry whose account
        // is empty. Names compare without case, because TrusteeOf hands back the lower-case form
        // kept in AccountSids.
        return !IsSystem(process) && Lower(process.account) == Lower(entry.account);
    // A SID that TrusteeOf does not know matches no process: an allow entry for it grants nothing
    // and a deny entry refuses nothing.
    case Trustee::Other:
        return false;
    }
    return false;
}

// The default DACL of the creator's token: the local system account's gives itself everything
// and administrators read and wait; an elevated administrator's gives the Administrators group
// and the system everything; an ordinary user's gives the user and the system everything.
std::shared_ptr<ObjectSecurity> DefaultSecurity(const Process& creator)
{
    // The result has no owner of its own choosing yet; SecurityOfNewEvent sets that next with
    // SetDefaultOwner.
    auto security = std::make_shared<ObjectSecurity>();
    if (IsSystem(creator)) {
        // Administrators get READ_CONTROL, EVENT_QUERY_STATE and SYNCHRONIZE here, but not
        // EVENT_MODIFY_STATE. An elevated process can therefore open such an event to wait on it,
        // while an opening that asks to set it is refused.
        security->entries = {Allow(Trustee::System, GENERIC_ALL),
                             Allow(Trustee::Administrators, GENERIC_READ | GENERIC_EXECUTE | READ_CONTROL)};
    } else if (creator.elevated) {
        security->entries = {Allow(Trustee::Administrators, GENERIC_ALL), Allow(Trustee::System, GENERIC_ALL)};
    } else {
        // The Administrators group has no entry here, so an elevated process of a different
        // account gets nothing from this list.
        security->entries = {Allow(Trustee::Account, GENERIC_ALL, creator.account),
                             Allow(Trustee::System, GENERIC_ALL)};
    }
    return security;
}

constexpr DWORD ACCOUNT_DOMAIN_AUTHORITY = 21;
// These numbers are fixed, so an account SID differs from another only in its RID. TrusteeOf
// accepts a SID as an account's only if all three match.
constexpr DWORD MACHINE_NUMBERS[] = {3623811015u, 3361044348u, 30300820u};
constexpr DWORD FIRST_ACCOUNT_RID = 1000;
// EventAccessGranted takes these rights off the asked ones before it reads the DACL, so a deny
// entry cannot withhold them from the owner.
constexpr DWORD OWNER_IMPLIED_RIGHTS = READ_CONTROL | WRITE_DAC;
constexpr DWORD OWNER_ASSIGNMENT_ERROR = ERROR_INVALID_OWNER;
// In the descriptor that GetKernelObjectSecurity writes, this is both the size of the header and
// the offset of the owner's SID, which follows it directly.
constexpr DWORD RELATIVE_HEADER_BYTES = sizeof(SECURITY_DESCRIPTOR_RELATIVE);

// The accounts that have a SID on this machine, lower case, in the order of their RIDs.
struct AccountSids {
    std::vector<std::wstring> accounts;
};

// Looks the account up and appends it when it is new, so asking for a RID can change the machine.
// The first account asked for gets 1000 and the second 1001; asking again for the first, in
// whatever case, gives 1000 again.
DWORD RidOf(const std::wstring& account)
{
    auto& accounts = M().extensions.Get<AccountSids>().accounts;
    const std::wstring key = Lower(account);
    for (size_t i = 0; i < accounts.size(); ++i) {
        if (accounts[i] == key) {
            return FIRST_ACCOUNT_RID + static_cast<DWORD>(i);
        }
    }
    accounts.push_back(key);
    return FIRST_ACCOUNT_RID + static_cast<DWORD>(accounts.size() - 1);
}

// Lays out a SID: revision 1, the count of sub-authorities, six authority bytes, then four bytes
// for each sub-authority. {32, 544} gives 8 + 4 * 2 = 16 bytes.
std::vector<BYTE> MakeSid(BYTE authority, const std::vector<DWORD>& subAuthorities)
{
    std::vector<BYTE> sid(8 + 4 * subAuthorities.size(), 0);
    sid[0] = 1;
    sid[1] = static_cast<BYTE>(subAuthorities.size());
    sid[7] = authority;
    for (size_t i = 0; i < subAuthorities.size(); ++i) {
        std::memcpy(sid.data() + 8 + 4 * i, &subAuthorities[i], sizeof(DWORD));
    }
    return sid;
}

// The SID of a trustee that has one of its own (not Trustee::Other).
std::vector<BYTE> SidOf(Trustee trustee, const std::wstring& account)
{
    // The reverse of TrusteeOf. For an account it goes through RidOf, so an account without a RID
    // receives one here.
    switch (trustee) {
    case Trustee::System:
        return MakeSid(NT_AUTHORITY, {18});
    case Trustee::Administrators:
        return MakeSid(NT_AUTHORITY, {32, 544});
    case Trustee::Everyone:
        return MakeSid(WORLD_AUTHORITY, {0});
    case Trustee::AuthenticatedUsers:
        return MakeSid(NT_AUTHORITY, {11});
    case Trustee::Account:
        return MakeSid(NT_AUTHORITY, {ACCOUNT_DOMAIN_AUTHORITY, MACHINE_NUMBERS[0], MACHINE_NUMBERS[1],
                                      MACHINE_NUMBERS[2], RidOf(account)});
    case Trustee::Other:
        break;
    }
    // An empty result means that there is no SID to show; GetKernelObjectSecurity then writes an
    // owner offset of 0.
    return {};
}

// The token's default owner.
void SetDefaultOwner(ObjectSecurity& security, const Process& creator)
{
    // The system test has to come before the elevated one: StartAsLocalSystem also sets
    // `elevated`, and in the other order the system's objects would belong to the Administrators
    // group.
    if (IsSystem(creator)) {
        security.owner = Trustee::System;
    } else if (creator.elevated) {
        security.owner = Trustee::Administrators;
    } else {
        security.owner = Trustee::Account;
        security.ownerAccount = creator.account;
    }
}

// Whether the token may name `trustee` as the owner of what it creates.
bool MayAssignOwner(const Process& creator, Trustee trustee, const std::wstring& account)
{
    // Narrower than Holds: Everyone and Authenticated Users are held by every process, yet they
    // fall to the default case and cannot be named as owners. An elevated user may name either the
    // Administrators group or the user's own account.
    switch (trustee) {
    case Trustee::System:
        return IsSystem(creator);
    case Trustee::Administrators:
        return IsSystem(creator) || creator.elevated;
    case Trustee::Account:
        return !IsSystem(creator) && Lower(creator.account) == Lower(account);
    default:
        return false;
    }
}

bool HoldsOwner(const Process& process, const ObjectSecurity& security)
{
    // The owner is wrapped in an entry without rights so that Holds decides ownership by the same
    // rules as membership in an entry.
    ObjectSecurity::Entry owner{security.owner, security.ownerAccount, 0, false};
    return Holds(process, owner);
}

// The length follows from the count in byte 1: two sub-authorities give 16 bytes. The pointer must
// not be null.
DWORD SidLength(const BYTE* sid) { return 8 + 4 * static_cast<DWORD>(sid[1]); }

// A null pointer counts as invalid. With at most 15 sub-authorities a SID is no longer than 8 + 4
// * 15 = 68 bytes.
bool ValidSid(const BYTE* sid) { return sid != nullptr && sid[0] == 1 && sid[1] <= 15; }

DWORD SubAuthority(const BYTE* sid, int index)
{
    DWORD value = 0;
    // Copied rather than read through a pointer, since a SID inside a program's buffer need not be
    // aligned. The caller has to know that the SID has more than `index` sub-authorities.
    std::memcpy(&value, sid + 8 + 4 * index, sizeof(value));
    return value;
}

// Maps a SID to a trustee and, for an account, stores its lower-case name in `account`, which is
// left untouched for the other trustees. What matches nothing known is Trustee::Other.
Trustee TrusteeOf(Machine& machine, const BYTE* sid, std::wstring* account = nullptr)
{
    const BYTE authority = sid[7];
    const bool highBytesZero = sid[2] == 0 && sid[3] == 0 && sid[4] == 0 && sid[5] == 0 && sid[6] == 0;
    if (!highBytesZero) {
        return Trustee::Other;
    }
    // The count in sid[1] is tested before a sub-authority is read, here and in the tests below,
    // so that a short SID is not read past its end.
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
    if (authority == NT_AUTHORITY && sid[1] == 5 && SubAuthority(sid, 0) == ACCOUNT_DOMAIN_AUTHORITY &&
        SubAuthority(sid, 1) == MACHINE_NUMBERS[0] && SubAuthority(sid, 2) == MACHINE_NUMBERS[1] &&
        SubAuthority(sid, 3) == MACHINE_NUMBERS[2]) {
        // Looks up without adding, unlike RidOf: a RID that has not been given out names nobody.
        // With two accounts known, 1001 is the second one and 1002 is Trustee::Other.
        const auto& accounts = machine.extensions.Get<AccountSids>().accounts;
        const DWORD rid = SubAuthority(sid, 4);
        // The lower bound is tested first because the subtraction is unsigned: a RID of 500 would
        // otherwise wrap to a huge index.
        if (rid >= FIRST_ACCOUNT_RID && rid - FIRST_ACCOUNT_RID < accounts.size()) {
            if (account != nullptr) {
                *account = accounts[rid - FIRST_ACCOUNT_RID];
            }
            return Trustee::Account;
        }
    }
    return Trustee::Other;
}

// Turns the DACL of a program's descriptor into entries, keeping their order, which decides the
// access check. The owner is left to SecurityOfNewEvent.
std::shared_ptr<ObjectSecurity> SecurityOfDescriptor(const SECURITY_DESCRIPTOR& descriptor)
{
    auto security = std::make_shared<ObjectSecurity>();
    // A null DACL grants everything to everyone. A DACL with no entries is the opposite: it leaves
    // the list empty, so only the owner's implied rights can be granted.
    if (descriptor.Dacl == nullptr) {
        security->everyone = true;
        return security;
    }
    const auto* acl = reinterpret_cast<const BYTE*>(descriptor.Dacl);
    const ACL& header = *descriptor.Dacl;
    DWORD offset = sizeof(ACL);
    // The walk ends at the stated count, or earlier when the next ACE's header would pass the end
    // of the ACL.
    for (WORD i = 0; i < header.AceCount && offset + sizeof(ACE_HEADER) <= header.AclSize; ++i) {
        ACE_HEADER ace{};
        std::memcpy(&ace, acl + offset, sizeof(ace));
        // A size of zero would keep the walk on the same ACE, and one that passes AclSize would
        // lead it out of the list. Either ends the walk; the entries read before it stay.
        if (ace.AceSize == 0 || offset + ace.AceSize > header.AclSize) {
            break;
        }
        // An ACE of another type adds no entry and is stepped over by its size.
        if (ace.AceType == ACCESS_ALLOWED_ACE_TYPE || ace.AceType == ACCESS_DENIED_ACE_TYPE) {
            ACCESS_MASK mask = 0;
            std::memcpy(&mask, acl + offset + sizeof(ACE_HEADER), sizeof(mask));
            ObjectSecurity::Entry entry;
            // The SID starts 8 bytes into the ACE, after the 4-byte header and the 4-byte mask.
            entry.trustee = TrusteeOf(M(), acl + offset + 8, &entry.account);
            entry.access = MapGenericEventRights(mask);
            entry.deny = ace.AceType == ACCESS_DENIED_ACE_TYPE;
            security->entries.push_back(entry);
        }
        offset += ace.AceSize;
    }
    return security;
}

}  // namespace

// Gives the security of an event that the current process creates. On a refused owner it returns
// null and sets `error`; on success it leaves `error` as it was.
std::shared_ptr<const ObjectSecurity> SecurityOfNewEvent(const SECURITY_ATTRIBUTES* attributes, DWORD& error)
{
    const Process& creator = CurrentProcess();
    const SECURITY_DESCRIPTOR* descriptor = nullptr;
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
        descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    }
    // The flag decides, not the pointer: without SE_DACL_PRESENT, as in a descriptor that names
    // only an owner, the default DACL applies, while a present but null DACL opens the event to
    // everyone.
    std::shared_ptr<ObjectSecurity> security = descriptor != nullptr && (descriptor->Control & SE_DACL_PRESENT) != 0
                                                   ? SecurityOfDescriptor(*descriptor)
                                                   : DefaultSecurity(creator);
    // The default owner goes in first, so a descriptor that names none needs no further step.
    SetDefaultOwner(*security, creator);
    if (descriptor != nullptr && descriptor->Owner != nullptr) {
        const auto* sid = static_cast<const BYTE*>(descriptor->Owner);
        std::wstring account;
        // A malformed SID becomes Trustee::Other, which MayAssignOwner refuses, so it ends in the
        // same ERROR_INVALID_OWNER as a foreign owner.
        const Trustee owner = ValidSid(sid) ? TrusteeOf(M(), sid, &account) : Trustee::Other;
        if (!MayAssignOwner(creator, owner, account)) {
            error = OWNER_ASSIGNMENT_ERROR;
            return nullptr;
        }
        security->owner = owner;
        // For a group this stores an empty name, so the creator's account put there by
        // SetDefaultOwner does not linger beside another kind of owner.
        security->ownerAccount = account;
    }
    return security;
}

// Gives a display name for a SID: fixed names for the groups and the system, and the lower-case
// name for an account. A null, malformed or unknown SID gives an empty string.
std::wstring AccountOfSid(Machine& machine, const void* sid)
{
    const auto* bytes = static_cast<const BYTE*>(sid);
    std::wstring account;
    const Trustee trustee = ValidSid(bytes) ? TrusteeOf(machine, bytes, &account) : Trustee::Other;
    switch (trustee) {
    case Trustee::System:
        return L"SYSTEM";
    case Trustee::Administrators:
        return L"Administrators";
    case Trustee::Everyone:
        return L"Everyone";
    case Trustee::AuthenticatedUsers:
        return L"Authenticated Users";
    case Trustee::Account:
        return account;
    case Trustee::Other:
        break;
    }
    return std::wstring();
}

// The owner has READ_CONTROL and WRITE_DAC first; then entries are read in order: a deny entry
// refuses what is not granted yet, and the check succeeds once every asked right is granted.
bool EventAccessGranted(const ObjectSecurity& security, DWORD access)
{
    // A null DACL grants whatever is asked, before the owner or an entry is looked at.
    if (security.everyone) {
        return true;
    }
    DWORD missing = MapGenericEventRights(access);
    const Process& process = CurrentProcess();
    if (HoldsOwner(process, security)) {
        missing &= ~OWNER_IMPLIED_RIGHTS;
    }
    // Order matters. Asked for EVENT_MODIFY_STATE | SYNCHRONIZE, an allow of SYNCHRONIZE leaves
    // EVENT_MODIFY_STATE missing, and a deny of that right next refuses the opening. Had an allow
    // for it come first, nothing would be missing and the deny would not be read.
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
    // A right that no entry mentions stays missing and refuses the whole request; rights are not
    // granted in part. A request for no rights at all succeeds.
    return missing == 0;
}

Process& StartAsLocalSystem(Machine& machine, ProcessOptions options)
{
    // The system is also a member of the Administrators group, so its process counts as elevated.
    // That makes code that tests both ask IsSystem first.
    options.elevated = true;
    Process& process = machine.StartProcess(std::move(options));
    // Before its first turn: the process never runs as anyone else.
    process.account.clear();
    return process;
}

}  // namespace winsim

using namespace winsim;

extern "C" {

// Writes one of four fixed SIDs; the domain argument is ignored, and another type fails with
// ERROR_INVALID_PARAMETER.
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
    // Also the way to ask for the size: a null buffer or one too small fails, but `size` then
    // holds the bytes needed, 12 for Everyone and 16 for Administrators.
    if (sid == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* bytes = static_cast<BYTE*>(sid);
    bytes[0] = 1;
    bytes[1] = static_cast<BYTE>(subAuthorities.size());
    // Clears bytes 2 to 6 of the authority, since the caller's buffer may hold anything and
    // TrusteeOf and the comparisons look at them.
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
    // AclSize is a 16-bit field, so a longer list could not state its own size.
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
    // Rounded down to a multiple of four: a buffer of 30 bytes gives a list of 28. The size covers
    // the header and the free room, and AddAccessAllowedAce measures new entries against it.
    acl->AclSize = static_cast<WORD>(length & ~3U);
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE;
}

// Appends an allow entry behind the existing ones. Its place is its rank in the access check, so
// the order of the calls matters to the result.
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
    // The end of the used part is not stored, so it is found by adding up the sizes of the
    // entries. After one entry for Everyone it is 8 + 20 = 28.
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER ace{};
        std::memcpy(&ace, bytes + offset, sizeof(ace));
        offset += ace.AceSize;
    }
    // Header and mask take 8 bytes and the SID the rest: 20 for Everyone, 24 for Administrators.
    const DWORD aceSize = 8 + SidLength(sidBytes);
    // Tested before the first write, so a list that is too full stays unchanged.
    if (offset + aceSize > acl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED_CODE);
        return FALSE;
    }
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(aceSize)};
    std::memcpy(bytes + offset, &header, sizeof(header));
    // The mask is stored as given, generic bits included; SecurityOfDescriptor maps them when an
    // event is created.
    std::memcpy(bytes + offset + sizeof(header), &mask, sizeof(mask));
    std::memcpy(bytes + offset + 8, sidBytes, SidLength(sidBytes));
    // The count takes the entry into the list, since readers walk no further than AceCount.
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
    // The fresh descriptor has neither a DACL nor an owner, so an event created with it gets the
    // same security as one created without a descriptor. This must precede the setters below,
    // which check the revision.
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

// Stores the pointer and copies nothing: the ACL has to stay in place until the descriptor has
// been used.
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL acl, BOOL)
{
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION_CODE);
        return FALSE;
    }
    if (present) {
        // With a null `acl` this is the null DACL that grants everything to everyone, not a return
        // to the default.
        sd->Control |= SE_DACL_PRESENT;
        sd->Dacl = acl;
    } else {
        // Without the flag, SecurityOfNewEvent goes back to the creator's default DACL.
        sd->Control &= static_cast<WORD>(~SE_DACL_PRESENT);
        sd->Dacl = nullptr;
    }
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted)
{
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION_CODE);
        return FALSE;
    }
    // A self-relative descriptor holds offsets where this one holds pointers, so a pointer cannot
    // be stored in it.
    if ((sd->Control & SE_SELF_RELATIVE) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the pointer is kept, so the SID must outlive the descriptor's use. Neither its form nor
    // the right to assign it is checked until the event is created. Null brings the default owner
    // back.
    sd->Owner = owner;
    if (defaulted) {
        sd->Control |= SE_OWNER_DEFAULTED;
    } else {
        sd->Control &= static_cast<WORD>(~SE_OWNER_DEFAULTED);
    }
    return TRUE;
}

// Reads both forms of descriptor. The owner handed out is not a copy: for the self-relative form
// it points into the descriptor's own buffer and lives as long as that.
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted)
{
    const auto* bytes = static_cast<const BYTE*>(descriptor);
    if (bytes == nullptr || owner == nullptr || defaulted == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION_CODE);
        return FALSE;
    }
    WORD control = 0;
    // The control word lies at byte 2 in both forms, so it can be read before the form is known.
    std::memcpy(&control, bytes + 2, sizeof(control));
    if ((control & SE_SELF_RELATIVE) != 0) {
        // In this form Owner is an offset from the start of the descriptor, with 0 meaning none;
        // GetKernelObjectSecurity writes such descriptors.
        SECURITY_DESCRIPTOR_RELATIVE relative{};
        std::memcpy(&relative, bytes, sizeof(relative));
        *owner = relative.Owner != 0 ? const_cast<BYTE*>(bytes) + relative.Owner : nullptr;
    } else {
        *owner = static_cast<const SECURITY_DESCRIPTOR*>(descriptor)->Owner;
    }
    *defaulted = (control & SE_OWNER_DEFAULTED) != 0 ? TRUE : FALSE;
    return TRUE;
}

BOOL WINAPI GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION requested, PSECURITY_DESCRIPTOR descriptor,
                                    DWORD length, LPDWORD needed)
{
    HandleEntry* entry = LookUpHandle(object);
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (needed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Reading the owner, the group or the DACL needs READ_CONTROL on the handle.
    if ((entry->access & READ_CONTROL) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const ObjectSecurity* security = entry->object->security.get();
    // Just the owner on its own can be asked for; adding another kind of information to the
    // request fails as a whole.
    if (requested != OWNER_SECURITY_INFORMATION || security == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (M().ShouldFail("GetKernelObjectSecurity")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const std::vector<BYTE> owner = SidOf(security->owner, security->ownerAccount);
    // For an event owned by Administrators this is 20 + 16 = 36 bytes, and 20 + 28 = 48 for one
    // owned by an account. The size is handed out before the buffer is tested, so a first call
    // with no buffer can ask for it.
    const DWORD size = RELATIVE_HEADER_BYTES + static_cast<DWORD>(owner.size());
    *needed = size;
    if (descriptor == nullptr || length < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    SECURITY_DESCRIPTOR_RELATIVE relative{};
    relative.Revision = SECURITY_DESCRIPTOR_REVISION;
    relative.Control = SE_SELF_RELATIVE;
    // The offset points right behind the header. The group and both lists keep the offset 0, which
    // means absent.
    relative.Owner = owner.empty() ? 0 : RELATIVE_HEADER_BYTES;
    auto* bytes = static_cast<BYTE*>(descriptor);
    std::memcpy(bytes, &relative, sizeof(relative));
    if (!owner.empty()) {
        std::memcpy(bytes + RELATIVE_HEADER_BYTES, owner.data(), owner.size());
    }
    return TRUE;
}

BOOL WINAPI IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    const auto* bytes = static_cast<const BYTE*>(sid);
    BYTE known[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof(known);
    // The buffer has room for the longest SID, so the creation fails here only for a type that
    // CreateWellKnownSid does not know; the answer is then FALSE. Afterwards `size` is the real
    // length.
    if (!ValidSid(bytes) || !CreateWellKnownSid(type, nullptr, known, &size)) {
        return FALSE;
    }
    return SidLength(bytes) == size && std::memcmp(bytes, known, size) == 0 ? TRUE : FALSE;
}

BOOL WINAPI EqualSid(PSID first, PSID second)
{
    const auto* a = static_cast<const BYTE*>(first);
    const auto* b = static_cast<const BYTE*>(second);
    if (!ValidSid(a) || !ValidSid(b)) {
        SetLastError(ERROR_INVALID_SID_CODE);
        return FALSE;
    }
    // FALSE can mean unequal or invalid. Clearing the last error lets the caller tell them apart,
    // as an invalid SID leaves ERROR_INVALID_SID_CODE.
    SetLastError(ERROR_SUCCESS);
    // The lengths are compared first, so that the byte comparison does not run past the shorter
    // SID.
    return SidLength(a) == SidLength(b) && std::memcmp(a, b, SidLength(a)) == 0 ? TRUE : FALSE;
}

}  // extern "C"
