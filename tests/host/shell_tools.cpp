/*
 * Runs shell commands through a pipe and reduces their exit status to a bool; the tool check is
 * one such command.
 */
#include "host/shell_tools.h"

#include <unistd.h>

#include <cstdio>

namespace testhost {

bool RunTool(const std::string& command, std::string* out) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    // Output is read to its end first, so the child cannot stay blocked on a full pipe.
    int status = pclose(pipe);
    if (out) *out = text;
    return status == 0;
}

bool HaveTool(const std::string& name) { return RunTool("command -v " + name + " >/dev/null"); }

std::string PythonCommand() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace testhost
