// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTSUPPORT_EAS_ENVIRONMENT_H
#define TESTSUPPORT_EAS_ENVIRONMENT_H

// Including this in a GoogleTest program initialises the client library before the first test
// and cleans it up after the last.

#include <gtest/gtest.h>

#include "eas/initialize.hpp"

namespace testsupport {

class eas_environment : public ::testing::Environment {
public:
    void SetUp() override { eas::initialize(); }
    void TearDown() override { eas::cleanup(); }
};

inline const ::testing::Environment* const registered_eas_environment =
    ::testing::AddGlobalTestEnvironment(new eas_environment);

} // namespace testsupport

#endif
