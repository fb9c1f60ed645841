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
constexpr win::DWORD WaitTimeout = win::WAIT_TIMEOUT;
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
static_assert(boundary::WaitTimeout == WAIT_TIMEOUT);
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

BOOL GetVersionExW(OSVERSIONINFOW* Info) { return ::GetVersionExW(As<::OSVERSIONINFOW>(Info)); }
HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }
BOOL IsWow64Process(HANDLE Process, BOOL* Flag) { return ::IsWow64Process(Process, Flag); }

BOOL AllocConsole() { return ::AllocConsole(); }
BOOL FreeConsole() { return ::FreeConsole(); }
HANDLE GetStdHandle(DWORD Selector) { return ::GetStdHandle(Selector); }
BOOL SetStdHandle(DWORD Selector, HANDLE Handle) { return ::SetStdHandle(Selector, Handle); }

BOOL CreatePipe(HANDLE* Read, HANDLE* Write, SECURITY_ATTRIBUTES* Attributes, DWORD Size) {
    return ::CreatePipe(Read, Write, As<::SECURITY_ATTRIBUTES>(Attributes), Size);
}
BOOL DuplicateHandle(HANDLE SourceProcess, HANDLE Source, HANDLE TargetProcess, HANDLE* Target,
                     DWORD Access, BOOL Inherit, DWORD Options) {
    return ::DuplicateHandle(SourceProcess, Source, TargetProcess, Target, Access, Inherit, Options);
}
BOOL CloseHandle(HANDLE Handle) { return ::CloseHandle(Handle); }
BOOL WriteFile(HANDLE Handle, const void* Bytes, DWORD Count, DWORD* Written, void* Overlapped) {
    return ::WriteFile(Handle, Bytes, Count, Written, static_cast<LPOVERLAPPED>(Overlapped));
}
BOOL ReadFile(HANDLE Handle, void* Bytes, DWORD Count, DWORD* Read, void* Overlapped) {
    return ::ReadFile(Handle, Bytes, Count, Read, static_cast<LPOVERLAPPED>(Overlapped));
}
BOOL FlushFileBuffers(HANDLE Handle) { return ::FlushFileBuffers(Handle); }
BOOL PeekNamedPipe(HANDLE Handle, void* Buffer, DWORD Size, DWORD* Read, DWORD* Available,
                   DWORD* Left) {
    return ::PeekNamedPipe(Handle, Buffer, Size, Read, Available, Left);
}

DWORD GetEnvironmentVariableW(const char16_t* Name, char16_t* Buffer, DWORD Size) {
    return ::GetEnvironmentVariableW(Wide(Name), Wide(Buffer), Size);
}
BOOL CreateProcessW(const char16_t* Application, char16_t* CommandLine,
                    SECURITY_ATTRIBUTES* ProcessAttributes, SECURITY_ATTRIBUTES* ThreadAttributes,
                    BOOL InheritHandles, DWORD Flags, void* Environment, const char16_t* Directory,
                    STARTUPINFOW* Startup, PROCESS_INFORMATION* Process) {
    return ::CreateProcessW(Wide(Application), Wide(CommandLine),
                            As<::SECURITY_ATTRIBUTES>(ProcessAttributes),
                            As<::SECURITY_ATTRIBUTES>(ThreadAttributes), InheritHandles, Flags,
                            Environment, Wide(Directory), As<::STARTUPINFOW>(Startup),
                            As<::PROCESS_INFORMATION>(Process));
}
void Sleep(DWORD Milliseconds) { ::Sleep(Milliseconds); }
DWORD WaitForSingleObject(HANDLE Handle, DWORD Milliseconds) {
    return ::WaitForSingleObject(Handle, Milliseconds);
}
BOOL GetExitCodeProcess(HANDLE Handle, DWORD* ExitCode) { return ::GetExitCodeProcess(Handle, ExitCode); }

int WideCharToMultiByte(UINT CodePage, DWORD Flags, const char16_t* Units, int UnitCount, char* Bytes,
                        int ByteCount, const char* DefaultChar, BOOL* UsedDefault) {
    return ::WideCharToMultiByte(CodePage, Flags, Wide(Units), UnitCount, Bytes, ByteCount, DefaultChar,
                                 UsedDefault);
}
int MultiByteToWideChar(UINT CodePage, DWORD Flags, const char* Bytes, int ByteCount, char16_t* Units,
                        int UnitCount) {
    return ::MultiByteToWideChar(CodePage, Flags, Bytes, ByteCount, Wide(Units), UnitCount);
}
DWORD GetLastError() { return ::GetLastError(); }

HANDLE GetProcessHeap() { return ::GetProcessHeap(); }
void* HeapAlloc(HANDLE Heap, DWORD Flags, SIZE_T Bytes) { return ::HeapAlloc(Heap, Flags, Bytes); }
void* HeapReAlloc(HANDLE Heap, DWORD Flags, void* Block, SIZE_T Bytes) {
    return ::HeapReAlloc(Heap, Flags, Block, Bytes);
}
BOOL HeapFree(HANDLE Heap, DWORD Flags, void* Block) { return ::HeapFree(Heap, Flags, Block); }

// TerminateProcess ends the process where it stands: no library is told, nothing is
// flushed or released, and the status (an HRESULT, so never 0 or 1) is its exit code.
void EndAfterTextFailure(HRESULT Status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(Status));
    // Ending the own process does not return; should it ever, end it the ordinary way.
    ::ExitProcess(static_cast<UINT>(Status));
}

}  // namespace win
