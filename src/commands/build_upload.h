// Packing a source folder into a tar archive and uploading it: the steps of
// the build command after the hub has issued an upload token.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/flags.h"
#include "commands/session.h"
#include "log/xlog.h"

struct archive;

namespace vornadm {

/// The object name inside an upload token "<a>:<b>:<c>", where <c> is padded
/// URL-safe base64 of a JSON object whose "scope" is "<bucket>:<key>".
/// Any other shape is the error "invalid token".
vorn::Result<std::string> getKey(std::string_view t);

/// Lexical clean-up of a path: no "." or ".." elements, no repeated or
/// trailing "/"; "" becomes ".".
std::string cleanPath(std::string_view path);

/// Appends one entry to the tar writer `w`: the file at `openPath` (opened
/// for reading, which follows a link; a link whose target is missing is an
/// error) stored under `tarPath` with its own metadata (links not
/// followed) and, for a regular file, its bytes. A link is stored as a link
/// without data; other special files as entries without data.
vorn::Error writeTarContent(struct archive* w, const std::string& openPath,
                            const std::string& tarPath);

/// Writes the tar archive of the tree under `workFolder` (absolute, clean)
/// to `fd`, which stays open: every entry that is not a directory, depth
/// first in ascending byte order of names, named relative to `workFolder`.
/// The error is the first failure of the walk, of an entry or of ending the
/// archive.
vorn::Error writeTarTree(int fd, const std::string& workFolder);

/// Packs `workFolder` into a new temporary file in TMPDIR of the run's environment (or /tmp), posts
/// it with `token` and `key` and the form field "x:desc" = `desc`, and
/// removes the file again on every way out. With globals.local the upload
/// goes to the host table's "up" entry. Prints the packing line. Errors are
/// VornCliErrors: -1 for local failures, -2 with the id of `xl` for a failed
/// upload.
vorn::Error createTarInTempAndUpload(const std::string& workFolder,
                                     const std::string& token,
                                     const std::string& key, xlog::Logger& xl,
                                     const std::string& desc,
                                     const CommandEnv& env);

}  // namespace vornadm
