// SPDX-License-Identifier: MIT
// A counted text's units as a standard string, for comparing with expectations and models.
#pragma once

#include <cstddef>
#include <string>

#include "launcher/counted_text.h"

template <typename Unit>
std::basic_string<Unit> Content(const CountedText<Unit>& Text) {
    return {Text.Data(), static_cast<std::size_t>(Text.Length())};
}
