// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/text_conversions.h"
#include "tests/test_support.h"

namespace {

using substitute::Op;

TEST(ToAnsi, ConvertsWithTheTerminatorIntoFourBytesPerUnit) {
    substitute::Windows Platform;
    const AnsiText Converted = ToAnsi(WideText(u"abc"));
    EXPECT_EQ(Content(Converted), "abc");
    EXPECT_EQ(Platform.Calls(), (std::vector<std::string>{
                                    "WideCharToMultiByte(3, 0, u\"abc\\x00\", 4, &, 16, null, null) -> 4",
                                }));
}

TEST(ToAnsi, UnmappableUnitsBecomeTheDefaultCharacter) {
    substitute::Windows Platform;
    EXPECT_EQ(Content(ToAnsi(WideText(u"C:\\T\u20ACst\u00E9"))), "C:\\T?st\xE9");
}

TEST(ToAnsi, InlineAreaServesUpTo128Bytes) {
    // 31 units and the terminator take exactly 128 bytes; one more unit puts the
    // attempt's area on the heap, where it becomes the result's storage.
    for (const auto& [Length, FirstBlockBytes] : std::vector<std::pair<int, int>>{{31, 32}, {32, 132}}) {
        SCOPED_TRACE(Length);
        const std::u16string Source(static_cast<std::size_t>(Length), u'w');
        substitute::Windows Platform;
        WideText Text;
        Text.Append(Source.data(), Length);
        const std::size_t Before = Platform.CallsOf(Op::HeapAlloc).size();
        const AnsiText Converted = ToAnsi(Text);
        EXPECT_EQ(Content(Converted), std::string(static_cast<std::size_t>(Length), 'w'));
        const std::vector<std::string> All = Platform.CallsOf(Op::HeapAlloc);
        const std::vector<std::string> Allocations(All.begin() + static_cast<std::ptrdiff_t>(Before), All.end());
        EXPECT_EQ(Allocations, (std::vector<std::string>{"HeapAlloc(heap, 0, " + std::to_string(FirstBlockBytes) +
                                                         ") -> block"}));
        const std::string Area = std::to_string(4 * (Length + 1));
        EXPECT_NE(Platform.CallsOf(Op::WideCharToMultiByte).at(0).find(", &, " + Area + ", "), std::string::npos);
    }
}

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

TEST(ToAnsi, AnAreaBeyondTheLargestIntIsOutOfMemory) {
    // The first attempt offers four bytes a unit, terminator included, and the platform
    // takes the area's size as an int: the longest text whose area fits converts, and one
    // unit more is out of memory rather than a negative size. Each text takes a GiB.
    constexpr std::int32_t LongestThatFits = INT32_MAX / 4 - 1;
    static_assert(4 * (std::int64_t{LongestThatFits} + 1) <= INT32_MAX);
    static_assert(4 * (std::int64_t{LongestThatFits} + 2) > INT32_MAX);
    for (const std::int32_t Length : {LongestThatFits, LongestThatFits + 1}) {
        SCOPED_TRACE(Length);
        substitute::Windows Platform;
        WideText Text;
        // Bytes of 0x77 make units of U+7777, which the substitute's code page has no byte for.
        std::memset(Text.Reserve(Length), 0x77, sizeof(char16_t) * static_cast<std::size_t>(Length));
        Text.SetLength(Length);
        std::int32_t Converted = -1;
        const auto Ended = EndStatusOf([&] { Converted = ToAnsi(Text).Length(); });
        if (Length == LongestThatFits) {
            EXPECT_FALSE(Ended.has_value());
            EXPECT_EQ(Converted, Length);
        } else {
            ASSERT_TRUE(Ended.has_value());
            EXPECT_EQ(static_cast<std::uint32_t>(*Ended), static_cast<std::uint32_t>(win::E_OUTOFMEMORY));
            EXPECT_EQ(Platform.CountOf(Op::WideCharToMultiByte), 0);
        }
    }
}

struct ConversionFailure {
    const char* Name;
    std::vector<std::pair<int, win::DWORD>> FailingCalls;  // call number, last error
    win::HRESULT Status;
};

void PrintTo(const ConversionFailure& Row, std::ostream* Out) { *Out << Row.Name; }

class ToAnsiFailures : public testing::TestWithParam<ConversionFailure> {};

TEST_P(ToAnsiFailures, EndWithTheLastError) {
    substitute::Windows Platform;
    for (const auto& [Nth, Error] : GetParam().FailingCalls) Platform.Fail(Op::WideCharToMultiByte, Nth, Error);
    const auto Ended = EndStatusOf([] { const AnsiText Converted = ToAnsi(WideText(u"x")); });
    ASSERT_TRUE(Ended.has_value());
    EXPECT_EQ(static_cast<std::uint32_t>(*Ended), static_cast<std::uint32_t>(GetParam().Status));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToAnsiFailures,
    testing::Values(
        // ERROR_NO_UNICODE_TRANSLATION
        ConversionFailure{"other error", {{1, 1113}}, static_cast<win::HRESULT>(0x80070459)},
        ConversionFailure{"size query fails", {{1, 122}, {2, 87}}, static_cast<win::HRESULT>(0x80070057)},
        ConversionFailure{"second attempt fails", {{1, 122}, {3, 8}}, static_cast<win::HRESULT>(0x80070008)},
        ConversionFailure{"failure with no last error", {{1, 0}}, win::E_FAIL}),
    RowName());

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

TEST(ToWide, GivesEmptyTextWhenThereIsNothingToConvert) {
    struct Case {
        const char* Name;
        int Count;
        int FailingCall;  // 0: none
    };
    for (const Case& Row : {Case{"zero count", 0, 0}, Case{"negative count", -5, 0},
                            Case{"length query fails", 3, 1}, Case{"conversion fails", 3, 2}}) {
        SCOPED_TRACE(Row.Name);
        substitute::Windows Platform;
        if (Row.FailingCall != 0) Platform.Fail(Op::MultiByteToWideChar, Row.FailingCall);
        const WideText Converted = ToWide("abc", Row.Count);
        EXPECT_EQ(Converted.Length(), 0);
        EXPECT_EQ(Converted.Data()[0], u'\0');
        EXPECT_EQ(Platform.CountOf(Op::MultiByteToWideChar), Row.Count <= 0 ? 0 : Row.FailingCall == 1 ? 1 : 2);
    }
}

}  // namespace
