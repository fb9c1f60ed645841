// SPDX-License-Identifier: MIT
// An assessment tool for the end-to-end tests, standing in for winsat. It is built once
// for each system directory it is placed in, and says which one it is (STAND_IN_DIRECTORY).
//
// The tool mode variable chooses what it does (stand_in_protocol.h):
//   args    (the default) prints one line naming its directory and its arguments
//   stdin   reads its standard input, which it inherits from the interpreter, to its end,
//           appending what it reads to the tool input log, then prints the line of args mode
//   random  the tool-bytes count of pseudo-random bytes from the seed, NULs included, in
//           chunks alternating between standard output and standard error
//   burst   the tool-bytes count of letters in one write to standard output
//   pause   one line after the pause (1,000 ms unless set)
//   silent  nothing
// It exits with the tool exit variable's value (0 when unset), after writing to the tool
// log, when one is named, how many of its bytes were taken.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wine_harness/stand_in_protocol.h"

#ifndef STAND_IN_DIRECTORY
#error "build with -DSTAND_IN_DIRECTORY=\"system32\" or \"syswow64\""
#endif

namespace {

std::size_t Taken = 0;

void Write(DWORD Selector, const void* Bytes, std::size_t Count) {
    DWORD Written = 0;
    if (WriteFile(GetStdHandle(Selector), Bytes, static_cast<DWORD>(Count), &Written, nullptr)) Taken += Written;
}

void LogTaken() {
    const std::string Path = stand_in::Variable(stand_in::ToolLogVariable);
    if (Path.empty()) return;
    const HANDLE File = CreateFileA(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (File == INVALID_HANDLE_VALUE) return;
    const std::string Text = std::to_string(Taken);
    DWORD Written = 0;
    WriteFile(File, Text.data(), static_cast<DWORD>(Text.size()), &Written, nullptr);
    CloseHandle(File);
}

}  // namespace

int main(int Count, char** Arguments) {
    using namespace stand_in;
    const std::string Mode = Variable(ToolModeVariable);
    if (Mode == "stdin") {
        char Buffer[4096];
        DWORD Read = 0;
        // Until the read fails or finds nothing more: the end of the input.
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), Buffer, sizeof Buffer, &Read, nullptr) && Read > 0) {
            AppendToLog(ToolInputLogVariable, Buffer, Read);
        }
    }
    if (Mode.empty() || Mode == "args" || Mode == "stdin") {
        std::string Line = std::string(ToolLineStart) + STAND_IN_DIRECTORY ":";
        for (int Index = 1; Index < Count; ++Index) Line += std::string(" ") + Arguments[Index];
        Line += "\r\n";
        Write(STD_OUTPUT_HANDLE, Line.data(), Line.size());
    } else if (Mode == "random") {
        std::uint32_t State = static_cast<std::uint32_t>(Number(ToolSeedVariable, 1));
        std::size_t Left = Number(ToolBytesVariable, 0);
        bool ToOutput = true;
        std::vector<unsigned char> Chunk;
        while (Left > 0) {
            std::size_t Size = RandomChunkBytes(State);
            if (Size > Left) Size = Left;
            Chunk.resize(Size);
            for (auto& Byte : Chunk) Byte = RandomByte(State);
            Write(ToOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, Chunk.data(), Size);
            ToOutput = !ToOutput;
            Left -= Size;
        }
    } else if (Mode == "burst") {
        std::vector<char> Burst(Number(ToolBytesVariable, 0));
        for (std::size_t Index = 0; Index < Burst.size(); ++Index) Burst[Index] = BurstByte(Index);
        Write(STD_OUTPUT_HANDLE, Burst.data(), Burst.size());
    } else if (Mode == "pause") {
        Sleep(static_cast<DWORD>(Number(ToolPauseVariable, 1000)));
        Write(STD_OUTPUT_HANDLE, PauseLine, sizeof PauseLine - 1);
    }
    LogTaken();
    return static_cast<int>(Number(ToolExitVariable, 0));
}
