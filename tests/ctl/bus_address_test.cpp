// Which session bus addresses kesh-volume-ctl connects to: every transport but
// the one that starts a bus.
#include <gtest/gtest.h>

#include "ctl/bus_address.h"

namespace kesh::ctl {
namespace {

TEST(BusAddress, RefusesOnlyAnAddressThatStartsABus) {
  struct Case {
    const char* address;
    bool taken;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", true},
      {"unix:abstract=/tmp/dbus-x2Vw3,guid=0123456789abcdef0123456789abcdef", true},
      {"unix:tmpdir=/tmp", true},
      {"tcp:host=localhost,port=4444", true},
      {"unix:path=/tmp/a;unix:path=/tmp/b", true},
      // Only the transport's name counts, not a value that looks like it.
      {"unix:path=/tmp/autolaunch:", true},
      {"autolaunch:", false},
      {"autolaunch:scope=*user", false},
      {"unix:path=/tmp/gone;autolaunch:", false},
      {"unix:path=/tmp/gone; autolaunch:", false},
      {"", false},
      {"  ", false},
  };
  for (const Case& c : cases) {
    const auto address = connectableAddress(c.address);
    EXPECT_EQ(address.has_value(), c.taken) << '"' << c.address << '"';
    if (address) {
      EXPECT_EQ(*address, c.address);
    } else {
      EXPECT_FALSE(address.error().empty()) << c.address;
    }
  }
}

}  // namespace
}  // namespace kesh::ctl
