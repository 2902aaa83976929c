// Firmware events whose "EventID" is not a number: a firmware whose event class declares it
// otherwise, or leaves it unset. The sink passes on integer codes only (the bytes of any other
// value could read as any key), so such an event changes nothing, costs nothing, and the key
// still works.
#include <gtest/gtest.h>

#include <winsim/firmware.h>

#include "logon/LogonState.h"
#include "support/Logon.h"

using namespace tavik::test;

namespace {

using winsim::firmware::EventObject;

const std::set<std::string> KEYBOARD_EFFECTS = {"ShellExecuteEx", "launch", "SetWindowPos", "PostMessage",
                                                "SendMessage", "SetEvent"};
const std::string OSK_LAUNCH = "launch program=C:\\Windows\\system32\\osk.exe desktop=Winlogon";

TEST(EventIdType, AnEventIdThatIsNotANumberDoesNothingAndTheKeyStillWorks)
{
    struct Case {
        const char* label;
        std::vector<EventObject> objects;
        size_t posts;   // messages the sink posts
    } cases[] = {
        {"text of the keyboard's code", {EventObject::OfText(L"243")}, 0},
        {"text", {EventObject::OfText(L"keyboard")}, 0},
        {"empty text", {EventObject::OfText(L"")}, 0},
        {"unset (VT_NULL)", {EventObject::Null()}, 0},
        {"VT_EMPTY", {EventObject::Empty()}, 0},
        {"not declared", {EventObject::Missing()}, 0},
        {"all of them in one delivery",
         {EventObject::OfText(L"243"), EventObject::Null(), EventObject::Empty(), EventObject::Missing()},
         0},
    };
    for (const auto& c : cases) {
        winsim::Machine machine;
        EndProgramsAtExit ending(machine);
        std::vector<LPARAM> codes;
        machine.messageObserver = [&codes](const winsim::Window& window, UINT message, WPARAM, LPARAM lParam, bool) {
            if (message == WM_FIRMWARE_EVENT && window.className == LOGON_CLASS) {
                codes.push_back(lParam);
            }
        };
        HoldHandoffEvent(machine);
        winsim::Process& logon = StartLogonAtLockScreen(machine);
        machine.Run(1000);
        const size_t before = machine.journal.Entries().size();
        EXPECT_EQ(winsim::firmware::FireEventObjects(machine, c.objects), 1) << c.label;
        machine.Run(2000);
        EXPECT_EQ(codes.size(), c.posts) << c.label;
        for (LPARAM code : codes) {
            EXPECT_NE(code, HOTKEY_KEYBOARD) << c.label;
        }
        // No keyboard, and the watch goes on as if nothing had come.
        EXPECT_SEQUENCE(std::vector<std::string>{}, JournalOf(machine).After({before}).ByPrograms().Of(KEYBOARD_EFFECTS).Texts()) << c.label;
        EXPECT_TRUE(KeyboardsOn(machine, LogonDesktop(machine)).empty()) << c.label;

        // The key after it is taken as ever, also in one delivery right behind such an object.
        codes.clear();
        const size_t keyAt = machine.journal.Entries().size();
        std::vector<EventObject> withKey = c.objects;
        withKey.push_back(EventObject::Of(HOTKEY_KEYBOARD));
        winsim::firmware::FireEventObjects(machine, withKey);
        machine.Run(2000);
        ASSERT_EQ(codes.size(), c.posts + 1) << c.label;
        EXPECT_EQ(codes.back(), HOTKEY_KEYBOARD) << c.label;
        const auto effects = JournalOf(machine).After({keyAt}).ByPrograms().Of({"launch"}).Texts();
        EXPECT_SEQUENCE((std::vector<std::string>{OSK_LAUNCH}), effects) << c.label;
        EXPECT_EQ(KeyboardsOn(machine, LogonDesktop(machine)).size(), 1u) << c.label;

        machine.FirstSession().Unlock();
        machine.RunUntilIdle();
        ASSERT_TRUE(logon.ended) << c.label;
        EXPECT_HELD_AT_EXIT(logon, LogonLeaks(true, 1)) << c.label;
    }
}

}  // namespace
