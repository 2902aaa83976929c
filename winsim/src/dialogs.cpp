// Message boxes: a dialog window of the calling thread and the call's own modal loop.
#include "state.h"

#include <cstdio>

namespace winsim {

namespace {

constexpr WCHAR DIALOG_CLASS[] = L"#32770";

LRESULT CALLBACK MessageBoxProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE || (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))) {
        DestroyWindow(window);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

std::string Hex(UINT value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

}  // namespace

}  // namespace winsim

using namespace winsim;

extern "C" {

int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    const std::wstring title = caption != nullptr ? caption : L"Error";
    M().journal.Add("MessageBox", {{"caption", Narrow(title)},
                                   {"text", text != nullptr ? Narrow(text) : std::string()},
                                   {"type", Hex(type)}});
    WNDCLASSEXW dialogClass{};
    dialogClass.cbSize = sizeof(dialogClass);
    dialogClass.lpfnWndProc = MessageBoxProcedure;
    dialogClass.lpszClassName = DIALOG_CLASS;
    RegisterClassExW(&dialogClass);   // already there from an earlier box: fine
    HWND box = CreateWindowExW(0, DIALOG_CLASS, title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 0,
                               400, 150, owner, nullptr, nullptr, nullptr);
    if (box == nullptr) {
        return 0;
    }
    // The modal loop: a WM_QUIT that comes meanwhile ends the box and is put back for the caller.
    MSG message{};
    while (IsWindow(box)) {
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            DestroyWindow(box);
            PostQuitMessage(static_cast<int>(message.wParam));
            return IDOK;
        }
        if (got == -1) {
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return IDOK;
}

}  // extern "C"
