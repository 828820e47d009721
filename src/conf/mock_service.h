/*
 * A gmock implementation of conf::Service whose four methods return whatever each test sets with
 * EXPECT_CALL or ON_CALL, with no files read or written.
 */
#pragma once

#include <gmock/gmock.h>

#include "src/conf/config_impl.h"

namespace ferncastle::conf {

class MockService : public Service {
 public:
  MOCK_METHOD(errors::Result<conf::Config>, Config, (), (override));
  MOCK_METHOD(conf::Config, Get, (), (override));
  MOCK_METHOD(errors::Result<StatusMap>, GetVersionPluginStatusMap, (), (override));
  MOCK_METHOD(errors::Error, SetVersionPluginStatusMap, (const StatusMap& status), (override));
};

}  // namespace ferncastle::conf
