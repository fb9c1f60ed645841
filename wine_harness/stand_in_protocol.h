// SPDX-License-Identifier: MIT
// What the stand-in programs and the harness that runs them agree on: the environment
// variables that steer the stand-ins, the lines the tool prints, and the bytes of its
// random and burst modes. wine_harness.py reads the variables' names and the lines from
// here; it models the random and burst bytes in Python.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace stand_in {

// The interpreter appends every byte it reads from its standard input to this file.
inline constexpr char InputLogVariable[] = "WINSAT_E2E_INPUT_LOG";
// The interpreter's exit code on "exit" (0 when unset).
inline constexpr char InterpreterExitVariable[] = "WINSAT_E2E_INTERPRETER_EXIT";
// How the interpreter takes its input: lines (the default) or first-line.
inline constexpr char InterpreterModeVariable[] = "WINSAT_E2E_INTERPRETER_MODE";
// What the tool does: args (the default), stdin, random, burst, pause or silent.
inline constexpr char ToolModeVariable[] = "WINSAT_E2E_TOOL_MODE";
inline constexpr char ToolBytesVariable[] = "WINSAT_E2E_TOOL_BYTES";
inline constexpr char ToolSeedVariable[] = "WINSAT_E2E_TOOL_SEED";
inline constexpr char ToolPauseVariable[] = "WINSAT_E2E_TOOL_PAUSE_MS";
// In stdin mode, the tool appends every byte it reads from its standard input to this file.
inline constexpr char ToolInputLogVariable[] = "WINSAT_E2E_TOOL_INPUT_LOG";
// The tool's exit code (0 when unset).
inline constexpr char ToolExitVariable[] = "WINSAT_E2E_TOOL_EXIT";
// When set, the tool writes to this file, in decimal, how many of its bytes its writes took:
// fewer than it printed once its reader has gone.
inline constexpr char ToolLogVariable[] = "WINSAT_E2E_TOOL_LOG";

// In args mode the tool prints this, its directory, a colon, and each argument after a blank.
inline constexpr char ToolLineStart[] = "winsat stand-in in ";
// In pause mode it prints this once the pause is over.
inline constexpr char PauseLine[] = "one line after the pause\r\n";

// Random mode: xorshift32 from the seed. Each chunk is 1 + next % 3000 bytes (fewer at
// the end), each byte the top byte of the next number.
inline std::uint32_t NextRandom(std::uint32_t& State) {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    return State;
}
inline std::size_t RandomChunkBytes(std::uint32_t& State) { return 1 + NextRandom(State) % 3000; }
inline unsigned char RandomByte(std::uint32_t& State) { return static_cast<unsigned char>(NextRandom(State) >> 24); }

// Burst mode: the letters A to Z over and over, in one write.
inline char BurstByte(std::size_t Index) { return static_cast<char>('A' + Index % 26); }

// A variable's value, or empty text when it is unset or longer than the harness sets.
inline std::string Variable(const char* Name) {
    char Value[1024];
    const DWORD Length = GetEnvironmentVariableA(Name, Value, sizeof Value);
    return Length > 0 && Length < sizeof Value ? std::string(Value, Length) : std::string();
}

// Appends bytes to the file a log variable names, when it names one.
inline void AppendToLog(const char* Name, const char* Bytes, DWORD Count) {
    const std::string Path = Variable(Name);
    if (Path.empty()) return;
    const HANDLE File = CreateFileA(Path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) return;
    DWORD Written = 0;
    WriteFile(File, Bytes, Count, &Written, nullptr);
    CloseHandle(File);
}

inline unsigned long Number(const char* Name, unsigned long Default) {
    const std::string Text = Variable(Name);
    return Text.empty() ? Default : std::strtoul(Text.c_str(), nullptr, 10);
}

}  // namespace stand_in
