#pragma once
// The plugins through which the page reaches outside itself: the opener,
// key-value store files, dialogs, files and HTTP. Each one checks its own
// arguments; the grant table has already checked the command and supplies
// the URL scope where the command has one.
#include <memory>

#include "platform/app.hpp"
#include "platform/files.hpp"
#include "platform/resources.hpp"

namespace corvane::platform {

std::unique_ptr<Plugin> opener_plugin();
// "plugin:store|…" and, for every numbered resource, "plugin:resources|close".
std::unique_ptr<Plugin> store_plugin(std::shared_ptr<ResourceTable> resources);
// Paths picked in the open and save dialogs join `picked` for this run.
std::unique_ptr<Plugin> dialog_plugin(std::shared_ptr<FsScope> picked);
std::unique_ptr<Plugin> fs_plugin(std::shared_ptr<FsScope> picked);
std::unique_ptr<Plugin> http_plugin(std::shared_ptr<ResourceTable> resources);

}  // namespace corvane::platform
