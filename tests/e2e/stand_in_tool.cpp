// An assessment tool for the end-to-end tests, standing in for winsat. It is built once
// for each system directory it is placed in, and says which one it is (STAND_IN_DIRECTORY).
//
// WINSAT_E2E_TOOL_MODE chooses what it prints:
//   args    (the default) one line naming its directory and its arguments
//   random  WINSAT_E2E_TOOL_BYTES pseudo-random bytes from WINSAT_E2E_TOOL_SEED, NULs
//           included, in chunks alternating between standard output and standard error
//   burst   WINSAT_E2E_TOOL_BYTES bytes in one write to standard output
//   pause   one line after WINSAT_E2E_TOOL_PAUSE_MS milliseconds
//   silent  nothing
// It exits with WINSAT_E2E_TOOL_EXIT (0 when unset).
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef STAND_IN_DIRECTORY
#error "build with -DSTAND_IN_DIRECTORY=\"system32\" or \"syswow64\""
#endif

namespace {

std::string Variable(const char* Name) {
    char Value[256];
    const DWORD Length = GetEnvironmentVariableA(Name, Value, sizeof Value);
    return Length > 0 && Length < sizeof Value ? std::string(Value, Length) : std::string();
}

unsigned long Number(const char* Name, unsigned long Default) {
    const std::string Text = Variable(Name);
    return Text.empty() ? Default : std::strtoul(Text.c_str(), nullptr, 10);
}

void Write(DWORD Selector, const void* Bytes, std::size_t Count) {
    DWORD Written = 0;
    WriteFile(GetStdHandle(Selector), Bytes, static_cast<DWORD>(Count), &Written, nullptr);
}

// xorshift32: the tests compute the same sequence to know what must arrive.
std::uint32_t Next(std::uint32_t& State) {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    return State;
}

}  // namespace

int main(int Count, char** Arguments) {
    const std::string Mode = Variable("WINSAT_E2E_TOOL_MODE");
    if (Mode.empty() || Mode == "args") {
        std::string Line = "winsat stand-in in " STAND_IN_DIRECTORY ":";
        for (int Index = 1; Index < Count; ++Index) Line += std::string(" ") + Arguments[Index];
        Line += "\r\n";
        Write(STD_OUTPUT_HANDLE, Line.data(), Line.size());
    } else if (Mode == "random") {
        std::uint32_t State = static_cast<std::uint32_t>(Number("WINSAT_E2E_TOOL_SEED", 1));
        std::size_t Left = Number("WINSAT_E2E_TOOL_BYTES", 0);
        bool ToOutput = true;
        std::vector<unsigned char> Chunk;
        while (Left > 0) {
            std::size_t Size = 1 + Next(State) % 3000;
            if (Size > Left) Size = Left;
            Chunk.resize(Size);
            for (auto& Byte : Chunk) Byte = static_cast<unsigned char>(Next(State) >> 24);
            Write(ToOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, Chunk.data(), Size);
            ToOutput = !ToOutput;
            Left -= Size;
        }
    } else if (Mode == "burst") {
        std::vector<char> Burst(Number("WINSAT_E2E_TOOL_BYTES", 0));
        for (std::size_t Index = 0; Index < Burst.size(); ++Index) Burst[Index] = static_cast<char>('A' + Index % 26);
        Write(STD_OUTPUT_HANDLE, Burst.data(), Burst.size());
    } else if (Mode == "pause") {
        Sleep(Number("WINSAT_E2E_TOOL_PAUSE_MS", 1000));
        const char Line[] = "one line after the pause\r\n";
        Write(STD_OUTPUT_HANDLE, Line, sizeof Line - 1);
    }
    return static_cast<int>(Number("WINSAT_E2E_TOOL_EXIT", 0));
}
