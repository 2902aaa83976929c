// Named events have security: the creator's token gives a new event its default descriptor unless
// the creator passes one, and a creation on an existing name (which asks for EVENT_ALL_ACCESS) or
// an opening is checked against it.
#include <gtest/gtest.h>

#include <securitybaseapi.h>
#include <windows.h>
#include <winsim/sim.h>
#include <winsim/sim_security.h>
#include <winsim/sim_shell.h>

#include <functional>
#include <string>
#include <vector>

namespace {

enum class Token { User, Administrator, OtherAdministrator, System };

const char* NameOf(Token token)
{
    switch (token) {
    case Token::User: return "user";
    case Token::Administrator: return "elevated user";
    case Token::OtherAdministrator: return "other administrator";
    case Token::System: return "system";
    }
    return "?";
}

// Runs `body` once in a process of session 1 with `token`, and lets it finish.
void RunAs(winsim::Machine& machine, Token token, std::function<void()> body)
{
    winsim::ProcessOptions options;
    options.image = L"C:\\test\\program.exe";
    options.elevated = token != Token::User;
    if (token == Token::OtherAdministrator) {
        options.account = L"helpdesk";
    }
    options.main = [body] {
        body();
        Sleep(INFINITE);
        return 0;
    };
    if (token == Token::System) {
        winsim::StartAsLocalSystem(machine, options);
    } else {
        machine.StartProcess(options);
    }
    machine.RunUntilIdle();
}

// What a second process gets for the event: its CreateEventW's last error (0 when it got no
// handle and the error is ERROR_ACCESS_DENIED: "denied"), and whether OpenEventW grants it the
// right to set the event and to wait on it.
std::string Reach(winsim::Machine& machine, Token token)
{
    std::string seen;
    RunAs(machine, token, [&seen] {
        HANDLE created = CreateEventW(nullptr, TRUE, FALSE, L"Guard");
        const DWORD error = GetLastError();
        seen += created != nullptr ? (error == ERROR_ALREADY_EXISTS ? "create" : "new") : (error == ERROR_ACCESS_DENIED ? "denied" : "failed");
        HANDLE set = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Guard");
        seen += set != nullptr ? " set" : (GetLastError() == ERROR_ACCESS_DENIED ? " -" : " failed");
        HANDLE wait = OpenEventW(SYNCHRONIZE, FALSE, L"Guard");
        seen += wait != nullptr ? " wait" : (GetLastError() == ERROR_ACCESS_DENIED ? " -" : " failed");
    });
    return seen;
}

// The descriptor that lets the local system account and administrators set and wait on an event.
struct SetAndWaitDescriptor {
    SECURITY_DESCRIPTOR descriptor;
    DWORD acl[64];
    DWORD sids[2][SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    SECURITY_ATTRIBUTES attributes;

    SetAndWaitDescriptor()
    {
        auto* list = reinterpret_cast<PACL>(acl);
        EXPECT_TRUE(InitializeAcl(list, sizeof(acl), ACL_REVISION));
        const WELL_KNOWN_SID_TYPE who[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
        for (int i = 0; i < 2; ++i) {
            DWORD size = sizeof(sids[i]);
            EXPECT_TRUE(CreateWellKnownSid(who[i], nullptr, sids[i], &size));
            EXPECT_TRUE(AddAccessAllowedAce(list, ACL_REVISION, EVENT_MODIFY_STATE | SYNCHRONIZE, sids[i]));
        }
        EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE));
        attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    }
};

TEST(ObjectSecurity, TheCreatorsTokenOrItsDescriptorDecidesWhoMayCreateOrOpenTheSameName)
{
    enum class Made { ByDefault, WithSetAndWait, WithNullDacl };
    struct Case {
        Token creator;
        Made made;
        // What a user, an elevated user, another administrator and the system get.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {Token::User, Made::ByDefault, {"create set wait", "create set wait", "denied - -", "create set wait"}},
        {Token::Administrator, Made::ByDefault, {"denied - -", "create set wait", "create set wait", "create set wait"}},
        {Token::OtherAdministrator, Made::ByDefault, {"denied - -", "create set wait", "create set wait", "create set wait"}},
        {Token::System, Made::ByDefault, {"denied - -", "denied - wait", "denied - wait", "create set wait"}},
        {Token::Administrator, Made::WithSetAndWait, {"denied - -", "denied set wait", "denied set wait", "denied set wait"}},
        {Token::User, Made::WithNullDacl, {"create set wait", "create set wait", "create set wait", "create set wait"}},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        RunAs(machine, c.creator, [&c] {
            SetAndWaitDescriptor setAndWait;
            SECURITY_DESCRIPTOR open{};
            InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
            SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
            SECURITY_ATTRIBUTES nullDacl{sizeof(SECURITY_ATTRIBUTES), &open, FALSE};
            SECURITY_ATTRIBUTES* attributes = c.made == Made::WithSetAndWait ? &setAndWait.attributes
                                              : c.made == Made::WithNullDacl ? &nullDacl
                                                                             : nullptr;
            HANDLE event = CreateEventW(attributes, TRUE, FALSE, L"Guard");
            EXPECT_NE(event, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        });
        std::vector<std::string> seen;
        for (Token token : {Token::User, Token::Administrator, Token::OtherAdministrator, Token::System}) {
            seen.push_back(Reach(machine, token));
        }
        EXPECT_EQ(seen, c.expected) << "created by " << NameOf(c.creator) << ", descriptor " << static_cast<int>(c.made);
    }
}

}  // namespace

namespace {

// The owner of `event` as GetKernelObjectSecurity reads it: whom its SID names, "(unreadable <n>)"
// when the call fails.
std::string OwnerOf(winsim::Machine& machine, HANDLE event)
{
    DWORD descriptor[64] = {};
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(event, OWNER_SECURITY_INFORMATION, descriptor, sizeof(descriptor), &needed)) {
        return "(unreadable " + std::to_string(GetLastError()) + ")";
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    EXPECT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
    EXPECT_LE(needed, sizeof(descriptor));
    return winsim::Narrow(winsim::AccountOfSid(machine, owner));
}

// A new object's owner is its creator token's default owner: the local system account for the
// system, the Administrators group for an elevated administrator, the user's own account for an
// ordinary process (an administrator's too, and a standard user's). IsWellKnownSid and EqualSid
// read it as Windows does.
TEST(ObjectSecurity, ANewEventIsOwnedByItsCreatorTokensDefaultOwner)
{
    struct Case {
        Token creator;
        bool standardUser;
        const char* owner;
    };
    const Case cases[] = {
        {Token::User, false, "tablet"},
        {Token::User, true, "tablet"},
        {Token::Administrator, false, "Administrators"},
        {Token::OtherAdministrator, false, "Administrators"},
        {Token::System, false, "SYSTEM"},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        if (c.standardUser) {
            winsim::MakeStandardUser(machine, L"tablet");
        }
        std::string owner;
        std::string unnamedOwner;
        BOOL system = FALSE;
        BOOL administrators = FALSE;
        RunAs(machine, c.creator, [&] {
            HANDLE named = CreateEventW(nullptr, TRUE, FALSE, L"Global\\Owned");
            owner = OwnerOf(machine, named);
            unnamedOwner = OwnerOf(machine, CreateEventW(nullptr, TRUE, FALSE, nullptr));
            DWORD descriptor[64] = {};
            DWORD needed = 0;
            PSID sid = nullptr;
            BOOL defaulted = FALSE;
            GetKernelObjectSecurity(named, OWNER_SECURITY_INFORMATION, descriptor, sizeof(descriptor), &needed);
            GetSecurityDescriptorOwner(descriptor, &sid, &defaulted);
            system = IsWellKnownSid(sid, WinLocalSystemSid);
            administrators = IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
            DWORD known[SECURITY_MAX_SID_SIZE / sizeof(DWORD)] = {};
            DWORD size = sizeof(known);
            CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, known, &size);
            EXPECT_EQ(EqualSid(sid, known), administrators);
        });
        EXPECT_EQ(owner, c.owner) << NameOf(c.creator) << (c.standardUser ? ", a standard user" : "");
        EXPECT_EQ(unnamedOwner, c.owner) << NameOf(c.creator);
        EXPECT_EQ(system, std::string(c.owner) == "SYSTEM") << NameOf(c.creator);
        EXPECT_EQ(administrators, std::string(c.owner) == "Administrators") << NameOf(c.creator);
    }
}

// Reading the owner needs READ_CONTROL on the handle: CreateEventW's handle has every right, an
// opening has what it asked for. A buffer that is too small is told the size it needs.
TEST(ObjectSecurity, ReadingTheOwnerNeedsReadControlOnTheHandle)
{
    winsim::Machine machine;
    std::vector<std::string> seen;
    DWORD shortNeeded = 0;
    DWORD shortError = 0;
    RunAs(machine, Token::Administrator, [&] {
        HANDLE created = CreateEventW(nullptr, TRUE, FALSE, L"Global\\Owned");
        seen.push_back(OwnerOf(machine, created));
        seen.push_back(OwnerOf(machine, OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, L"Global\\Owned")));
        seen.push_back(OwnerOf(machine, OpenEventW(READ_CONTROL, FALSE, L"Global\\Owned")));
        BYTE small[8] = {};
        EXPECT_FALSE(GetKernelObjectSecurity(created, OWNER_SECURITY_INFORMATION, small, sizeof(small), &shortNeeded));
        shortError = GetLastError();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"Administrators", "(unreadable 5)", "Administrators"}));
    EXPECT_EQ(shortError, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(shortNeeded, 20u + 16u);
}

// A descriptor may name the owner only where the token may assign it: its own account, or the
// Administrators group where the token holds it. Any other owner fails the creation with
// ERROR_INVALID_OWNER. The owner may read and change the DACL whatever the DACL says.
TEST(ObjectSecurity, ADescriptorNamesOnlyAnOwnerThatTheTokenMayAssign)
{
    struct Case {
        Token creator;
        WELL_KNOWN_SID_TYPE owner;
        std::string seen;
    };
    const Case cases[] = {
        {Token::User, WinBuiltinAdministratorsSid, "error 1307"},
        {Token::User, WinLocalSystemSid, "error 1307"},
        {Token::Administrator, WinBuiltinAdministratorsSid, "Administrators"},
        {Token::Administrator, WinLocalSystemSid, "error 1307"},
        {Token::System, WinLocalSystemSid, "SYSTEM"},
        {Token::System, WinBuiltinAdministratorsSid, "Administrators"},
    };
    for (const Case& c : cases) {
        winsim::Machine machine;
        std::string seen;
        RunAs(machine, c.creator, [&] {
            SetAndWaitDescriptor setAndWait;
            DWORD sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)] = {};
            DWORD size = sizeof(sid);
            EXPECT_TRUE(CreateWellKnownSid(c.owner, nullptr, sid, &size));
            EXPECT_TRUE(SetSecurityDescriptorOwner(&setAndWait.descriptor, sid, FALSE));
            HANDLE event = CreateEventW(&setAndWait.attributes, TRUE, FALSE, L"Global\\Owned");
            seen = event != nullptr ? OwnerOf(machine, event) : "error " + std::to_string(GetLastError());
        });
        EXPECT_EQ(seen, c.seen) << NameOf(c.creator) << " naming " << static_cast<int>(c.owner);
    }
    // The Administrators group owns the agent's kind of event: an elevated program may read its
    // owner and change its DACL, though the DACL lets it only set the event and wait on it.
    winsim::Machine machine;
    RunAs(machine, Token::Administrator, [] {
        SetAndWaitDescriptor setAndWait;
        EXPECT_NE(CreateEventW(&setAndWait.attributes, TRUE, FALSE, L"Global\\Owned"), nullptr);
    });
    std::string reach;
    RunAs(machine, Token::OtherAdministrator, [&machine, &reach] {
        HANDLE event = OpenEventW(READ_CONTROL | WRITE_DAC | EVENT_MODIFY_STATE, FALSE, L"Global\\Owned");
        reach = event != nullptr ? OwnerOf(machine, event) : "denied";
        reach += OpenEventW(EVENT_QUERY_STATE, FALSE, L"Global\\Owned") != nullptr ? " query" : " -";
    });
    EXPECT_EQ(reach, "Administrators -");
    std::string user;
    RunAs(machine, Token::User, [&user] {
        user = OpenEventW(READ_CONTROL, FALSE, L"Global\\Owned") != nullptr ? "read" : "denied";
    });
    EXPECT_EQ(user, "denied");
}

}  // namespace
