// An argument of a desktop entry's Exec line, by the Desktop Entry rules: in
// double quotes, with '"', '`', '$' and '\' escaped by a backslash, and '%'
// doubled so that it is never read as a field code. The result is the value
// before the key file's own string escaping, which the key-file writer adds.
// Platform-free.
#pragma once

#include <string>
#include <string_view>

namespace kesh {

std::string quoteExecArgument(std::string_view argument);

}  // namespace kesh
