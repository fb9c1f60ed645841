// SPDX-License-Identifier: MIT
#include "launcher/shell_runner.h"

#include "launcher/text_conversions.h"

namespace {

// The storage offered to the `ComSpec` read, terminator included, as MAX_PATH.
constexpr win::DWORD InterpreterPathUnits = 260;

enum ShellPipeSlot { InputWrite = 0, OutputRead = 1, InputRead = 2, OutputWrite = 3 };

// The runner's four pipe handles. Whatever is still open when the table goes out of
// scope is closed in slot order, so an early return leaks nothing.
struct ShellPipes {
    win::HANDLE Slot[4] = {};

    ShellPipes() = default;
    ShellPipes(const ShellPipes&) = delete;
    ShellPipes& operator=(const ShellPipes&) = delete;
    ~ShellPipes() { CloseAll(); }

    void CloseAll() {
        for (win::HANDLE& Handle : Slot) {
            if (Handle != nullptr) win::CloseHandle(Handle);
            Handle = nullptr;
        }
    }
};

// A handle closed once, by an explicit call or at the end of its scope.
class OwnedHandle {
public:
    OwnedHandle() = default;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { Close(); }

    void Adopt(win::HANDLE NewHandle) {
        Close();
        Handle = NewHandle;
    }
    win::HANDLE Get() const { return Handle; }
    void Close() {
        if (Handle != nullptr) win::CloseHandle(Handle);
        Handle = nullptr;
    }

private:
    win::HANDLE Handle = nullptr;
};

// The process's standard handles as they were before the pipes replaced them. The
// replaced ones are put back, in the order input, output, error, by Restore or at the
// end of the scope, so that a failed start leaves the process as it found it.
class StdHandleRedirection {
public:
    StdHandleRedirection() {
        Saved[0] = win::GetStdHandle(win::STD_INPUT_HANDLE);
        Saved[1] = win::GetStdHandle(win::STD_OUTPUT_HANDLE);
        Saved[2] = win::GetStdHandle(win::STD_ERROR_HANDLE);
    }
    StdHandleRedirection(const StdHandleRedirection&) = delete;
    StdHandleRedirection& operator=(const StdHandleRedirection&) = delete;
    ~StdHandleRedirection() { Restore(); }

    win::HANDLE SavedOutput() const { return Saved[1]; }

    void Replace(win::DWORD Selector, win::HANDLE Handle) {
        win::SetStdHandle(Selector, Handle);
        Replaced[IndexOf(Selector)] = true;
    }

    void Restore() {
        for (int Index = 0; Index < 3; ++Index) {
            if (Replaced[Index]) win::SetStdHandle(Selectors[Index], Saved[Index]);
            Replaced[Index] = false;
        }
    }

private:
    static constexpr win::DWORD Selectors[3] = {win::STD_INPUT_HANDLE, win::STD_OUTPUT_HANDLE,
                                                win::STD_ERROR_HANDLE};
    static int IndexOf(win::DWORD Selector) {
        return Selector == win::STD_INPUT_HANDLE ? 0 : Selector == win::STD_OUTPUT_HANDLE ? 1 : 2;
    }

    win::HANDLE Saved[3] = {};
    bool Replaced[3] = {};
};

// Makes a non-inheritable copy of Handle in the own process and closes the original,
// so that the interpreter cannot inherit the runner's end of a pipe. Should the copy
// fail, the original is kept: without it the relay could never see the pipe again.
win::HANDLE KeepPrivately(win::HANDLE OwnProcess, win::HANDLE Handle) {
    win::HANDLE Private = nullptr;
    if (win::DuplicateHandle(OwnProcess, Handle, OwnProcess, &Private, 0, win::FALSE,
                             win::DUPLICATE_SAME_ACCESS) == 0) {
        return Handle;
    }
    win::CloseHandle(Handle);
    return Private;
}

// Reads `ComSpec` into storage with room to spare, taking its content up to the
// first NUL. A value that does not fit leaves the path empty or cut short; starting
// the interpreter then fails.
WideText ReadInterpreterPath() {
    WideText Path;
    char16_t* Storage = Path.Reserve(InterpreterPathUnits + 1);
    // The read is told of 260 units; the unit past them is never written by it, and
    // a NUL there keeps the search below away from unwritten storage.
    Storage[InterpreterPathUnits] = 0;
    win::GetEnvironmentVariableW(u"ComSpec", Storage, InterpreterPathUnits);
    Path.TakeLengthFromContent();
    return Path;
}

WideText ComposeCommandLine(const WideText& ToolPath, const WideText& ToolArguments) {
    WideText Line = Join(WideText(u"\""), ToolPath);
    Line = Join(Line, WideText(u"\" "));
    Line = Join(Line, ToolArguments);
    return Join(Line, WideText(u"\r\n"));
}

bool PipeHasEnded(win::HANDLE Pipe) {
    win::DWORD Waiting = 0;
    return win::PeekNamedPipe(Pipe, nullptr, 0, nullptr, &Waiting, nullptr) != 0 && Waiting == 0;
}

// Polls the output pipe once a millisecond, relaying at most one chunk a cycle, until the
// pipe is empty and the interpreter has ended.
void RelayOutput(win::HANDLE Pipe, win::HANDLE Interpreter, win::HANDLE Echo,
                 WideText& CapturedOutput) {
    char RelayBuffer[RelayChunkBytes];
    for (;;) {
        win::Sleep(1);
        win::DWORD Waiting = 0;
        // A failed peek only ends the cycle. It cannot go on failing because the
        // interpreter has gone: the runner's own OutputWrite stays open until the loop has
        // stopped, so the pipe always has a writer and an empty one peeks as 0 bytes.
        if (win::PeekNamedPipe(Pipe, nullptr, 0, nullptr, &Waiting, nullptr) == 0) continue;
        if (Waiting > 0) {
            win::DWORD Count = 0;
            win::ReadFile(Pipe, RelayBuffer, RelayChunkBytes, &Count, nullptr);
            if (Count > RelayChunkBytes) Count = RelayChunkBytes;
            // A zero-byte write can read as the end of the stream to whoever reads ours.
            if (Count == 0) continue;
            win::DWORD Echoed = 0;
            win::WriteFile(Echo, RelayBuffer, Count, &Echoed, nullptr);
            CapturedOutput.Append(ToWide(RelayBuffer, static_cast<std::int32_t>(Count)));
            continue;
        }
        if (win::WaitForSingleObject(Interpreter, 0) != win::WAIT_OBJECT_0) continue;
        // The interpreter may have written between the empty peek and the end test;
        // one more look keeps those last bytes from being lost.
        if (PipeHasEnded(Pipe)) return;
    }
}

}  // namespace

bool RunThroughShell(const WideText& ToolPath, const WideText& ToolArguments,
                     WideText& CapturedOutput, win::DWORD& ShellExitCode) {
    win::AllocConsole();
    const win::HANDLE OwnProcess = win::GetCurrentProcess();
    // Declared before the redirection, so that on an early return the standard handles
    // are put back first and the pipes closed after.
    ShellPipes Pipes;
    StdHandleRedirection StdHandles;

    win::SECURITY_ATTRIBUTES PipeAttributes{};
    PipeAttributes.nLength = sizeof(PipeAttributes);
    PipeAttributes.lpSecurityDescriptor = nullptr;
    PipeAttributes.bInheritHandle = win::TRUE;

    win::HANDLE ReadEnd = nullptr;
    win::HANDLE WriteEnd = nullptr;
    if (win::CreatePipe(&ReadEnd, &WriteEnd, &PipeAttributes, 0) == 0) return false;
    Pipes.Slot[InputRead] = ReadEnd;
    StdHandles.Replace(win::STD_INPUT_HANDLE, ReadEnd);
    Pipes.Slot[InputWrite] = KeepPrivately(OwnProcess, WriteEnd);

    ReadEnd = nullptr;
    WriteEnd = nullptr;
    if (win::CreatePipe(&ReadEnd, &WriteEnd, &PipeAttributes, 0) == 0) return false;
    Pipes.Slot[OutputWrite] = WriteEnd;
    StdHandles.Replace(win::STD_OUTPUT_HANDLE, WriteEnd);
    StdHandles.Replace(win::STD_ERROR_HANDLE, WriteEnd);
    Pipes.Slot[OutputRead] = KeepPrivately(OwnProcess, ReadEnd);

    win::STARTUPINFOW Startup{};
    Startup.cb = sizeof(Startup);
    win::PROCESS_INFORMATION Process{};

    const WideText InterpreterPath = ReadInterpreterPath();
    // The interpreter gets its pipes as the process's own standard handles of this moment
    // rather than through STARTF_USESTDHANDLES: a console process started without that flag
    // takes its creator's standard handles, so it starts just as it would from a console
    // whose handles were those pipes. The startup record stays all zero but for its size,
    // and the swap lasts only until the start.
    if (win::CreateProcessW(InterpreterPath.Data(), nullptr, nullptr, nullptr, win::TRUE, 0, nullptr,
                            nullptr, &Startup, &Process) == 0) {
        return false;
    }
    OwnedHandle Interpreter;
    Interpreter.Adopt(Process.hProcess);
    win::CloseHandle(Process.hThread);
    StdHandles.Restore();

    const AnsiText CommandLine = ToAnsi(ComposeCommandLine(ToolPath, ToolArguments));
    win::DWORD Written = 0;
    win::WriteFile(Pipes.Slot[InputWrite], CommandLine.Data(),
                   static_cast<win::DWORD>(CommandLine.Length()), &Written, nullptr);
    win::WriteFile(Pipes.Slot[InputWrite], "exit\r\n", 6, &Written, nullptr);
    // The flush goes to the output pipe's read end, not to InputWrite: flushing a pipe's
    // write end waits until its reader has taken every byte, and the relay must start
    // without waiting for the interpreter to read its input. On a read end the call
    // returns at once and changes nothing.
    win::FlushFileBuffers(Pipes.Slot[OutputRead]);

    RelayOutput(Pipes.Slot[OutputRead], Interpreter.Get(), StdHandles.SavedOutput(), CapturedOutput);

    win::DWORD ExitCode = 0;
    ShellExitCode = win::GetExitCodeProcess(Interpreter.Get(), &ExitCode) != 0 ? ExitCode : 0;

    Interpreter.Close();
    Pipes.CloseAll();
    win::FreeConsole();
    return true;
}
