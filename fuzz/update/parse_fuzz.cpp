// Arbitrary bytes as a release manifest: parse must return a release or an
// error, never crash, whatever the input. A fixed key and hosts stand in for a
// build's settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/update_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kesh::UpdateSettings settings{
      "BPncDPIBInpdBFVWG9wHjsbKUAvOHW0cJJKRr3bOyaRYr1BOUyF09ek7A4YUhnKV63E7lEnEh3uBn6BzxZ2BdWw=",
      "www.vendor.test", "dl.mirror.test", "linux-x86_64", "-linux-x86_64.tar.gz"};
  auto result = kesh::UpdateClient::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), settings);
  (void)result;
  return 0;
}
