// Running the peer tools tests compare with: a shell command's output and
// status, whether a tool is installed, and the Python to run helpers with.
#pragma once

#include <string>

namespace testhost {

// Runs `command` through the shell (standard error dropped); true when it
// exits with 0. Its standard output goes to *out when given.
bool RunTool(const std::string& command, std::string* out = nullptr);
bool HaveTool(const std::string& name);
std::string PythonCommand();

}  // namespace testhost
