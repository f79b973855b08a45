// The catalogue of the factory run: every test kind, each declared once beside its sequence
// (seq_*.cpp), in the order `requester list` shows them. The profile's parser, the list, the
// runner's sequence lookup and the default "overlap" all come from it.
#pragma once

#include "model/test_kind.h"
#include "run/descriptor.h"

#include <string>
#include <vector>

namespace station {

// The kinds as the profile and the list see them.
const Catalogue &catalogue();
// The descriptor of the kind named `test`; null: no such kind.
const TestDescriptor *descriptorOf(const std::string &test);
// Every kind's descriptor, in the catalogue's order.
std::vector<const TestDescriptor *> descriptors();

} // namespace station
