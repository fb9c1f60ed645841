// SPDX-License-Identifier: MIT
// The one way a text operation reports that it cannot do what is asked.
#pragma once

#include "platform/windows_api.h"

struct TextFailure {
    win::HRESULT Status;
};

// Raising a text failure is never caught: the process ends at once with the status.
[[noreturn]] inline void Raise(TextFailure Failure) {
    win::EndAfterTextFailure(Failure.Status);
}
