// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/counted_text.h"
#include "tests/substitute/recording_windows.h"
#include "tests/text_content.h"

// Stops the run with a message; libFuzzer keeps the input that led here.
[[noreturn]] inline void Fault(const char* What) {
    std::fprintf(stderr, "fault: %s\n", What);
    std::abort();
}

inline void Require(bool Holds, const char* What) {
    if (!Holds) Fault(What);
}

// UTF-16 units chosen by the fuzzer, NULs and units above U+00FF included.
inline std::u16string ConsumeUnits(FuzzedDataProvider& In, std::size_t Most) {
    const std::size_t Count = In.ConsumeIntegralInRange<std::size_t>(0, Most);
    std::u16string Units;
    for (std::size_t Index = 0; Index < Count && In.remaining_bytes() > 0; ++Index) {
        // Mostly small units, so that NULs and the one-byte range come up often.
        Units.push_back(In.ConsumeBool() ? static_cast<char16_t>(In.ConsumeIntegral<std::uint8_t>())
                                         : In.ConsumeIntegral<char16_t>());
    }
    return Units;
}

inline std::string ConsumeBytes(FuzzedDataProvider& In, std::size_t Most) {
    return In.ConsumeBytesAsString(In.ConsumeIntegralInRange<std::size_t>(0, Most));
}
