// SPDX-License-Identifier: MIT
// The open descriptors of the test process, for tests that check nothing is left open.
#pragma once

#include <map>
#include <string>

namespace tessra_test {

// Descriptor number -> what it refers to (the target of /proc/self/fd/N).
using Descriptors = std::map<int, std::string>;
Descriptors open_descriptors();

} // namespace tessra_test
