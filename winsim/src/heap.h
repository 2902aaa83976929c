// winsim's accounting of the process heap and of COM's task memory, for its own sources.
#pragma once
#include <winsim/sim.h>

#include <string>
#include <vector>

namespace winsim {

// A block is noted for the calling process with the code that took it (the return address of the
// allocating call) and forgotten by whichever process frees it.
enum class BlockKind { Heap, TaskMemory };
void NoteBlock(void* memory, BlockKind kind, const void* site);
void ForgetBlock(void* memory);
// What the process still holds, one line per kind and allocating function:
// "heap block x<count> from <function>", "task memory x<count> from <function>".
std::vector<std::string> BlocksHeld(Process& process);
// The function that holds a code address (demangled), or "<module>+0x<offset>".
std::string FunctionAt(const void* address);

}  // namespace winsim
