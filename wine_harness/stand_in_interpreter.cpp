// SPDX-License-Identifier: MIT
// A command interpreter for the end-to-end tests, standing in for cmd.exe, whose output it
// does not mimic: it prints nothing of its own, so that a test can compare what the tool
// printed byte for byte, and it logs what it received.
//
// It reads its standard input one line at a time and appends every byte it receives to the
// file that the input log variable names (stand_in_protocol.h). The interpreter mode
// variable says what it does with a read that holds more than one line:
//   lines       (the default) it keeps what came after a line for the next one;
//   first-line  it keeps the first line and loses the rest, as Wine's cmd.exe does. Before
//               each read it waits until two line ends are waiting, or none can come, so
//               that the lines the program types always arrive in one read.
// Each line has its environment references expanded; "exit" ends it with the exit code of
// the interpreter exit variable (0 when unset); any other line names a program, quoted or
// not, then its arguments, which it runs with the handles it inherited and waits for. A
// program it cannot run is reported on its standard error. At the end of its input it ends
// with 255.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "wine_harness/stand_in_protocol.h"

namespace {

using stand_in::Variable;

void Report(const std::string& Text) {
    DWORD Written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), Text.data(), static_cast<DWORD>(Text.size()), &Written, nullptr);
}

std::string Expanded(const std::string& Line) {
    char Buffer[32768];
    const DWORD Length = ExpandEnvironmentStringsA(Line.c_str(), Buffer, sizeof Buffer);
    return Length > 0 && Length <= sizeof Buffer ? std::string(Buffer) : Line;
}

void Run(const std::string& Line) {
    std::string Program;
    std::string Arguments;
    if (!Line.empty() && Line[0] == '"') {
        const auto Close = Line.find('"', 1);
        Program = Line.substr(1, Close == std::string::npos ? std::string::npos : Close - 1);
        if (Close != std::string::npos) Arguments = Line.substr(Close + 1);
    } else {
        const auto Blank = Line.find(' ');
        Program = Line.substr(0, Blank);
        if (Blank != std::string::npos) Arguments = Line.substr(Blank);
    }
    if (!Arguments.empty() && Arguments[0] == ' ') Arguments.erase(0, 1);
    // As cmd.exe does through PATHEXT, a name without an extension means the .exe.
    const auto Slash = Program.find_last_of("\\/");
    if (Program.find('.', Slash == std::string::npos ? 0 : Slash) == std::string::npos) Program += ".exe";

    std::string CommandLine = "\"" + Program + "\"" + (Arguments.empty() ? "" : " " + Arguments);
    STARTUPINFOA Startup{};
    Startup.cb = sizeof(Startup);
    PROCESS_INFORMATION Process{};
    if (!CreateProcessA(Program.c_str(), CommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &Startup, &Process)) {
        Report("'" + Program + "' is not recognized as an internal or external command (error " +
               std::to_string(GetLastError()) + ").\r\n");
        return;
    }
    WaitForSingleObject(Process.hProcess, INFINITE);
    CloseHandle(Process.hThread);
    CloseHandle(Process.hProcess);
}

// Waits until the pipe holds two line ends, or is empty with no writer left (the peek
// fails): then the next read takes two lines at once, or finds the end of the input.
void AwaitTwoLines(HANDLE Input) {
    for (;;) {
        char Peeked[4096];
        DWORD Count = 0;
        if (!PeekNamedPipe(Input, Peeked, sizeof Peeked, &Count, nullptr, nullptr)) return;
        if (std::count(Peeked, Peeked + Count, '\n') >= 2) return;
        Sleep(1);
    }
}

}  // namespace

int main() {
    const HANDLE Input = GetStdHandle(STD_INPUT_HANDLE);
    const bool FirstLineOnly = Variable(stand_in::InterpreterModeVariable) == "first-line";
    std::string Pending;
    for (;;) {
        std::string::size_type End;
        while ((End = Pending.find('\n')) != std::string::npos) {
            std::string Line = Pending.substr(0, End);
            Pending.erase(0, End + 1);
            if (!Line.empty() && Line.back() == '\r') Line.pop_back();
            if (Line == "exit") return std::atoi(Variable(stand_in::InterpreterExitVariable).c_str());
            if (!Line.empty()) Run(Expanded(Line));
        }
        if (FirstLineOnly) AwaitTwoLines(Input);
        char Buffer[4096];
        DWORD Read = 0;
        if (!ReadFile(Input, Buffer, sizeof Buffer, &Read, nullptr) || Read == 0) break;
        stand_in::AppendToLog(stand_in::InputLogVariable, Buffer, Read);
        Pending.append(Buffer, Read);
        const std::string::size_type FirstLineEnd = Pending.find('\n');
        if (FirstLineOnly && FirstLineEnd != std::string::npos) Pending.erase(FirstLineEnd + 1);
    }
    // The input ended without "exit".
    return 255;
}
