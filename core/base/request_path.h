// A request path made into a relative file name, for the web servers that
// serve files from a directory (the gateway's pages, the relay's store).
// Callers decode "%xx" first, so that an encoded "." or "/" is a step like
// any other.
#pragma once

#include <string>
#include <string_view>

// Splits `path` at "/" and "\", drops every empty, "." and ".." step (with
// `dropDotSteps` every step made of dots only, which Windows reads as ".")
// and joins the rest with "/".  Result 1, or 0 when a step holds a NUL (the
// system would cut the name there), with `out` empty.
int CleanPathSteps(std::string_view path, std::string& out, bool dropDotSteps = false);
