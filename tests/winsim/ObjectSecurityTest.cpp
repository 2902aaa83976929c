// Named events have security: the creator's token gives a new event its default descriptor unless
// the creator passes one, and a creation on an existing name (which asks for EVENT_ALL_ACCESS) or
// an opening is checked against it.
#include <gtest/gtest.h>

#include <securitybaseapi.h>
#include <windows.h>
#include <winsim/sim.h>
#include <winsim/sim_security.h>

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
