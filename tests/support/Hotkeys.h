// The agent's hotkey actions on a simulated machine: the keys as the journal shows them, the
// hand-off event seen from TavikLogon's side.
#pragma once
#include "support/Programs.h"

namespace tavik::test {

constexpr wchar_t SETTINGS_KEY[] = L"Software\\Vantor\\Tavik";
constexpr wchar_t HOME_KEY_TYPE[] = L"HomeKeyType";

// "key vk=<code> up=0" and "... up=1", as keybd_event journals a press and a release.
std::string Down(int virtualKey);
std::string Up(int virtualKey);

// As TavikLogon does at its exit: opens the session's hand-off event with the right to set it,
// sets it and closes it, from a process of its own in the session. FALSE when it cannot be opened.
BOOL SignalHandoff(winsim::Machine& machine, winsim::Session* session = nullptr);

}  // namespace tavik::test
