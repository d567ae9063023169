// A small application for the window tests: a test page served from memory through the
// framework's asset scheme, whose script reports what it saw with the own command "report".
#pragma once

#include <map>
#include <optional>
#include <string>

#include "quarvel/framework/app.hpp"

namespace quarvel::framework::testing {

class MemoryAssets final : public AssetSource {
 public:
  explicit MemoryAssets(std::map<std::string, std::string> files);
  void setup() override {}
  std::optional<Bytes> get(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const override;
  std::vector<PolicyHash> policy_hashes(std::string_view page) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
  std::vector<std::string> hashes_;
};

// The page loads /test.js, which holds `script` after a small prelude: `q` is the framework
// interface, `report(value)` ends the test with that value, `sleep(ms)` waits.
ApplicationContext test_context(const std::string& script, WindowSettings window = {});

// A PNG of one pixel.
Bytes tiny_png();

struct Outcome {
  std::optional<Json> report;
  int exit_code = -1;
  bool timed_out = false;
};

// Builds and runs the application until the page reports (or `seconds` pass). `adjust` may
// add components and handlers; own commands of the harness: report, echo, later, fails,
// twice, dropped, emit (emits args.event with args.payload).
// `args`: the command line the application gets (default: just a program name).
Outcome run_page(ApplicationContext context, const std::function<void(Builder&)>& adjust = {},
                 int seconds = 40, std::vector<std::string> args = {});

}  // namespace quarvel::framework::testing
