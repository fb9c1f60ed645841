// SPDX-License-Identifier: MIT
// A probe for the benchmark, built like the stand-ins.
//   sleep_probe.exe sleeps N   times N calls of Sleep(1) and prints the milliseconds taken
//   sleep_probe.exe            does nothing, to time a bare process start
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int Count, char** Arguments) {
    if (Count == 3 && std::strcmp(Arguments[1], "sleeps") == 0) {
        const long Sleeps = std::strtol(Arguments[2], nullptr, 10);
        LARGE_INTEGER Frequency, Start, End;
        QueryPerformanceFrequency(&Frequency);
        QueryPerformanceCounter(&Start);
        for (long Index = 0; Index < Sleeps; ++Index) Sleep(1);
        QueryPerformanceCounter(&End);
        std::printf("%.3f\n", 1000.0 * static_cast<double>(End.QuadPart - Start.QuadPart) /
                                  static_cast<double>(Frequency.QuadPart));
    }
    return 0;
}
