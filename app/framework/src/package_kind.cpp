/*
 * Maps the package kind fixed at build time to an enum value, and enum values back to the same
 * lowercase names. Text outside the five known names, such as none, gives no kind.
 */
#include "quarvel/framework/app.hpp"

namespace quarvel::framework {

// QUARVEL_PACKAGE_KIND is set by the build: appimage, deb, rpm, msi, nsis or none.
std::optional<PackageKind> package_kind() {
  constexpr std::string_view kind = QUARVEL_PACKAGE_KIND;
  if (kind == "appimage") return PackageKind::AppImage;
  if (kind == "deb") return PackageKind::Deb;
  if (kind == "rpm") return PackageKind::Rpm;
  if (kind == "msi") return PackageKind::Msi;
  if (kind == "nsis") return PackageKind::Nsis;
  return std::nullopt;
}

std::string_view package_kind_name(PackageKind kind) {
  // With no default case, compilers can warn when a new kind lacks a name.
  switch (kind) {
    case PackageKind::AppImage: return "appimage";
    case PackageKind::Deb: return "deb";
    case PackageKind::Rpm: return "rpm";
    case PackageKind::Msi: return "msi";
    case PackageKind::Nsis: return "nsis";
  }
  return "";
}

}  // namespace quarvel::framework
