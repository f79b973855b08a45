// A test kind's declaration, compiled (not linked) once per QV_CASE by descriptor_build.cmake:
// the complete one builds, each that leaves out a part (or gives none) does not.
#include "run/descriptor.h"

namespace station {

static void seqSample(Ctx &c, const TestSpec &t) {}

#if QV_CASE == 0 // complete
const TestDescriptor kSample = {{"sample", "", "checks", parseNoParams, describeNoParams, 0},
                                seqSample};
#elif QV_CASE == 1 // without its sequence
const TestDescriptor kSample = {{"sample", "", "checks", parseNoParams, describeNoParams, 0}};
#elif QV_CASE == 2 // its sequence none
const TestDescriptor kSample = {{"sample", "", "checks", parseNoParams, describeNoParams, 0},
                                nullptr};
#elif QV_CASE == 3 // without its describer
const TestDescriptor kSample = {{"sample", "", "checks", parseNoParams}, seqSample};
#elif QV_CASE == 4 // its entry parser none
const TestDescriptor kSample = {{"sample", "", "checks", nullptr, describeNoParams, 0}, seqSample};
#endif

} // namespace station
