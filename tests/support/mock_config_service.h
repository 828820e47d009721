/*
 * Lets a unit test script the configuration and the version plugin's status map reads and writes
 * through EXPECT_CALL instead of real files.
 */
#pragma once

#include <gmock/gmock.h>

#include "src/conf/service.h"

namespace ferncastle::testkit {

// The configuration service as a gMock mock.
class MockConfigService : public conf::Service {
 public:
  MOCK_METHOD(errors::Result<conf::Config>, Config, (), (override));
  MOCK_METHOD(conf::Config, Get, (), (override));
  MOCK_METHOD(errors::Result<conf::StatusMap>, GetVersionPluginStatusMap, (), (override));
  MOCK_METHOD(errors::Error, SetVersionPluginStatusMap, (const conf::StatusMap& status),
              (override));
};

}  // namespace ferncastle::testkit
