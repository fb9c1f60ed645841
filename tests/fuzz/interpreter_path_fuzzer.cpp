// SPDX-License-Identifier: MIT
// Gives the runner `ComSpec` values of any length and content, NULs included, from a
// platform that leaves junk and no NUL in storage too small for the value. The interpreter
// path must be the storage's content up to its first NUL, read from nowhere else.
#include <cstdint>
#include <string>

#include "launcher/shell_runner.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    FuzzedDataProvider In(Data, Size);
    substitute::Windows Platform;
    const bool Set = In.ConsumeBool();
    const std::u16string Value = ConsumeUnits(In, 700);
    if (Set) {
        Platform.ComSpec = Value;
    } else {
        Platform.ComSpec.reset();
    }
    // The run ends at the start, once the path has been handed over.
    Platform.FailAlways(substitute::Op::CreateProcessW);

    std::u16string Expected;
    if (Set && Value.size() + 1 <= 260) {
        Expected = Value.substr(0, Value.find(u'\0'));
    } else if (Set) {
        // A value that does not fit leaves junk and no NUL in the 260 units offered.
        Expected = std::u16string(260, substitute::JunkUnit);
    }

    const WideText ToolPath(u"tool");
    const WideText ToolArguments(u"");
    WideText CapturedOutput;
    win::DWORD ShellExitCode = 0;
    Require(!RunThroughShell(ToolPath, ToolArguments, CapturedOutput, ShellExitCode), "no interpreter, no run");
    Require(Platform.StartedApplications.size() == 1, "one attempt to start the interpreter");
    Require(Platform.StartedApplications[0] == Expected, "the path is the storage's content up to its first NUL");
    Require(Platform.OpenHandles().empty(), "no handle left open");
    return 0;
}
