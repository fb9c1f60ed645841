// SPDX-License-Identifier: MIT
// The image's start-up: the loader calls this in place of a C runtime's.
#include "launcher/entry_point.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// force_align_arg_pointer realigns the stack to the alignment the compiler assumes for
// this target, which for 32-bit Windows is 4 bytes, the loader's own: here it comes to one
// `and esp, -4` and changes nothing. It is kept for a build that raises the assumed
// alignment (such as -mstackrealign with SSE code), whose start-up would then realign to it.
extern "C" __attribute__((force_align_arg_pointer, noreturn)) void WinsatRerunStartup() {
    // The entry ignores its arguments and environment, so none are parsed: with no C
    // runtime that would take shell32, and the image imports kernel32 alone.
    char16_t* NoArguments[] = {nullptr};
    char16_t* NoEnvironment[] = {nullptr};
    const int Status = WinsatRerunMain(0, NoArguments, NoEnvironment);
    ::ExitProcess(static_cast<UINT>(Status));
}
