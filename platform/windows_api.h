// SPDX-License-Identifier: MIT
// The Windows operations the launcher uses, behind one boundary.
//
// The launcher includes this header and nothing of Windows. Two backends implement it:
// platform/kernel32_backend.cpp forwards each call to kernel32 in the finished image,
// and tests/substitute/ records each call on the Linux host. The build picks one.
// Besides the operations of windows_operations.inc, the boundary has one of its own,
// EndAfterTextFailure, which the backend builds from kernel32's process calls.
//
// Records carry the platform's own field names and, on i686 Windows, its exact layout;
// the kernel32 backend checks that with static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace win {

// DWORD is `unsigned long` on Windows, where that type is 32 bits wide; choosing the
// same type there lets the backend pass pointers through without casts.
using DWORD = std::conditional_t<sizeof(unsigned long) == 4, unsigned long, unsigned int>;
using BOOL = int;
using UINT = unsigned int;
using WORD = std::uint16_t;
using HRESULT = std::int32_t;
using HANDLE = void*;
using SIZE_T = std::size_t;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

inline constexpr DWORD DUPLICATE_SAME_ACCESS = 2;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr UINT CP_THREAD_ACP = 3;

inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;

inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

constexpr HRESULT HRESULT_FROM_WIN32(DWORD Code) {
    return static_cast<HRESULT>(Code) <= 0
               ? static_cast<HRESULT>(Code)
               : static_cast<HRESULT>((Code & 0x0000FFFFu) | 0x80070000u);
}

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char16_t szCSDVersion[128];
};

// The record holds no pointers, so its size is the same on every target.
static_assert(sizeof(OSVERSIONINFOW) == 276);

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

struct STARTUPINFOW {
    DWORD cb;
    char16_t* lpReserved;
    char16_t* lpDesktop;
    char16_t* lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    std::uint8_t* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// The operations, each with its contract, are listed in windows_operations.inc.
#define WINDOWS_OPERATION(Result, Name, Parameters, Arguments) Result Name Parameters;
#include "platform/windows_operations.inc"
#undef WINDOWS_OPERATION

// Ends the process at once after a text failure: no message, no clean-up, and an exit
// status that is never 0 or 1. It does not return.
[[noreturn]] void EndAfterTextFailure(HRESULT Status);

}  // namespace win
