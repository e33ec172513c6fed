// CallsInFlight: every listed call is stopped once, calls that are over are not, and a call
// listed after the stop is stopped at once.
#include "lambda_server/v1/front/calls_in_flight.h"

#include <gtest/gtest.h>

#include <map>

namespace varnok::lambda_server::v1 {
namespace {

TEST(CallsInFlightTest, StopAllStopsTheListedCallsOnceAndLaterOnesAtOnce) {
  CallsInFlight calls;
  std::map<int, int> stopped;
  auto stop_of = [&stopped](int call) { return [&stopped, call] { ++stopped[call]; }; };
  CallsInFlight::Id first = calls.add(stop_of(1));
  CallsInFlight::Id over = calls.add(stop_of(2));
  calls.add(stop_of(3));
  EXPECT_NE(first, over);
  calls.remove(over);
  EXPECT_TRUE(stopped.empty());

  calls.stop_all();
  EXPECT_EQ(stopped, (std::map<int, int>{{1, 1}, {3, 1}}));
  // A call that arrived while the server was shutting down.
  calls.add(stop_of(4));
  EXPECT_EQ(stopped, (std::map<int, int>{{1, 1}, {3, 1}, {4, 1}}));
  // Neither a second stop nor the calls' own ends run any stop again.
  calls.stop_all();
  calls.remove(first);
  EXPECT_EQ(stopped, (std::map<int, int>{{1, 1}, {3, 1}, {4, 1}}));
}

// A stop ends its call on the spot, and the call's end takes it off the list: no deadlock.
TEST(CallsInFlightTest, AStopMayRemoveItsOwnCall) {
  CallsInFlight calls;
  CallsInFlight::Id id = 0;
  bool stopped = false;
  id = calls.add([&] {
    stopped = true;
    calls.remove(id);
  });
  calls.stop_all();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace varnok::lambda_server::v1
