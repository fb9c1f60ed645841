// The image's start-up: the loader calls this in place of a C runtime's.
#include "launcher/entry_point.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The loader may leave the stack aligned to 4 bytes only; realigning it here lets the
// compiler assume the usual 16 everywhere below.
extern "C" __attribute__((force_align_arg_pointer, noreturn)) void WinsatRerunStartup() {
    // The entry ignores its arguments and environment, so none are parsed: with no C
    // runtime that would take shell32, and the image imports kernel32 alone.
    char16_t* NoArguments[] = {nullptr};
    char16_t* NoEnvironment[] = {nullptr};
    const int Status = WinsatRerunMain(0, NoArguments, NoEnvironment);
    ::ExitProcess(static_cast<UINT>(Status));
}
