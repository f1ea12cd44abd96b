/*
 * Turns scene library failures into text for the user: fixed messages for the library's own cases,
 * the system's wording for errno values.
 */
#include "scenes/scene_types.h"

#include <system_error>

namespace kesh {

std::string_view description(SceneFileError error) {
  switch (error) {
    case SceneFileError::missing:
      return "找不到这个导入场景。";
    case SceneFileError::tooLarge:
      // The figure repeats kMaxSceneBytes, so a change to that limit must change this text too.
      return "场景 HTML 需小于或等于 8 MB。";
    case SceneFileError::encoding:
      return "请将场景保存为 UTF-8 编码的 HTML。";
    case SceneFileError::empty:
      return "场景 HTML 为空。";
  }
  return {};
}

SystemError systemError(int code, std::string path) {
  // generic_category's message is strerror's text, without strerror's shared buffer.
  return SystemError{code, std::generic_category().message(code), std::move(path)};
}

std::string description(const SceneError& error) {
  // Dereferencing selects the enum overload, so this is not recursion.
  if (const auto* own = std::get_if<SceneFileError>(&error)) return std::string(description(*own));
  const auto& system = std::get<SystemError>(error);
  if (system.path.empty()) return system.message;
  return system.path + ": " + system.message;
}

}  // namespace kesh
