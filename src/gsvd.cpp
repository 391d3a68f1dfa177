// Placeholder: the generalized SVD entry is being written.
#include "nuro.h"

extern "C" void zdggsvd_(const int*, const int*, const int*, int*, int*, int*,
                         int*, int*, double*, int*, double*, int*, double*,
                         double*, double*, int*, double*, int*, double*, int*,
                         double*, int*, int*) {}
