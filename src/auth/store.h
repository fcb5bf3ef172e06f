// The local credential store: small property files in a per-user directory,
// HOME + "/." + the lower-cased application name. HOME is passed in by the
// caller (the run's environment, never read here), and "" stands for an
// unset HOME. The tool keeps there the
// OAuth token (".otoken") or the access and secret key (".digestauth").
//
// Files are private to the user: every property file is mode 0600 after
// each write, and so is the directory 0700 when it is the user's own and
// named directly, whatever they were before. The mode of a directory reached
// through a link, or owned by someone else, is never changed; a write into
// such a directory is refused when others can write to it. A
// write goes to a temporary file in the same directory that is then renamed
// over the property, so a failed write leaves the old content in place.
//
// Texts of operating-system errors follow the form "open <path>: no such
// file or directory": the operation, the path, and the C library's text for
// the errno with its first letter in lower case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth.h"
#include "base/error.h"
#include "http/http.h"

namespace vorn::auth::creds {

/// The store's error record: the underlying cause and a description of the
/// step that failed. Its Text() is the cause's text.
class ErrorInfo : public vorn::ErrorDetail {
 public:
  ErrorInfo(vorn::Error err, std::vector<std::string> cmd)
      : Err(std::move(err)), Cmd(std::move(cmd)) {}

  vorn::Error Err;  // the underlying cause
  vorn::Error Why;  // an explanation of the cause; the store never sets it
  std::vector<std::string>
      Cmd;  // the failed step; the store puts one text here

  std::string Text() const override { return Error(); }
  /// The cause's text.
  std::string Error() const { return Err.Text(); }
  vorn::Error Cause() const { return Err; }
  /// " ==> " + cause + " ~ " + the Cmd texts one after another, then, when
  /// Why is set, a line break and Detail(Why).
  std::string ErrorDetail() const;
};

/// An ErrorInfo with `cmd` as description. When `err` is itself an
/// ErrorInfo with a cause, only that innermost cause is kept (the inner
/// description is dropped).
vorn::Error Info(const vorn::Error& err, std::vector<std::string> cmd);

/// ErrorDetail() of an ErrorInfo; for any other error " ==> " + its text.
std::string Detail(const vorn::Error& err);

/// `home` + "/." + lower-case `app` ("/." + app when `home` is empty), created
/// with missing parents. The error is the operating system's (not an
/// ErrorInfo); the path comes back with it.
vorn::Result<std::string> GetAppDataDir(std::string_view home,
                                        std::string_view app);

/// Why no credential can be written below `home` for `app`, when the
/// folder GetAppDataDir names cannot be created or written to by this
/// process: one sentence naming the folder and the system's reason
/// ("cannot create the credential folder /h/.xvorn: read-only file
/// system"); empty when nothing stands in the way. Looks only, creates
/// nothing. Meant for a line beside a failed load or save, whose own text
/// names only the step that failed.
std::string FolderProblem(std::string_view home, std::string_view app);

/// Writes `value` as the whole content of property `name` ("." + name in
/// the directory). Errors: "GetAppDataDir failed" (among them "<dir>: other
/// users can write to this folder, so no credential is stored in it", with
/// nothing written), "Save config failed".
vorn::Error SaveProperty(std::string_view home, std::string_view app,
                         std::string_view name, std::string_view value);

/// The whole content of property `name`, a regular file of at most 1 MiB
/// (vorn::ReadSmallFile: a FIFO or a device fails at once, unread). The
/// directory is created even for a read. Errors: "LoadProperty failed",
/// "Read config data failed".
vorn::Result<std::string> LoadProperty(std::string_view home,
                                       std::string_view app,
                                       std::string_view name);

/// Deletes property `name`. A failure of the directory step is an ErrorInfo
/// ("RemoveProperty failed"); the removal's own error is returned plain.
vorn::Error RemoveProperty(std::string_view home, std::string_view app,
                           std::string_view name);

/// Stores `token` as compact JSON in "otoken". Encoding errors:
/// "SaveToken failed"; otherwise as SaveProperty.
vorn::Error SaveToken(std::string_view home, const oauth::Token& token,
                      std::string_view app);

/// Loads "otoken". A load failure gives an empty token and an ErrorInfo
/// ("LoadToken failed"); a decoding failure gives the decoder's plain error
/// with the members decoded before it.
vorn::Result<oauth::Token> LoadToken(std::string_view home,
                                     std::string_view app);

/// As RemoveProperty for "otoken".
vorn::Error RemoveToken(std::string_view home, std::string_view app);

/// Stores {"access_key":ak,"secret_key":sk} in "digestauth". Encoding
/// errors: "Save digestauth failed"; otherwise as SaveProperty.
vorn::Error SaveDigestAuth(std::string_view home, std::string_view access_key,
                           std::string_view secret_key, std::string_view app);

/// A digest::Transport over `inner` with the stored keys (used as stored,
/// empty ones too). Load or decoding failures: "Load digestauth failed".
vorn::Result<http::RoundTripperPtr> LoadDigestAuth(std::string_view home,
                                                   std::string_view app,
                                                   http::RoundTripperPtr inner);

/// As RemoveProperty for "digestauth".
vorn::Error RemoveDigestAuth(std::string_view home, std::string_view app);

}  // namespace vorn::auth::creds
