// Starts a program with a chosen environment and this process's standard handles, waits
// for it and exits with its exit status. Wine reads ComSpec from the prefix's registry,
// so the end-to-end tests set it here instead.
//
//   starter.exe [NAME=VALUE | -NAME]... -- PROGRAM [ARGUMENT]...
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring Quoted(const wchar_t* Argument) { return L"\"" + std::wstring(Argument) + L"\""; }

HANDLE Inheritable(DWORD Selector) {
    HANDLE Copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(Selector), GetCurrentProcess(), &Copy, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    return Copy;
}

}  // namespace

int wmain(int Count, wchar_t** Arguments) {
    int Index = 1;
    for (; Index < Count && std::wstring(Arguments[Index]) != L"--"; ++Index) {
        const std::wstring Setting = Arguments[Index];
        if (Setting.size() > 1 && Setting[0] == L'-') {
            SetEnvironmentVariableW(Setting.c_str() + 1, nullptr);
        } else if (const auto Equals = Setting.find(L'='); Equals != std::wstring::npos) {
            SetEnvironmentVariableW(Setting.substr(0, Equals).c_str(), Setting.c_str() + Equals + 1);
        }
    }
    if (Index + 1 >= Count) {
        std::fwprintf(stderr, L"usage: starter [NAME=VALUE | -NAME]... -- PROGRAM [ARGUMENT]...\n");
        return 120;
    }
    std::wstring CommandLine = Quoted(Arguments[Index + 1]);
    for (int Rest = Index + 2; Rest < Count; ++Rest) CommandLine += L" " + std::wstring(Arguments[Rest]);

    STARTUPINFOW Startup{};
    Startup.cb = sizeof(Startup);
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = Inheritable(STD_INPUT_HANDLE);
    Startup.hStdOutput = Inheritable(STD_OUTPUT_HANDLE);
    Startup.hStdError = Inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION Process{};
    if (!CreateProcessW(Arguments[Index + 1], CommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &Startup, &Process)) {
        std::fwprintf(stderr, L"starter: cannot start %ls (error %lu)\n", Arguments[Index + 1], GetLastError());
        return 121;
    }
    WaitForSingleObject(Process.hProcess, INFINITE);
    DWORD Status = 122;
    GetExitCodeProcess(Process.hProcess, &Status);
    CloseHandle(Process.hThread);
    CloseHandle(Process.hProcess);
    return static_cast<int>(Status);
}
