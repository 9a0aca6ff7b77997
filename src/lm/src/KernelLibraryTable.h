#pragma once
// The loaded kernel library's table, for the tensor wrappers in Kernels.cpp.
#include "kernels/KernelTable.h"

namespace lm::kernels {

// The table of the loaded library, loading it from the search order first
// when needed; throws KernelLibraryError when it cannot be found or loaded.
const CorvaneKernelTable& kernelTable();

}  // namespace lm::kernels
