// quarvel-e2e-game RECORD VERSION: the game the end-to-end tests publish. It writes who
// plays (from the session file that QUARVEL_SESSION names), its version, its process id and
// the file descriptors it was started with to RECORD, then runs until RECORD.quit appears or
// it is killed; it ends by itself too once RECORD's folder is gone or after ten minutes, so
// that a test killed on its time-out leaves no game behind.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

nlohmann::json open_descriptors() {
  nlohmann::json fds = nlohmann::json::array();
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == own) continue;
    std::error_code failed;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + name, failed);
    fds.push_back({{"fd", std::stoi(name)}, {"target", failed ? std::string() : target.string()}});
  }
  closedir(dir);
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path record = argv[1];
  nlohmann::json out{{"version", argv[2]}, {"pid", ::getpid()}, {"fds", open_descriptors()}};
  if (const char* path = std::getenv("QUARVEL_SESSION"); path && *path) {
    std::ifstream in(path);
    out["session"] = nlohmann::json::parse(in, nullptr, false);
    out["session_path"] = path;
  }
  {
    std::ofstream file(record.string() + ".tmp");
    file << out.dump(2) << "\n";
  }
  std::filesystem::rename(record.string() + ".tmp", record);
  const std::filesystem::path quit = record.string() + ".quit";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!std::filesystem::exists(quit)) {
    if (!std::filesystem::exists(record.parent_path()) || std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::filesystem::remove(quit);
  return 0;
}
