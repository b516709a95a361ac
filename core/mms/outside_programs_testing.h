// Test switches of outside_programs.h: a program's path pointed at a stand-in
// (a script the test writes, a freshly built program), and the policy
// directory at the tree's copy.  An empty path puts the table's own back.
#pragma once

#include <string>

#include "core/mms/outside_programs.h"

void SetOutsideProgramPathForTests(OutsideProgram program, const std::string& path);
void SetMagickPolicyDirectoryForTests(const std::string& directory);
