// The program's version: the project's, and `git describe` of the tree it
// was built from when that was a git checkout (cmake/version.cmake).
#pragma once

namespace host {

extern const char kVersionText[];

}  // namespace host
