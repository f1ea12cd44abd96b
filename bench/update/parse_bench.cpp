// Time per parse of the largest manifests a check can receive: a valid one of
// about 64 KiB (signature verified, every field checked, long notes counted)
// and an unsigned 64 KiB document (rejected at the signature).
#include <benchmark/benchmark.h>

#include "test_signer.h"
#include "update/update_client.h"

namespace {

using namespace kesh;

struct Fixture {
  test::TestSigner signer = test::TestSigner::generate();
  UpdateSettings settings{signer.publicKeyBase64(), "www.vendor.test", "dl.mirror.test",
                          std::string(test::kMacPlatform), std::string(test::kMacArtifact)};
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ParseValidMaximal(benchmark::State& state) {
  auto& f = fixture();
  nlohmann::json p = test::payload("0.2.9", f.settings.vendorHost);
  // 4000 user-perceived characters of three-byte text, then padding members
  // (ignored) to bring the manifest close to the 65,536-byte bound.
  std::string notes;
  for (int i = 0; i < 4000; ++i) notes += "音";
  p["notes"] = notes;
  std::string manifest = f.signer.manifest(p.dump());
  p["padding"] = std::string((65536 - manifest.size()) * 3 / 4 - 64, 'x');
  manifest = test::padTo(f.signer.manifest(p.dump()), 65536);
  if (!UpdateClient::parse(manifest, f.settings)) state.SkipWithError("manifest not accepted");
  for (auto _ : state) benchmark::DoNotOptimize(UpdateClient::parse(manifest, f.settings));
  state.SetLabel(std::to_string(manifest.size()) + " bytes");
}
BENCHMARK(BM_ParseValidMaximal)->Unit(benchmark::kMicrosecond);

void BM_ParseUnsigned64KiB(benchmark::State& state) {
  auto& f = fixture();
  // Well-formed envelope with a 64 KiB payload and a signature that fails.
  std::string payload(48000, 'a');
  std::string manifest = test::padTo(test::envelope(payload, std::string(64, '\x01')), 65536);
  for (auto _ : state) benchmark::DoNotOptimize(UpdateClient::parse(manifest, f.settings));
  state.SetLabel(std::to_string(manifest.size()) + " bytes");
}
BENCHMARK(BM_ParseUnsigned64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
