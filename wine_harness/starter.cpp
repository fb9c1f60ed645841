// SPDX-License-Identifier: MIT
// Starts a program the way a user's start would, with a chosen environment, waits for it
// and exits with its exit status. Wine reads ComSpec from the prefix's registry, so the
// harness sets it here instead.
//
//   starter.exe [NAME=VALUE | -NAME]... [OPTION]... -- PROGRAM [ARGUMENT]...
//
// By default the program gets this process's standard handles, as from a console. Options:
//   --detached           start it as a desktop shortcut does: DETACHED_PROCESS, no console
//                        and null standard handles
//   --screen=PATH        with --detached: attach to the console the program makes for itself
//                        and, once it has ended, write the console's text to PATH (UTF-8,
//                        one line per row, trailing blanks cut). Under Wine the console has
//                        a screen buffer to read only when a display is at hand.
//   --stdout=file:PATH   its standard output is that file, made anew
//   --stdout=nul         its standard output is the NUL device
//   --stdout=invalid     its standard output is INVALID_HANDLE_VALUE
//   --stdout=broken-pipe its standard output is a pipe whose reader has gone
//   --reserve-after-bytes=N
//                        with --stdout=file:PATH: once the file holds N bytes, so that the
//                        program is well into its relay, reserve all the address space it
//                        could still be given, largest pieces first, so that it can get no
//                        more memory
//   --report-status      write its whole exit status to standard error as "exit status
//                        0xXXXXXXXX" (the Linux side sees only the low byte)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Options {
    bool Detached = false;
    std::wstring ScreenPath;
    std::wstring Stdout;
    LONGLONG ReserveAfterBytes = 0;
    bool ReserveMemory = false;
    bool ReportStatus = false;
};

std::wstring Quoted(const wchar_t* Argument) { return L"\"" + std::wstring(Argument) + L"\""; }

bool StartsWith(const std::wstring& Text, const wchar_t* Start, std::wstring& Rest) {
    const std::wstring Prefix = Start;
    if (Text.compare(0, Prefix.size(), Prefix) != 0) return false;
    Rest = Text.substr(Prefix.size());
    return true;
}

HANDLE Inheritable(HANDLE Handle) {
    HANDLE Copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), Handle, GetCurrentProcess(), &Copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return Copy;
}

// The standard output the options ask for, inheritable; false when it cannot be made.
bool ChosenStdout(const std::wstring& Choice, HANDLE& Output) {
    std::wstring Path;
    // Every handle made here is for the program, so it is made inheritable.
    SECURITY_ATTRIBUTES Attributes{sizeof(Attributes), nullptr, TRUE};
    if (Choice.empty()) {
        Output = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
    } else if (StartsWith(Choice, L"file:", Path)) {
        Output = CreateFileW(Path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &Attributes, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    } else if (Choice == L"nul") {
        Output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &Attributes, OPEN_EXISTING,
                             0, nullptr);
    } else if (Choice == L"invalid") {
        Output = INVALID_HANDLE_VALUE;
        return true;
    } else if (Choice == L"broken-pipe") {
        HANDLE Reader = nullptr;
        if (!CreatePipe(&Reader, &Output, &Attributes, 0)) return false;
        CloseHandle(Reader);
    } else {
        return false;
    }
    return Output != nullptr && Output != INVALID_HANDLE_VALUE;
}

// Reserves all the address space the process could still be given, largest pieces first:
// the system picks each place, so that Wine's own pools are taken as well as the regions
// that show as free. Afterwards neither its heap nor the system can map more for it.
void ReserveEverything(HANDLE Process) {
    SYSTEM_INFO System{};
    GetSystemInfo(&System);
    SIZE_T Size = SIZE_T{1} << 30;
    while (Size >= System.dwAllocationGranularity) {
        if (VirtualAllocEx(Process, nullptr, Size, MEM_RESERVE, PAGE_NOACCESS) == nullptr) Size /= 2;
    }
}

// The text of the console this process is attached to, one line per row.
std::wstring ScreenText() {
    const HANDLE Screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (Screen == INVALID_HANDLE_VALUE) return L"";
    CONSOLE_SCREEN_BUFFER_INFO Info{};
    std::wstring Text;
    if (GetConsoleScreenBufferInfo(Screen, &Info)) {
        std::vector<wchar_t> Row(static_cast<std::size_t>(Info.dwSize.X));
        for (SHORT Y = 0; Y <= Info.dwCursorPosition.Y; ++Y) {
            DWORD Read = 0;
            ReadConsoleOutputCharacterW(Screen, Row.data(), static_cast<DWORD>(Row.size()), COORD{0, Y}, &Read);
            std::wstring Line(Row.data(), Read);
            Line.erase(Line.find_last_not_of(L' ') + 1);
            Text += Line + L"\n";
        }
    }
    CloseHandle(Screen);
    return Text;
}

void WriteUtf8(const std::wstring& Path, const std::wstring& Text) {
    const int Bytes = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string Encoded(static_cast<std::size_t>(Bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Encoded.data(), Bytes, nullptr,
                        nullptr);
    const HANDLE File =
        CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) return;
    DWORD Written = 0;
    WriteFile(File, Encoded.data(), static_cast<DWORD>(Encoded.size()), &Written, nullptr);
    CloseHandle(File);
}

int Usage() {
    std::fwprintf(stderr, L"usage: starter [NAME=VALUE | -NAME]... [OPTION]... -- PROGRAM [ARGUMENT]...\n");
    return 120;
}

}  // namespace

int wmain(int Count, wchar_t** Arguments) {
    Options Chosen;
    int Index = 1;
    for (; Index < Count && std::wstring(Arguments[Index]) != L"--"; ++Index) {
        const std::wstring Setting = Arguments[Index];
        std::wstring Value;
        if (Setting == L"--detached") {
            Chosen.Detached = true;
        } else if (StartsWith(Setting, L"--screen=", Value)) {
            Chosen.ScreenPath = Value;
        } else if (StartsWith(Setting, L"--stdout=", Value)) {
            Chosen.Stdout = Value;
        } else if (StartsWith(Setting, L"--reserve-after-bytes=", Value)) {
            Chosen.ReserveMemory = true;
            Chosen.ReserveAfterBytes = std::wcstoll(Value.c_str(), nullptr, 10);
        } else if (Setting == L"--report-status") {
            Chosen.ReportStatus = true;
        } else if (Setting.size() > 1 && Setting[0] == L'-' && Setting[1] != L'-') {
            SetEnvironmentVariableW(Setting.c_str() + 1, nullptr);
        } else if (const auto Equals = Setting.find(L'='); Equals != std::wstring::npos && Equals > 0) {
            SetEnvironmentVariableW(Setting.substr(0, Equals).c_str(), Setting.c_str() + Equals + 1);
        } else {
            return Usage();
        }
    }
    if (Index + 1 >= Count) return Usage();
    std::wstring CommandLine = Quoted(Arguments[Index + 1]);
    for (int Rest = Index + 2; Rest < Count; ++Rest) CommandLine += L" " + std::wstring(Arguments[Rest]);

    STARTUPINFOW Startup{};
    Startup.cb = sizeof(Startup);
    DWORD Flags = 0;
    BOOL Inherit = TRUE;
    std::vector<HANDLE> Given;
    if (Chosen.Detached) {
        // A shortcut's start: no console to share, nothing inherited, no standard handles.
        Flags = DETACHED_PROCESS;
        Inherit = FALSE;
    } else {
        HANDLE Output = nullptr;
        if (!ChosenStdout(Chosen.Stdout, Output)) {
            std::fwprintf(stderr, L"starter: cannot make the standard output %ls (error %lu)\n",
                          Chosen.Stdout.c_str(), GetLastError());
            return 123;
        }
        Startup.dwFlags = STARTF_USESTDHANDLES;
        Startup.hStdInput = Inheritable(GetStdHandle(STD_INPUT_HANDLE));
        Startup.hStdOutput = Output;
        Startup.hStdError = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
        Given = {Startup.hStdInput, Startup.hStdError};
        if (Output != INVALID_HANDLE_VALUE) Given.push_back(Output);
    }
    PROCESS_INFORMATION Process{};
    if (!CreateProcessW(Arguments[Index + 1], CommandLine.data(), nullptr, nullptr, Inherit, Flags, nullptr,
                        nullptr, &Startup, &Process)) {
        std::fwprintf(stderr, L"starter: cannot start %ls (error %lu)\n", Arguments[Index + 1], GetLastError());
        return 121;
    }
    // The program holds its own copies now; the file or pipe ends when it lets go of them.
    // A file it writes to stays open here while it is watched.
    HANDLE Watched = Chosen.ReserveMemory && !Given.empty() ? Given.back() : INVALID_HANDLE_VALUE;
    for (HANDLE Handle : Given) {
        if (Handle != Watched) CloseHandle(Handle);
    }

    if (!Chosen.ScreenPath.empty()) {
        // Attached to the program's console, this process keeps it alive after the program
        // has let go of it, so its text can be read once the program has ended.
        FreeConsole();
        while (!AttachConsole(Process.dwProcessId) && WaitForSingleObject(Process.hProcess, 5) == WAIT_TIMEOUT) {
        }
    }
    if (Chosen.ReserveMemory) {
        LARGE_INTEGER Size{};
        while (WaitForSingleObject(Process.hProcess, 10) == WAIT_TIMEOUT) {
            if (GetFileSizeEx(Watched, &Size) && Size.QuadPart >= Chosen.ReserveAfterBytes) {
                ReserveEverything(Process.hProcess);
                break;
            }
        }
    }
    WaitForSingleObject(Process.hProcess, INFINITE);
    DWORD Status = 122;
    GetExitCodeProcess(Process.hProcess, &Status);
    CloseHandle(Process.hThread);
    CloseHandle(Process.hProcess);
    if (Watched != INVALID_HANDLE_VALUE) CloseHandle(Watched);
    if (!Chosen.ScreenPath.empty()) WriteUtf8(Chosen.ScreenPath, ScreenText());
    if (Chosen.ReportStatus) std::fwprintf(stderr, L"exit status 0x%08lX\n", Status);
    return static_cast<int>(Status);
}
