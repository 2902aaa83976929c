// winsim's accounting of the process heap and of COM's task memory, for its own sources.
#pragma once
#include <winsim/sim.h>

#include <string>
#include <vector>

namespace winsim {

// A block is noted for the calling process with the code that took it (the return address of the
// allocating call) and forgotten by whichever process frees it.
enum class BlockKind { Heap, TaskMemory };
void NoteBlock(void* memory, BlockKind kind, const void* site, size_t bytes);
void ForgetBlock(void* memory);
// The size a block was asked for with, and whether winsim knows the block at all.
bool BlockSize(void* memory, size_t& bytes);
// Windows does not define the bytes of memory it hands out without being asked to clear it
// (HeapAlloc without HEAP_ZERO_MEMORY, CoTaskMemAlloc, what HeapReAlloc and CoTaskMemRealloc
// add); winsim fills them with UNDEFINED_BYTE, as it fills a VARIANT's undefined value, so that
// a field a program forgets to set reads as nonsense and never as a convenient 0.
constexpr unsigned char UNDEFINED_BYTE = 0xA5;
// What the process still holds, one line per kind and allocating function:
// "heap block x<count> from <function>", "task memory x<count> from <function>".
std::vector<std::string> BlocksHeld(Process& process);
// The function that holds a code address (demangled), or "<module>+0x<offset>".
std::string FunctionAt(const void* address);

}  // namespace winsim
