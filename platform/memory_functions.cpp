// SPDX-License-Identifier: MIT
// The three memory functions the compiler may call on its own, for an image with no C
// runtime. This file is built with builtins off, so the loops below stay loops and do
// not turn back into calls to themselves.
#include <cstddef>

extern "C" {

void* memset(void* Destination, int Value, std::size_t Count) {
    auto* Bytes = static_cast<unsigned char*>(Destination);
    while (Count-- != 0) *Bytes++ = static_cast<unsigned char>(Value);
    return Destination;
}

void* memcpy(void* Destination, const void* Source, std::size_t Count) {
    auto* To = static_cast<unsigned char*>(Destination);
    const auto* From = static_cast<const unsigned char*>(Source);
    while (Count-- != 0) *To++ = *From++;
    return Destination;
}

void* memmove(void* Destination, const void* Source, std::size_t Count) {
    auto* To = static_cast<unsigned char*>(Destination);
    const auto* From = static_cast<const unsigned char*>(Source);
    if (To < From) {
        while (Count-- != 0) *To++ = *From++;
    } else {
        To += Count;
        From += Count;
        while (Count-- != 0) *--To = *--From;
    }
    return Destination;
}

}  // extern "C"
