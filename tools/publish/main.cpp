// quarvel-publish: makes a folder into a signed build inside a data folder of the stand-in
// service, and prints the catalogue's build entry and the key that checks its signature.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quarvel/publisher/folder.hpp"

namespace {

constexpr std::string_view usage_text =
    "usage: quarvel-publish --seed-file FILE --game ID --version VERSION\n"
    "                       [--platform NAME] [--launch PATH] [--arg TEXT]...\n"
    "                       [--notes TEXT] [--published-at SECONDS] [--level N]\n"
    "                       SOURCE_FOLDER DATA_FOLDER\n"
    "The seed file holds the publishing key's 32-byte seed as 64 hexadecimal digits.\n";

// Exit status 2 marks a wrong command line; failures while reading the seed or publishing end with
// 1 instead.
int usage() {
  std::cerr << usage_text;
  return 2;
}

// strtoll leaves `end` at the first character it did not take, so the text counts only when it is
// not empty and was taken whole: "12" passes, "12x" and "" fail.
bool to_integer(const char* text, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::publisher::Options options;
  // Set before the options are read, so that --published-at can replace the current time.
  options.published_at = static_cast<std::int64_t>(std::time(nullptr));
  std::string seed_file;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Arguments without the two dashes are folders, kept in order: the source first, the data
    // folder second.
    if (!arg.starts_with("--")) {
      folders.push_back(arg);
      continue;
    }
    // Each option takes a value, so one standing last is an error. Stepping `i` over the value
    // also lets it begin with dashes itself: `--arg --windowed` passes "--windowed" on.
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    long long number = 0;
    if (arg == "--seed-file") {
      seed_file = value;
    } else if (arg == "--game") {
      options.game = value;
    } else if (arg == "--version") {
      options.version = value;
    } else if (arg == "--platform") {
      options.platform = value;
    } else if (arg == "--launch") {
      options.launch = value;
    } else if (arg == "--arg") {
      options.args.emplace_back(value);
    } else if (arg == "--notes") {
      options.notes = value;
    } else if (arg == "--published-at" && to_integer(value, number)) {
      options.published_at = number;
    } else if (arg == "--level" && to_integer(value, number)) {
      options.level = static_cast<int>(number);
    } else {
      // Reached by an unknown option, and also by a number that does not parse, because to_integer
      // is part of the two conditions above.
      return usage();
    }
  }
  if (folders.size() != 2 || seed_file.empty() || options.game.empty() || options.version.empty())
    return usage();
  options.source = folders[0];
  options.data_dir = folders[1];

  // The seed comes from a file so that it never shows in the process table.
  auto seed = quarvel::publisher::read_seed(seed_file);
  if (!seed) {
    std::cerr << "quarvel-publish: " << seed.error() << "\n";
    return 1;
  }
  options.seed = *seed;
  auto published = quarvel::publisher::publish_folder(options);
  if (!published) {
    std::cerr << "quarvel-publish: " << published.error() << "\n";
    return 1;
  }
  // The ordered variant prints the keys in the order given here; plain nlohmann::json would sort
  // them by name.
  const nlohmann::ordered_json build = {{"version", options.version},
                                        {"size", published->size},
                                        {"manifest_url", published->manifest_url}};
  std::cout << build.dump() << "\n"
            << "publish-key " << published->publish_key << "\n"
            << published->files << " files, " << published->contents << " distinct contents\n";
  return 0;
}
