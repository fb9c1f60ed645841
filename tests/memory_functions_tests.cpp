// SPDX-License-Identifier: MIT
// The image's own memset, memcpy and memmove, built here under other names, against the
// C library's: every size up to a few hundred bytes, every alignment of either end, and
// moves that overlap in both directions. Bytes around the destination must stay as they were.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

extern "C" {
void* ImageMemset(void* Destination, int Value, std::size_t Count);
void* ImageMemcpy(void* Destination, const void* Source, std::size_t Count);
void* ImageMemmove(void* Destination, const void* Source, std::size_t Count);
}

namespace {

constexpr std::size_t LargestCount = 300;
constexpr std::size_t Alignments = 8;
// Room for the largest count at every offset, with guard bytes on both sides.
constexpr std::size_t BufferBytes = LargestCount + 4 * Alignments;

// Bytes that differ from their neighbours and from any fill value used below.
std::vector<unsigned char> Pattern(unsigned Seed) {
    std::vector<unsigned char> Bytes(BufferBytes);
    for (std::size_t Index = 0; Index < Bytes.size(); ++Index) {
        Bytes[Index] = static_cast<unsigned char>((Index * 7 + Seed * 13 + 1) % 251);
    }
    return Bytes;
}

TEST(MemoryFunctions, MemsetSetsExactlyTheCountedBytes) {
    for (std::size_t Count = 0; Count <= LargestCount; ++Count) {
        for (std::size_t Offset = 0; Offset < Alignments; ++Offset) {
            std::vector<unsigned char> Ours = Pattern(1);
            std::vector<unsigned char> Theirs = Ours;
            // An int beyond a byte's range: only its low byte is stored.
            ASSERT_EQ(ImageMemset(Ours.data() + Alignments + Offset, 0x1A5, Count), Ours.data() + Alignments + Offset);
            std::memset(Theirs.data() + Alignments + Offset, 0x1A5, Count);
            ASSERT_EQ(Ours, Theirs) << "count " << Count << ", offset " << Offset;
        }
    }
}

TEST(MemoryFunctions, MemcpyCopiesExactlyTheCountedBytes) {
    const std::vector<unsigned char> Source = Pattern(2);
    for (std::size_t Count = 0; Count <= LargestCount; ++Count) {
        for (std::size_t To = 0; To < Alignments; ++To) {
            for (std::size_t From = 0; From < Alignments; ++From) {
                std::vector<unsigned char> Ours = Pattern(3);
                std::vector<unsigned char> Theirs = Ours;
                ASSERT_EQ(ImageMemcpy(Ours.data() + Alignments + To, Source.data() + From, Count),
                          Ours.data() + Alignments + To);
                std::memcpy(Theirs.data() + Alignments + To, Source.data() + From, Count);
                ASSERT_EQ(Ours, Theirs) << "count " << Count << ", to " << To << ", from " << From;
            }
        }
    }
}

TEST(MemoryFunctions, MemmoveCopiesAsIfThroughATemporaryWhenTheRangesOverlap) {
    // Both ends within one buffer, up to twice the alignment apart in either direction:
    // the destination before the source, the same place, and after it.
    for (std::size_t Count = 0; Count <= LargestCount; ++Count) {
        for (std::size_t To = 0; To < 2 * Alignments; ++To) {
            for (std::size_t From = 0; From < 2 * Alignments; ++From) {
                std::vector<unsigned char> Ours = Pattern(4);
                std::vector<unsigned char> Theirs = Ours;
                ASSERT_EQ(ImageMemmove(Ours.data() + Alignments + To, Ours.data() + Alignments + From, Count),
                          Ours.data() + Alignments + To);
                std::memmove(Theirs.data() + Alignments + To, Theirs.data() + Alignments + From, Count);
                ASSERT_EQ(Ours, Theirs) << "count " << Count << ", to " << To << ", from " << From;
            }
        }
    }
}

}  // namespace
