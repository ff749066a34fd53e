#pragma once

// The fixed description of the application that the shell opens its window
// from. Built once before the window exists and only read afterwards.

#include <string>
#include <utility>
#include <vector>

#include "shell/assets.h"

namespace zandro::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
};

struct WindowDescription {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// A directive and its sources, in the order they are written.
using CspDirective = std::pair<std::string, std::vector<std::string>>;

struct Context {
  Identity identity;
  WindowDescription window;
  std::vector<CspDirective> content_security_policy;
  AssetTable assets;
};

// The Content-Security-Policy header of an HTML page: the context's policy
// with the asset table's script sources added to script-src.
std::string content_security_policy(const Context& context);

}  // namespace zandro::shell
