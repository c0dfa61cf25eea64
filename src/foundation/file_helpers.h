// Path and file helpers shared by the whole system: folder and base names,
// extensions, existence checks, folder creation, whole-file writes, the
// executable's name and folder, and the size text of a byte count.
// Pure functions or plain file-system calls; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace gnss {

// The program path as given by the first program argument.
const std::string& ExecutablePath();

// The lexical parent folder of a path: "\" read as "/", cleaned ("." parts
// removed, ".." resolved, repeated "/" collapsed, no trailing "/"); "." when
// the path has no "/".
std::string ExtractFilePath(std::string_view path);
// The executable's folder (from /proc/self/exe; else the first argument's,
// made absolute against the working directory at start).
Result<std::string> GetCurrentDirectory();
std::string GetExecuteFileDirectory();

// The last element of a path, "/" and "\" both separating: "." for an empty
// path, "/" for a path of separators only.
std::string PathBase(std::string_view path);
// The path without the extension that follows its last "/" ("\" does not end
// the search, so "a.b\c" loses ".b\c").
std::string DeleteFileNameExt(std::string_view path);
// PathBase without the extension: "C:\svc\server.exe" gives "server".
std::string ExtractFileNameWithOutPathAndExt(std::string_view path);

// (true, none) when the status of the path can be read, (false, none) when it
// does not exist, (false, the error) otherwise.
Result<bool> PathExists(std::string_view path);
// Creates the folder and its missing parents; true on success or when it exists.
bool ForceCreatePath(std::string_view folder);
// Creates the folder of a file path (ExtractFilePath) when it is missing.
Error ForceCreateFilePath(std::string_view file_path);
// Creates or truncates the file and writes all the bytes; the count written.
Result<int64_t> NewFileData(std::string_view path, std::string_view data);
// True when the status of the path (file or folder) can be read.
bool FileIsExists(std::string_view path);
// The whole content of a file; "open <path>: <reason>" or "read <path>:
// <reason>" on failure (a folder fails to read, it never throws).
Result<std::string> ReadFileData(std::string_view path);

// A size for people: "%.2f TB " down to "%.2f KB " for the first unit the size
// exceeds (note the trailing blank), else "%d B".
std::string HumanFilesizeU(uint64_t size);

}  // namespace gnss
