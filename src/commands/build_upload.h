// Packing a source folder (upload/pack.h) and uploading it: the steps of the
// build command after the hub has issued an upload token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/flags.h"
#include "commands/session.h"
#include "log/xlog.h"

namespace vorn::commands {

/// The object name inside an upload token "<a>:<b>:<c>", where <c> is padded
/// URL-safe base64 of a JSON object whose "scope" is "<bucket>:<key>".
/// Any other shape is the error "invalid token".
vorn::Result<std::string> getKey(std::string_view t);

/// Lexical clean-up of a path: no "." or ".." elements, no repeated or
/// trailing "/"; "" becomes ".".
std::string CleanPath(std::string_view path);

/// Packs `workFolder` into a new temporary file in TMPDIR of the run's
/// environment (or /tmp), posts it with `token` and `key` and the form field
/// "x:desc" = `desc` to the upload endpoint of `session` (the "up" entry
/// of a hosts file or of the loopback table, else the upload client's
/// built-in one; with globals.local a table without it is an error), and
/// removes the file again on every way out. Prints the
/// packing line (on standard error in JSON mode); when WantsProgress, draws the
/// packing and upload progress on standard error. Returns the version the
/// upload made when the service's reply names it (hub::NamedVersion). Errors
/// are VornCliErrors: -1 for local failures, -2 with the id of `xl` for a
/// failed upload.
vorn::Result<std::optional<int64_t>> createTarInTempAndUpload(
    const std::string& workFolder, const std::string& token,
    const std::string& key, log::xlog::Logger& xl, const std::string& desc,
    const Session& session, const CommandEnv& env);

}  // namespace vorn::commands
