// Compiled into every executable of the ThreadSanitizer build that runs winsim (the runtime looks
// these up in the executable): what libwinsim does through the C library (copies, allocations,
// string functions) is winsim's own bookkeeping, not an access of the simulated programs.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libwinsim.so\n";
}
