// SPDX-License-Identifier: MIT
#include "launcher/shell_runner.h"

#include "launcher/text_conversions.h"

namespace {

// The storage offered to the `ComSpec` read, terminator included, as MAX_PATH.
constexpr win::DWORD InterpreterPathUnits = 260;

// Typed after the command, so that the interpreter ends once the command has run.
constexpr char ExitLine[] = "exit\r\n";

enum ShellPipeSlot { InputWrite = 0, OutputRead = 1, InputRead = 2, OutputWrite = 3 };

// A handle that is closed once: by Close, or at the end of its scope. A closed owner holds
// null, so closing it again does nothing.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(win::HANDLE Handle) : Handle(Handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { Close(); }

    // Gives the owner a handle, closing the one it held, so that none is lost.
    void Own(win::HANDLE NewHandle) {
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

// The runner's four pipe handles. Whatever is still open when the table goes out of
// scope is closed in slot order, so an early return leaks nothing.
struct ShellPipes {
    // Each slot starts empty on its own rather than in a loop over the array, so that the
    // compiler sees it is still empty when the runner gives it its handle, and drops the
    // close that Own makes of a handle held before.
    OwnedHandle Slot[4] = {OwnedHandle(nullptr), OwnedHandle(nullptr), OwnedHandle(nullptr), OwnedHandle(nullptr)};

    // The array alone would close its slots last to first.
    ~ShellPipes() { CloseAll(); }

    void CloseAll() {
        for (OwnedHandle& Handle : Slot) Handle.Close();
    }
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
    if (win::DuplicateHandle(OwnProcess, Handle, OwnProcess, &Private, /* dwDesiredAccess: the same */ 0,
                             /* bInheritHandle */ win::FALSE, win::DUPLICATE_SAME_ACCESS) == 0) {
        return Handle;
    }
    win::CloseHandle(Handle);
    return Private;
}

// Makes a pipe whose two ends the interpreter can inherit.
bool MakeInheritablePipe(win::HANDLE& ReadEnd, win::HANDLE& WriteEnd) {
    win::SECURITY_ATTRIBUTES Inheritable{
        .nLength = sizeof(win::SECURITY_ATTRIBUTES),
        .lpSecurityDescriptor = nullptr,
        .bInheritHandle = win::TRUE,
    };
    ReadEnd = nullptr;
    WriteEnd = nullptr;
    return win::CreatePipe(&ReadEnd, &WriteEnd, &Inheritable, /* nSize: the default */ 0) != 0;
}

// Reads `ComSpec` into storage with room to spare, taking its content up to the
// first NUL. A value that does not fit leaves the path empty or cut short; starting
// the interpreter then fails.
WideText ReadInterpreterPath() {
    WideText Path;
    char16_t* Storage = Path.Reserve(InterpreterPathUnits + 1);
    // The read is told of only InterpreterPathUnits units, so it never writes the unit
    // past them; a NUL there keeps the search for the path's end inside written storage,
    // even when the platform fills the whole area without one.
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

// Tells how many bytes wait in the pipe, without taking them; false when the peek fails.
bool PeekPipe(win::HANDLE Pipe, win::DWORD& Waiting) {
    Waiting = 0;
    return win::PeekNamedPipe(Pipe, /* lpBuffer */ nullptr, /* nBufferSize */ 0, /* lpBytesRead */ nullptr, &Waiting,
                              /* lpBytesLeftThisMessage */ nullptr) != 0;
}

// A successful peek that shows no byte waiting: the pipe is empty for now.
bool PipeIsEmpty(win::HANDLE Pipe) {
    win::DWORD Waiting = 0;
    return PeekPipe(Pipe, Waiting) && Waiting == 0;
}

// Polls the output pipe once a millisecond, relaying at most one chunk a cycle, until the
// pipe is empty and the interpreter has ended.
void RelayOutput(win::HANDLE Pipe, win::HANDLE Interpreter, win::HANDLE Echo,
                 WideText& CapturedOutput) {
    char RelayBuffer[RelayChunkBytes];
    for (;;) {
        win::Sleep(/* dwMilliseconds */ 1);
        win::DWORD Waiting = 0;
        // A failed peek only ends the cycle. It cannot go on failing because the
        // interpreter has gone: the runner's own OutputWrite stays open until the loop has
        // stopped, so the pipe always has a writer and an empty one peeks as 0 bytes.
        if (!PeekPipe(Pipe, Waiting)) continue;
        if (Waiting > 0) {
            win::DWORD Count = 0;
            win::ReadFile(Pipe, RelayBuffer, sizeof(RelayBuffer), &Count, /* lpOverlapped */ nullptr);
            // A platform that reports more than the buffer holds must not make the echo
            // or the capture read past it.
            if (Count > sizeof(RelayBuffer)) Count = sizeof(RelayBuffer);
            // A zero-byte write can read as the end of the stream to whoever reads ours.
            if (Count == 0) continue;
            win::DWORD Echoed = 0;
            win::WriteFile(Echo, RelayBuffer, Count, &Echoed, /* lpOverlapped */ nullptr);
            CapturedOutput.Append(ToWide(RelayBuffer, static_cast<std::int32_t>(Count)));
            continue;
        }
        if (win::WaitForSingleObject(Interpreter, /* dwMilliseconds: just test */ 0) != win::WAIT_OBJECT_0) continue;
        // The interpreter may have written between the empty peek and the end test;
        // one more look keeps those last bytes from being lost.
        if (PipeIsEmpty(Pipe)) return;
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

    // The input pipe: the interpreter reads its end as standard input.
    win::HANDLE ReadEnd = nullptr;
    win::HANDLE WriteEnd = nullptr;
    if (!MakeInheritablePipe(ReadEnd, WriteEnd)) return false;
    Pipes.Slot[InputRead].Own(ReadEnd);
    StdHandles.Replace(win::STD_INPUT_HANDLE, ReadEnd);
    Pipes.Slot[InputWrite].Own(KeepPrivately(OwnProcess, WriteEnd));

    // The output pipe: the interpreter writes its end as standard output and error.
    if (!MakeInheritablePipe(ReadEnd, WriteEnd)) return false;
    Pipes.Slot[OutputWrite].Own(WriteEnd);
    StdHandles.Replace(win::STD_OUTPUT_HANDLE, WriteEnd);
    StdHandles.Replace(win::STD_ERROR_HANDLE, WriteEnd);
    Pipes.Slot[OutputRead].Own(KeepPrivately(OwnProcess, ReadEnd));

    win::STARTUPINFOW Startup{.cb = sizeof(win::STARTUPINFOW), .lpReserved = nullptr, .lpDesktop = nullptr,
                              .lpTitle = nullptr, .dwX = 0, .dwY = 0, .dwXSize = 0, .dwYSize = 0,
                              .dwXCountChars = 0, .dwYCountChars = 0, .dwFillAttribute = 0, .dwFlags = 0,
                              .wShowWindow = 0, .cbReserved2 = 0, .lpReserved2 = nullptr, .hStdInput = nullptr,
                              .hStdOutput = nullptr, .hStdError = nullptr};
    win::PROCESS_INFORMATION Process{};

    const WideText InterpreterPath = ReadInterpreterPath();
    // The interpreter gets its pipes as the process's own standard handles of this moment
    // rather than through STARTF_USESTDHANDLES: a console process started without that flag
    // takes its creator's standard handles, so it starts just as it would from a console
    // whose handles were those pipes. The startup record stays all zero but for its size,
    // and the swap lasts only until the start.
    if (win::CreateProcessW(InterpreterPath.Data(), /* lpCommandLine */ nullptr, /* lpProcessAttributes */ nullptr,
                            /* lpThreadAttributes */ nullptr, /* bInheritHandles */ win::TRUE,
                            /* dwCreationFlags */ 0, /* lpEnvironment: ours */ nullptr,
                            /* lpCurrentDirectory: ours */ nullptr, &Startup, &Process) == 0) {
        return false;
    }
    OwnedHandle Interpreter(Process.hProcess);
    // The runner never needs the interpreter's thread.
    OwnedHandle(Process.hThread).Close();
    StdHandles.Restore();

    const AnsiText CommandLine = ToAnsi(ComposeCommandLine(ToolPath, ToolArguments));
    win::DWORD Written = 0;
    const win::HANDLE Input = Pipes.Slot[InputWrite].Get();
    win::WriteFile(Input, CommandLine.Data(), static_cast<win::DWORD>(CommandLine.Length()), &Written,
                   /* lpOverlapped */ nullptr);
    // Without its terminator, as the command line goes.
    win::WriteFile(Input, ExitLine, sizeof(ExitLine) - 1, &Written, /* lpOverlapped */ nullptr);
    // Nothing more is typed, so the input ends here. An interpreter that reads "exit" ends
    // on it; one that loses buffered input, as Wine's cmd.exe loses what follows the first
    // line of a read, and a tool that reads the input it inherits, end once they reach its
    // end, which they could never do while this write end stayed open.
    Pipes.Slot[InputWrite].Close();
    // The flush goes to the output pipe's read end, not to a write end: flushing a pipe's
    // write end waits until its reader has taken every byte, and the relay must start
    // without waiting for the interpreter to read its input. A read end has no write
    // access, so Windows fails the call at once; its result is not needed.
    win::FlushFileBuffers(Pipes.Slot[OutputRead].Get());

    RelayOutput(Pipes.Slot[OutputRead].Get(), Interpreter.Get(), StdHandles.SavedOutput(), CapturedOutput);

    win::DWORD ExitCode = 0;
    ShellExitCode = win::GetExitCodeProcess(Interpreter.Get(), &ExitCode) != 0 ? ExitCode : 0;

    Interpreter.Close();
    Pipes.CloseAll();
    win::FreeConsole();
    return true;
}
