// One service binary (at trace level) against one lambda-serving fake Store per
// test suite.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lambda_store.h"
#include "varnok/testing/case_name.h"

namespace varnok::testing {

// Keeps one service per suite in a static pointer that derived suites reach through the accessors.
// A failed start resets the pointer to null, so the fatal check in SetUp skips each test body
// before it can dereference it. Tests in a suite share the store, so their script ids must differ.
class PipelineServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ServiceUnderTest();
    if (!service_->start({"-t"})) {
      delete service_;
      service_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_, nullptr) << "the service did not start"; }

  static ServiceUnderTest& service() { return *service_; }
  static LambdaStore& store() { return service_->store; }
  static varnok::testing::Process& process() { return *service_->service->process; }

 private:
  static inline ServiceUnderTest* service_ = nullptr;
};

}  // namespace varnok::testing
