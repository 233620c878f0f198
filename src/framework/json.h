// The JSON value used everywhere: nlohmann's default object keeps its keys in byte order,
// which is the key order of every object the program builds.
#pragma once
#include <nlohmann/json.hpp>

namespace velna {
using Json = nlohmann::json;
}  // namespace velna
