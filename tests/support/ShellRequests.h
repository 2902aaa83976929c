// The shell requests of a program as text: every field the program set, so that a table can name
// the exact call.
#pragma once
#include <winsim/sim_shell.h>

#include <string>
#include <vector>

namespace tavik::test {

// One line per ShellExecuteW or ShellExecuteExW call of the process `image` (its file name), in
// call order:
//     ShellExecuteW owner=null verb="open" file="C:\..." parameters="..." directory=null show=5
//     ShellExecuteExW size=<n> mask=0x440 owner=null verb=null file="..." parameters="" directory=null show=1
// A null pointer shows as null, a text in double quotes (so an empty text shows as "").
std::vector<std::string> ShellRequestTexts(winsim::Machine& machine, const std::wstring& image);

}  // namespace tavik::test
