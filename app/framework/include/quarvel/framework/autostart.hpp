// Start at login: an autostart desktop entry in the user's configuration folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quarvel::framework {

class Autostart {
 public:
  // `name` names the entry file; `program` is what it starts, with `args`.
  Autostart(std::string name, std::filesystem::path program, std::vector<std::string> args);

  std::expected<bool, std::string> is_enabled() const;
  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;

  // $XDG_CONFIG_HOME/autostart/NAME.desktop (~/.config when unset); empty when neither
  // variable names a folder.
  std::filesystem::path entry_path() const;

 private:
  std::expected<std::filesystem::path, std::string> checked_entry_path() const;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace quarvel::framework
