// The library's only exported symbol: the table of its kernels.
#include "kernels/KernelTable.h"

#include "Kernels.h"

namespace {

// Gathers the kernels' addresses into one constant table, handed out through a single C function.
// Entries are matched to the struct's fields by position alone, so their order must follow its
// declaration: bf16TimesWeightTransposed and bf16TimesWeight have the same signature, and swapping
// them would still compile.
const CorvaneKernelTable kTable = {
    CORVANE_KERNEL_ABI_VERSION,
    sizeof(CorvaneKernelTable),
    "Corvane fused CPU kernels: RMSNorm, rotary embedding, few-row linear (float32 and bfloat16 weights), causal attention, SwiGLU, cross-entropy, Adam, a decoding step's attention, many-row bfloat16 products",
    corvane::kernels::rmsNormForward,
    corvane::kernels::rmsNormBackward,
    corvane::kernels::rotaryForward,
    corvane::kernels::rotaryBackward,
    corvane::kernels::linearForward,
    corvane::kernels::attentionForward,
    corvane::kernels::attentionBackward,
    corvane::kernels::swiGluForward,
    corvane::kernels::swiGluBackward,
    corvane::kernels::crossEntropyForward,
    corvane::kernels::crossEntropyBackward,
    corvane::kernels::linearForwardBf16,
    corvane::kernels::widenBf16,
    corvane::kernels::adamStep,
    corvane::kernels::attentionStep,
    corvane::kernels::bf16DotProducts,
    corvane::kernels::bf16TimesWeightTransposed,
    corvane::kernels::bf16TimesWeight,
};

}  // namespace

// C linkage keeps the name unmangled for lookup by string; default visibility exports it even
// under -fvisibility=hidden.
extern "C" __attribute__((visibility("default"))) const CorvaneKernelTable*
corvane_kernel_table(void) {
  // Static storage: every call returns the same pointer, valid while the library stays loaded and
  // not the caller's to free.
  return &kTable;
}
