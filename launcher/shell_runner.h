// SPDX-License-Identifier: MIT
// Runs one command through the command interpreter named by `ComSpec`.
#pragma once

#include "launcher/counted_text.h"
#include "platform/windows_api.h"

// The most the runner reads from the interpreter's output in one relay cycle: every chunk
// it echoes and captures is 1 to this many bytes.
inline constexpr win::DWORD RelayChunkBytes = 256;

// Starts the interpreter on two anonymous pipes, types `"ToolPath" ToolArguments` and
// "exit" into it, and relays everything it prints to the process's standard output until
// it has ended, appending each chunk, as wide text, to CapturedOutput.
//
// Returns true once the interpreter has run to its end, with its exit code (0 when it
// cannot be read) in ShellExitCode. Returns false, with both out-parameters untouched,
// when a pipe or the interpreter's process cannot be created.
bool RunThroughShell(const WideText& ToolPath, const WideText& ToolArguments,
                     WideText& CapturedOutput, win::DWORD& ShellExitCode);
