// SPDX-License-Identifier: MIT
#include "launcher/text_conversions.h"

#include <limits>

namespace {

// A short text is converted into this area on the stack first, so that its result's
// storage is sized for what the conversion gave, not for the four bytes a unit that the
// conversion is offered. A longer text, such as the command line this program types, is
// converted straight into its result's storage.
constexpr std::int32_t InlineAreaBytes = 128;
// No UTF-16 unit takes more than four bytes in any ANSI code page.
constexpr std::int64_t BytesPerUnit = 4;
// The platform takes an area's size as an int.
constexpr std::int64_t LargestAreaBytes = std::numeric_limits<int>::max();

// HRESULT_FROM_WIN32 of a zero last error is S_OK, which would read as success; a
// failed conversion must never look like one.
[[noreturn]] void RaiseLastError() {
    const win::HRESULT Status = win::HRESULT_FROM_WIN32(win::GetLastError());
    Raise({Status < 0 ? Status : win::E_FAIL});
}

int Convert(const char16_t* Units, int UnitCount, char* Area, int AreaBytes) {
    return win::WideCharToMultiByte(win::CP_THREAD_ACP, 0, Units, UnitCount, Area, AreaBytes,
                                    nullptr, nullptr);
}

}  // namespace

AnsiText ToAnsi(const WideText& Text) {
    const char16_t* Units = Text.Data();
    // The terminator is converted too; a text's storage always has room for it.
    const int UnitCount = UnitsBeforeNul(Units, Text.Length()) + 1;

    const std::int64_t FirstAreaBytes = BytesPerUnit * UnitCount;
    char InlineArea[InlineAreaBytes];
    AnsiText Output;
    char* Area = InlineArea;
    if (FirstAreaBytes > InlineAreaBytes) {
        // The area's size goes to the platform as an int, so no larger area can be offered.
        if (FirstAreaBytes > LargestAreaBytes) Raise({win::E_OUTOFMEMORY});
        Area = Output.Reserve(static_cast<std::int32_t>(FirstAreaBytes - 1));
    }
    int Written = Convert(Units, UnitCount, Area, static_cast<int>(FirstAreaBytes));
    if (Written <= 0) {
        if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) RaiseLastError();
        const int Needed = Convert(Units, UnitCount, nullptr, 0);
        if (Needed <= 0) RaiseLastError();
        AnsiText Exact;
        Area = Exact.Reserve(Needed - 1);
        Written = Convert(Units, UnitCount, Area, Needed);
        if (Written <= 0) RaiseLastError();
        if (Written > Needed) Written = Needed;
        Exact.SetLength(UnitsBeforeNul(Area, Written));
        return Exact;
    }
    // Nothing past the area offered was written, whatever the count says.
    if (Written > FirstAreaBytes) Written = static_cast<int>(FirstAreaBytes);
    if (Area == InlineArea) {
        AnsiText Short;
        Short.Append(InlineArea, Written);
        return Short;
    }
    Output.SetLength(UnitsBeforeNul(Area, Written));
    return Output;
}

WideText ToWide(const char* Bytes, std::int32_t Count) {
    WideText Text;
    if (Count <= 0) return Text;
    const int Units = win::MultiByteToWideChar(win::CP_THREAD_ACP, 0, Bytes, Count, nullptr, 0);
    if (Units <= 0) return Text;
    char16_t* Storage = Text.Reserve(Units);
    int Converted = win::MultiByteToWideChar(win::CP_THREAD_ACP, 0, Bytes, Count, Storage, Units);
    // Only what the second call wrote is taken: storage it left unwritten holds nothing.
    if (Converted < 0) Converted = 0;
    if (Converted > Units) Converted = Units;
    Text.SetLength(Converted);
    return Text;
}
