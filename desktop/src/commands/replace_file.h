#pragma once

// Files that hold state are never written in place: the new contents go to a
// temporary file beside the old one, reach stable storage, and are renamed
// over it, so a reader at any moment sees the old file or the new one whole.
// The errors' messages are the texts to show (see errors.h).

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zandro::files {

// Creates `directory` and its missing ancestors with mode 0777 before the
// umask; an existing directory is fine.
Result<void> create_directories(const std::string& directory);

// ".tmp" and six letters or digits, drawn at random.
std::string random_temporary_name();

// Writes `contents` to a new file (mode 0600 before the umask) in the
// directory of `path`, syncs it and renames it over `path`. A name that exists
// already is drawn again, up to 65,536 times. On any failure the temporary
// file is removed and `path` is left as it was.
Result<void> replace_file(const std::string& path, std::string_view contents,
                          const std::function<std::string()>& temporary_name = random_temporary_name);

}  // namespace zandro::files
