// SPDX-License-Identifier: MIT
// A probe for the instruction check: each function holds SSE or MMX instructions, which the
// check must find. Built for i686 Windows with SSE2 allowed, never linked into anything.
extern "C" {

// What the compiler makes of double arithmetic when SSE2 is allowed.
double ScaledSum(const double* Values, int Count, double Scale) {
    double Sum = 0;
    for (int Index = 0; Index < Count; ++Index) Sum += Values[Index] * Scale;
    return Sum;
}

void AddPackedSingles() { asm volatile("addps %xmm1, %xmm0"); }
void AddPackedBytes() { asm volatile("paddb %mm1, %mm0"); }
void EmptyMmxState() { asm volatile("emms"); }
void LoadSseControl(unsigned* Word) { asm volatile("ldmxcsr %0" : : "m"(*Word)); }
void StoreFence() { asm volatile("sfence"); }

}  // extern "C"
