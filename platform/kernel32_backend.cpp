// SPDX-License-Identifier: MIT
// The boundary's operations in the finished image: each forwards to kernel32.
//
// The boundary header comes first, before <windows.h> turns the platform's constant
// names into macros; its values are captured here so they can be checked below.
#include "platform/windows_api.h"

namespace boundary {
constexpr win::DWORD StdInput = win::STD_INPUT_HANDLE;
constexpr win::DWORD StdOutput = win::STD_OUTPUT_HANDLE;
constexpr win::DWORD StdError = win::STD_ERROR_HANDLE;
constexpr win::DWORD DuplicateSameAccess = win::DUPLICATE_SAME_ACCESS;
constexpr win::DWORD WaitObject0 = win::WAIT_OBJECT_0;
constexpr win::UINT ThreadAnsiCodePage = win::CP_THREAD_ACP;
constexpr win::DWORD InsufficientBuffer = win::ERROR_INSUFFICIENT_BUFFER;
constexpr win::HRESULT OutOfMemory = win::E_OUTOFMEMORY;
constexpr win::HRESULT InvalidArgument = win::E_INVALIDARG;
constexpr win::HRESULT Fail = win::E_FAIL;
constexpr win::HRESULT ShortBufferStatus = win::HRESULT_FROM_WIN32(win::ERROR_INSUFFICIENT_BUFFER);
}  // namespace boundary

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstddef>
#include <type_traits>

static_assert(boundary::StdInput == STD_INPUT_HANDLE);
static_assert(boundary::StdOutput == STD_OUTPUT_HANDLE);
static_assert(boundary::StdError == STD_ERROR_HANDLE);
static_assert(boundary::DuplicateSameAccess == DUPLICATE_SAME_ACCESS);
static_assert(boundary::WaitObject0 == WAIT_OBJECT_0);
static_assert(boundary::ThreadAnsiCodePage == CP_THREAD_ACP);
static_assert(boundary::InsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);
static_assert(boundary::OutOfMemory == E_OUTOFMEMORY);
static_assert(boundary::InvalidArgument == E_INVALIDARG);
static_assert(boundary::Fail == E_FAIL);
static_assert(boundary::ShortBufferStatus == static_cast<HRESULT>(0x8007007A));

static_assert(std::is_same_v<win::DWORD, DWORD>);
static_assert(std::is_same_v<win::BOOL, BOOL>);
static_assert(std::is_same_v<win::HANDLE, HANDLE>);
static_assert(sizeof(char16_t) == sizeof(WCHAR));

// The boundary's records must be the platform's, field for field.
#define SAME_FIELD(Record, Field) \
    static_assert(offsetof(win::Record, Field) == offsetof(::Record, Field) && \
                  sizeof(win::Record::Field) == sizeof(::Record::Field))

static_assert(sizeof(win::OSVERSIONINFOW) == sizeof(::OSVERSIONINFOW) && sizeof(::OSVERSIONINFOW) == 276);
SAME_FIELD(OSVERSIONINFOW, dwOSVersionInfoSize);
SAME_FIELD(OSVERSIONINFOW, dwMajorVersion);
SAME_FIELD(OSVERSIONINFOW, dwMinorVersion);
SAME_FIELD(OSVERSIONINFOW, dwBuildNumber);
SAME_FIELD(OSVERSIONINFOW, dwPlatformId);
SAME_FIELD(OSVERSIONINFOW, szCSDVersion);

static_assert(sizeof(win::SECURITY_ATTRIBUTES) == sizeof(::SECURITY_ATTRIBUTES) &&
              sizeof(::SECURITY_ATTRIBUTES) == 12);
SAME_FIELD(SECURITY_ATTRIBUTES, nLength);
SAME_FIELD(SECURITY_ATTRIBUTES, lpSecurityDescriptor);
SAME_FIELD(SECURITY_ATTRIBUTES, bInheritHandle);

static_assert(sizeof(win::STARTUPINFOW) == sizeof(::STARTUPINFOW) && sizeof(::STARTUPINFOW) == 68);
SAME_FIELD(STARTUPINFOW, cb);
SAME_FIELD(STARTUPINFOW, lpReserved);
SAME_FIELD(STARTUPINFOW, lpDesktop);
SAME_FIELD(STARTUPINFOW, lpTitle);
SAME_FIELD(STARTUPINFOW, dwX);
SAME_FIELD(STARTUPINFOW, dwY);
SAME_FIELD(STARTUPINFOW, dwXSize);
SAME_FIELD(STARTUPINFOW, dwYSize);
SAME_FIELD(STARTUPINFOW, dwXCountChars);
SAME_FIELD(STARTUPINFOW, dwYCountChars);
SAME_FIELD(STARTUPINFOW, dwFillAttribute);
SAME_FIELD(STARTUPINFOW, dwFlags);
SAME_FIELD(STARTUPINFOW, wShowWindow);
SAME_FIELD(STARTUPINFOW, cbReserved2);
SAME_FIELD(STARTUPINFOW, lpReserved2);
SAME_FIELD(STARTUPINFOW, hStdInput);
SAME_FIELD(STARTUPINFOW, hStdOutput);
SAME_FIELD(STARTUPINFOW, hStdError);

static_assert(sizeof(win::PROCESS_INFORMATION) == sizeof(::PROCESS_INFORMATION) &&
              sizeof(::PROCESS_INFORMATION) == 16);
SAME_FIELD(PROCESS_INFORMATION, hProcess);
SAME_FIELD(PROCESS_INFORMATION, hThread);
SAME_FIELD(PROCESS_INFORMATION, dwProcessId);
SAME_FIELD(PROCESS_INFORMATION, dwThreadId);

#undef SAME_FIELD

namespace {

// The records are layout-identical (checked above), so their pointers convert.
template <typename Platform, typename Boundary>
Platform* As(Boundary* Record) {
    return reinterpret_cast<Platform*>(Record);
}

LPCWSTR Wide(const char16_t* Text) { return reinterpret_cast<LPCWSTR>(Text); }
LPWSTR Wide(char16_t* Text) { return reinterpret_cast<LPWSTR>(Text); }

}  // namespace

namespace win {

BOOL GetVersionExW(OSVERSIONINFOW* lpVersionInformation) {
    return ::GetVersionExW(As<::OSVERSIONINFOW>(lpVersionInformation));
}
HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }
BOOL IsWow64Process(HANDLE hProcess, BOOL* Wow64Process) { return ::IsWow64Process(hProcess, Wow64Process); }

BOOL AllocConsole() { return ::AllocConsole(); }
BOOL FreeConsole() { return ::FreeConsole(); }
HANDLE GetStdHandle(DWORD nStdHandle) { return ::GetStdHandle(nStdHandle); }
BOOL SetStdHandle(DWORD nStdHandle, HANDLE hHandle) { return ::SetStdHandle(nStdHandle, hHandle); }

BOOL CreatePipe(HANDLE* hReadPipe, HANDLE* hWritePipe, SECURITY_ATTRIBUTES* lpPipeAttributes, DWORD nSize) {
    return ::CreatePipe(hReadPipe, hWritePipe, As<::SECURITY_ATTRIBUTES>(lpPipeAttributes), nSize);
}
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions) {
    return ::DuplicateHandle(hSourceProcessHandle, hSourceHandle, hTargetProcessHandle, lpTargetHandle,
                             dwDesiredAccess, bInheritHandle, dwOptions);
}
BOOL CloseHandle(HANDLE hObject) { return ::CloseHandle(hObject); }
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               void* lpOverlapped) {
    return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                       static_cast<LPOVERLAPPED>(lpOverlapped));
}
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              void* lpOverlapped) {
    return ::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                      static_cast<LPOVERLAPPED>(lpOverlapped));
}
BOOL FlushFileBuffers(HANDLE hFile) { return ::FlushFileBuffers(hFile); }
BOOL PeekNamedPipe(HANDLE hNamedPipe, void* lpBuffer, DWORD nBufferSize, DWORD* lpBytesRead,
                   DWORD* lpTotalBytesAvail, DWORD* lpBytesLeftThisMessage) {
    return ::PeekNamedPipe(hNamedPipe, lpBuffer, nBufferSize, lpBytesRead, lpTotalBytesAvail,
                           lpBytesLeftThisMessage);
}

DWORD GetEnvironmentVariableW(const char16_t* lpName, char16_t* lpBuffer, DWORD nSize) {
    return ::GetEnvironmentVariableW(Wide(lpName), Wide(lpBuffer), nSize);
}
BOOL CreateProcessW(const char16_t* lpApplicationName, char16_t* lpCommandLine,
                    SECURITY_ATTRIBUTES* lpProcessAttributes, SECURITY_ATTRIBUTES* lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags, void* lpEnvironment,
                    const char16_t* lpCurrentDirectory, STARTUPINFOW* lpStartupInfo,
                    PROCESS_INFORMATION* lpProcessInformation) {
    return ::CreateProcessW(Wide(lpApplicationName), Wide(lpCommandLine),
                            As<::SECURITY_ATTRIBUTES>(lpProcessAttributes),
                            As<::SECURITY_ATTRIBUTES>(lpThreadAttributes), bInheritHandles, dwCreationFlags,
                            lpEnvironment, Wide(lpCurrentDirectory), As<::STARTUPINFOW>(lpStartupInfo),
                            As<::PROCESS_INFORMATION>(lpProcessInformation));
}
void Sleep(DWORD dwMilliseconds) { ::Sleep(dwMilliseconds); }
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return ::WaitForSingleObject(hHandle, dwMilliseconds);
}
BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) { return ::GetExitCodeProcess(hProcess, lpExitCode); }

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, const char16_t* lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar, BOOL* lpUsedDefaultChar) {
    return ::WideCharToMultiByte(CodePage, dwFlags, Wide(lpWideCharStr), cchWideChar, lpMultiByteStr, cbMultiByte,
                                 lpDefaultChar, lpUsedDefaultChar);
}
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        char16_t* lpWideCharStr, int cchWideChar) {
    return ::MultiByteToWideChar(CodePage, dwFlags, lpMultiByteStr, cbMultiByte, Wide(lpWideCharStr), cchWideChar);
}
DWORD GetLastError() { return ::GetLastError(); }

HANDLE GetProcessHeap() { return ::GetProcessHeap(); }
void* HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) { return ::HeapAlloc(hHeap, dwFlags, dwBytes); }
void* HeapReAlloc(HANDLE hHeap, DWORD dwFlags, void* lpMem, SIZE_T dwBytes) {
    return ::HeapReAlloc(hHeap, dwFlags, lpMem, dwBytes);
}
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, void* lpMem) { return ::HeapFree(hHeap, dwFlags, lpMem); }

// TerminateProcess ends the process where it stands: no library is told, nothing is
// flushed or released, and the status (an HRESULT, so never 0 or 1) is its exit code.
void EndAfterTextFailure(HRESULT Status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(Status));
    // Ending the own process does not return; should it ever, end it the ordinary way.
    ::ExitProcess(static_cast<UINT>(Status));
}

}  // namespace win
