#pragma once
// Single instance over the session bus: the first launch owns a bus name
// formed from the application identifier; a later launch hands it its
// command line and working directory and ends with status 0 before any
// window exists.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace corvane::platform {

using SecondLaunchFn = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchFn callback);

}  // namespace corvane::platform
