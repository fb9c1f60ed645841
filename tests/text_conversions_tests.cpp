// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/text_conversions.h"
#include "tests/test_support.h"

namespace {

using substitute::Misreport;
using substitute::Op;

TEST(ToAnsi, ConvertsWithTheTerminatorIntoFourBytesPerUnit) {
    substitute::Windows Platform;
    const AnsiText Converted = ToAnsi(WideText(u"abc"));
    EXPECT_EQ(Content(Converted), "abc");
    EXPECT_EQ(Platform.Calls(), (std::vector<std::string>{
                                    "WideCharToMultiByte(3, 0, u\"abc\\x00\", 4, &, 16, null, null) -> 4",
                                }));
}

TEST(ToAnsi, UnitsTheCodePageLacksBecomeTheDefaultCharacter) {
    substitute::Windows Platform;
    // Windows-1252 has the euro sign, at 0x80, and the accented letter, but no Chinese one.
    EXPECT_EQ(Content(ToAnsi(WideText(u"C:\\T\u20ACst\u00E9\u4E2D"))), "C:\\T\x80st\xE9?");
}

// The conversion calls and heap requests of one conversion, in order, without the sizes
// the heap is asked for, which are the text type's to choose.
std::vector<std::string> AreasAndStorage(const std::vector<std::string>& Calls) {
    std::vector<std::string> Steps;
    for (const std::string& Call : Calls) {
        if (Call.rfind("HeapAlloc(", 0) == 0 || Call.rfind("HeapReAlloc(", 0) == 0) {
            Steps.push_back("heap storage");
        } else if (Call.rfind("WideCharToMultiByte(", 0) == 0) {
            // "WideCharToMultiByte(3, 0, u"…", 32, &, 128, null, null) -> 32": the area's size
            // follows its place.
            const std::size_t Size = Call.find(", &, ") + 5;
            Steps.push_back("conversion into " + Call.substr(Size, Call.find(',', Size) - Size));
        }
    }
    return Steps;
}

struct AreaCase {
    const char* Name;
    int Length;
    std::vector<std::string> Steps;
};

void PrintTo(const AreaCase& Row, std::ostream* Out) { *Out << Row.Name; }

class ToAnsiArea : public testing::TestWithParam<AreaCase> {};

// 31 units and the terminator take exactly the 128 bytes of the inline area: the
// conversion goes there, and only the result takes storage. One unit more, and the area
// itself comes from the heap, ahead of the conversion, and becomes the result.
TEST_P(ToAnsiArea, ConvertsIntoTheInlineAreaBeforeTakingHeapStorage) {
    const AreaCase& Row = GetParam();
    const std::u16string Source(static_cast<std::size_t>(Row.Length), u'w');
    substitute::Windows Platform;
    const WideText Text = TextOf(Source);
    const std::size_t Before = Platform.CallsIncludingHeap().size();
    const AnsiText Converted = ToAnsi(Text);
    EXPECT_EQ(Content(Converted), std::string(static_cast<std::size_t>(Row.Length), 'w'));
    const std::vector<std::string> All = Platform.CallsIncludingHeap();
    EXPECT_EQ(AreasAndStorage({All.begin() + static_cast<std::ptrdiff_t>(Before), All.end()}), Row.Steps);
}

INSTANTIATE_TEST_SUITE_P(Table, ToAnsiArea,
                         testing::Values(AreaCase{"fills_the_inline_area", 31, {"conversion into 128", "heap storage"}},
                                         AreaCase{"one_unit_more", 32, {"heap storage", "conversion into 132"}}),
                         RowName());

TEST(ToAnsi, ShortAreaAsksForTheSizeAndConvertsAgain) {
    substitute::Windows Platform;
    Platform.Fail(Op::WideCharToMultiByte, 1, win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Content(ToAnsi(WideText(u"dir"))), "dir");
    EXPECT_EQ(Platform.Calls(), (std::vector<std::string>{
                                    "WideCharToMultiByte(3, 0, u\"dir\\x00\", 4, &, 16, null, null) -> 0 [error 122]",
                                    "GetLastError() -> 122",
                                    "WideCharToMultiByte(3, 0, u\"dir\\x00\", 4, null, 0, null, null) -> 4",
                                    "WideCharToMultiByte(3, 0, u\"dir\\x00\", 4, &, 4, null, null) -> 4",
                                }));
}

// The first attempt offers four bytes a unit, terminator included, and the platform
// takes the area's size as an int: the longest text whose area fits converts, and one
// unit more is out of memory rather than a negative size. Each text takes a GiB, and its
// area two more, which only the host's heap holds.
constexpr int LargestInt = std::numeric_limits<int>::max();
constexpr std::int32_t LongestThatFits = LargestInt / 4 - 1;
static_assert(4 * (std::int64_t{LongestThatFits} + 1) <= LargestInt);
static_assert(4 * (std::int64_t{LongestThatFits} + 2) > LargestInt);

struct LargestAreaCase {
    const char* Name;
    std::int32_t Length;
    std::optional<win::HRESULT> Status;
    int Conversions;
};

void PrintTo(const LargestAreaCase& Row, std::ostream* Out) { *Out << Row.Name; }

class ToAnsiLargestArea : public testing::TestWithParam<LargestAreaCase> {};

TEST_P(ToAnsiLargestArea, AnAreaBeyondTheLargestIntIsOutOfMemory) {
    const LargestAreaCase& Row = GetParam();
    substitute::Windows Platform;
    Platform.HeapGrantsWhatTheHostHas();
    WideText Text;
    // Bytes of 0x77 make units of U+7777, which the substitute's code page has no byte for.
    std::memset(Text.Reserve(Row.Length), 0x77, sizeof(char16_t) * static_cast<std::size_t>(Row.Length));
    Text.SetLength(Row.Length);
    std::int32_t Converted = -1;
    const auto Ended = EndStatusOf([&] { Converted = ToAnsi(Text).Length(); });
    EXPECT_EQ(Ended, Row.Status);
    if (!Row.Status) {
        EXPECT_EQ(Converted, Row.Length);
    }
    EXPECT_EQ(Platform.CountOf(Op::WideCharToMultiByte), Row.Conversions);
}

INSTANTIATE_TEST_SUITE_P(Table, ToAnsiLargestArea,
                         testing::Values(LargestAreaCase{"longest_that_fits", LongestThatFits, std::nullopt, 1},
                                         LargestAreaCase{"one_unit_more", LongestThatFits + 1, win::E_OUTOFMEMORY, 0}),
                         RowName());

// ----- The platform failing or misreporting, call by call.

struct ToAnsiCase {
    const char* Name;
    int Length;  // units of 'w'
    std::vector<ScriptedCall> Calls;
    int CallsMade;                       // conversion calls, up to the last one scripted
    std::optional<win::HRESULT> Status;  // the abnormal end, or none
    std::string Converted;               // otherwise, the result
};

void PrintTo(const ToAnsiCase& Row, std::ostream* Out) { *Out << Row.Name; }

class ToAnsiScripted : public testing::TestWithParam<ToAnsiCase> {};

TEST_P(ToAnsiScripted, EndsWithTheLastErrorAndNeverReadsPastTheArea) {
    const ToAnsiCase& Row = GetParam();
    substitute::Windows Platform;
    Script(Platform, Op::WideCharToMultiByte, Row.Calls);
    const std::u16string Source(static_cast<std::size_t>(Row.Length), u'w');
    const WideText Input = TextOf(Source);
    std::string Converted;
    const auto Ended = EndStatusOf([&] { Converted = Content(ToAnsi(Input)); });
    EXPECT_EQ(Ended, Row.Status);
    if (!Row.Status) {
        EXPECT_EQ(Converted, Row.Converted);
    }
    EXPECT_EQ(Platform.CountOf(Op::WideCharToMultiByte), Row.CallsMade);
}

constexpr win::DWORD ERROR_INVALID_FUNCTION = 1;
constexpr win::DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr win::DWORD ERROR_INVALID_FLAGS = 1004;
constexpr win::DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr ScriptedCall ShortArea{.Nth = 1, .Error = win::ERROR_INSUFFICIENT_BUFFER};
const std::string Inline31(31, 'w');

// The statuses are spelled out, so that they check the conversion of the last error too.
INSTANTIATE_TEST_SUITE_P(
    Table, ToAnsiScripted,
    testing::Values(
        ToAnsiCase{"other error", 1, {{.Nth = 1, .Error = ERROR_NO_UNICODE_TRANSLATION}}, 1,
                   static_cast<win::HRESULT>(0x80070459), ""},
        ToAnsiCase{"the smallest error", 1, {{.Nth = 1, .Error = ERROR_INVALID_FUNCTION}}, 1,
                   static_cast<win::HRESULT>(0x80070001), ""},
        // A last error that is already a failure status is taken as it stands.
        ToAnsiCase{"a last error with the top bit set", 1, {{.Nth = 1, .Error = 0xFFFFFFFF}}, 1,
                   static_cast<win::HRESULT>(0xFFFFFFFF), ""},
        ToAnsiCase{"size query fails", 1, {ShortArea, {.Nth = 2, .Error = ERROR_INVALID_FLAGS}}, 2,
                   static_cast<win::HRESULT>(0x800703EC), ""},
        ToAnsiCase{"second attempt fails", 1, {ShortArea, {.Nth = 3, .Error = ERROR_NOT_ENOUGH_MEMORY}}, 3,
                   static_cast<win::HRESULT>(0x80070008), ""},
        ToAnsiCase{"failure with no last error", 1, {{.Nth = 1, .Error = substitute::ERROR_SUCCESS}}, 1, win::E_FAIL, ""},
        // A negative count is a failure like any other; nothing has set a last error yet.
        ToAnsiCase{"negative count", 1, {{.Nth = 1, .How = Misreport::Negative}}, 1, win::E_FAIL, ""},
        ToAnsiCase{"negative size", 1, {ShortArea, {.Nth = 2, .How = Misreport::Negative}}, 2,
                   static_cast<win::HRESULT>(0x8007007A), ""},
        // A count past the area is cut to the area. The inline area is copied as it stands;
        // an area that is to be the result's storage has no room left for the terminator.
        ToAnsiCase{"inline area reported past its end", 31, {{.Nth = 1, .How = Misreport::PastTheArea}}, 1,
                   std::nullopt, Inline31 + std::string(128 - 31, '#')},
        ToAnsiCase{"heap area reported past its end", 32, {{.Nth = 1, .How = Misreport::PastTheArea}}, 1,
                   win::E_INVALIDARG, ""},
        ToAnsiCase{"exact area reported past its end", 1, {ShortArea, {.Nth = 3, .How = Misreport::PastTheArea}}, 3,
                   win::E_INVALIDARG, ""}),
    RowName());

// ----- ToWide.

TEST(ToWide, ConvertsEveryByteNulsIncluded) {
    substitute::Windows Platform;
    const char Chunk[] = {'a', '\0', '\xE9', 'b'};
    const WideText Converted = ToWide(Chunk, 4);
    EXPECT_EQ(Content(Converted), (std::u16string{u'a', u'\0', u'\u00E9', u'b'}));
    EXPECT_EQ(Platform.Calls(), (std::vector<std::string>{
                                    "MultiByteToWideChar(3, 0, \"a\\x00\\xE9b\", 4, null, 0) -> 4",
                                    "MultiByteToWideChar(3, 0, \"a\\x00\\xE9b\", 4, &, 4) -> 4",
                                }));
}

struct ToWideCase {
    const char* Name;
    int Count;
    std::vector<ScriptedCall> Calls;
    int CallsMade;
    std::u16string Converted;
};

void PrintTo(const ToWideCase& Row, std::ostream* Out) { *Out << Row.Name; }

class ToWideScripted : public testing::TestWithParam<ToWideCase> {};

TEST_P(ToWideScripted, GivesWhatWasConvertedOrEmptyText) {
    const ToWideCase& Row = GetParam();
    substitute::Windows Platform;
    Script(Platform, Op::MultiByteToWideChar, Row.Calls);
    const WideText Converted = ToWide("abc", Row.Count);
    EXPECT_EQ(Content(Converted), Row.Converted);
    EXPECT_EQ(Converted.Data()[Converted.Length()], u'\0');
    EXPECT_EQ(Platform.CountOf(Op::MultiByteToWideChar), Row.CallsMade);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToWideScripted,
    testing::Values(ToWideCase{"zero count", 0, {}, 0, u""},
                    ToWideCase{"negative count", -5, {}, 0, u""},
                    ToWideCase{"length query fails", 3, {{.Nth = 1}}, 1, u""},
                    ToWideCase{"conversion fails", 3, {{.Nth = 2}}, 2, u""},
                    ToWideCase{"negative length", 3, {{.Nth = 1, .How = Misreport::Negative}}, 1, u""},
                    ToWideCase{"negative count converted", 3, {{.Nth = 2, .How = Misreport::Negative}}, 2, u""},
                    // Only the units the storage holds are taken.
                    ToWideCase{"conversion reported past its area", 3, {{.Nth = 2, .How = Misreport::PastTheArea}}, 2,
                               u"abc"}),
    RowName());

}  // namespace
