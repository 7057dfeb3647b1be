// Lets the test process open as many descriptors as its hard limit allows, for tests that hold
// many connections at once. Failures are ignored: the test then runs with the soft limit.
#pragma once

namespace korvel::testing {

void RaiseOpenFileLimit();

}  // namespace korvel::testing
