/*
 * Maps each platform to its lowercase manifest name and back; matching is exact, so "Windows"
 * gives nullopt, not a default.
 */
#include "manifest/manifest.hpp"

namespace manifest {

std::string_view platform_name(Platform p) {
  switch (p) {
    case Platform::Windows: return "windows";
    case Platform::Macos: return "macos";
  }
  return "macos";
}

std::optional<Platform> platform_from_name(std::string_view name) {
  if (name == "windows") return Platform::Windows;
  if (name == "macos") return Platform::Macos;
  return std::nullopt;
}

}  // namespace manifest
