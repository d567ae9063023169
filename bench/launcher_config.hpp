// The launcher configuration of the benchmarks that open a launcher on a prepared data folder.
#pragma once

#include <chrono>
#include <filesystem>

#include "quarvel/core/launcher.hpp"

namespace quarvel::bench {

// No service answers at this address, and the catalogue timer does not fire during a run.
inline core::Config launcher_config(const std::filesystem::path& data) {
  core::Config config;
  config.service_url = "http://127.0.0.1:9";
  config.data_folder = core::Paths{data};
  config.library_folder = data / "library";
  config.catalog_interval = std::chrono::hours(1);
  return config;
}

}  // namespace quarvel::bench
