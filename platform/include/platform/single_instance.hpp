#pragma once
// Single instance over the session bus: the first launch owns a bus name
// formed from the application identifier; a later launch hands it its
// command line and working directory and ends with status 0 before any
// window exists. Beside the bus, the first launch locks its data folder, so
// that two instances never share one whatever the bus does (none, or a
// second session's): a launch that finds the folder locked says so and ends
// with status 1.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "platform/app.hpp"

namespace corvane::platform {

using SecondLaunchFn = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchFn callback);

// Takes the exclusive lock (flock) of the data folder: the open descriptor
// of its lock file (close-on-exec; the lock lasts while it is open), or -1
// when another process holds it. An error when the lock file cannot be
// opened or locked.
Expected<int, std::string> lock_data_folder(const std::filesystem::path& dir);

}  // namespace corvane::platform
