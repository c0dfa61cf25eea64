// The per-type file writer of the process logger: every record goes to a file
// chosen by its type, named from a pattern, rotated into name.1 .. name.100.
// LogWrite is called from the logger's one dispatching thread; the files are
// written by the writer's own worker pool, one group (and one state) per type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace gnss {

// The two parts of a file name pattern: the extension is the text from the
// last "." that follows the last "/", the name part is the rest.
struct FileNamePattern {
  std::string name;       // a record pattern, laid out per record
  std::string extension;  // including its ".", or empty
};
FileNamePattern SplitFileNamePattern(std::string_view pattern);

// The file that a record of `type` goes to, from the laid-out name part:
// name, then "-" and the type when there is one, then the extension.
std::string TypeFileName(std::string_view laid_out_name, std::string_view type, std::string_view extension);

// Moves an existing `name` aside before it is opened anew: name.99 .. name.1
// move up by one (name.100 is lost), name becomes name.1. A missing `name` is
// no error. Failed moves of the numbered files are counted and reported on
// standard error; only a failed move of `name` itself is returned.
Error CheckRotateFile(const std::string& name);

}  // namespace gnss
