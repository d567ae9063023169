// Opening paths and addresses with the desktop's programs, and showing a file in its folder.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::framework {

struct OpenerOptions {
  // Starts the desktop's program for `target` (a URI), or the named program; tests replace
  // it. Default: GIO's default handler, or the program started detached.
  std::function<std::expected<void, std::string>(const std::string& target,
                                                 const std::optional<std::string>& with)>
      launch;
};

class Opener {
 public:
  explicit Opener(OpenerOptions options);
  // The path must exist.
  std::expected<void, std::string> open_path(const std::string& path,
                                             const std::optional<std::string>& with) const;
  std::expected<void, std::string> open_url(const std::string& url,
                                            const std::optional<std::string>& with) const;
  // Shows each path selected in its folder through the desktop's file manager.
  std::expected<void, std::string> reveal_item_in_dir(const std::vector<std::string>& paths) const;

 private:
  OpenerOptions options_;
};

}  // namespace quarvel::framework
