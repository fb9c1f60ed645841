// SPDX-License-Identifier: MIT
// Conversions between wide text and the calling thread's ANSI code page.
#pragma once

#include <cstdint>

#include "launcher/counted_text.h"

// Converts the text up to its first NUL. Characters the code page cannot represent
// come out as its default character. Raises a text failure when the conversion fails.
AnsiText ToAnsi(const WideText& Text);

// Converts Count bytes as they stand, NULs included. A count of zero or less, or bytes
// the platform will not convert, give empty text.
WideText ToWide(const char* Bytes, std::int32_t Count);
