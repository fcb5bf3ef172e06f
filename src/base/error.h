// Errors as values.
//
// An Error is either "no error" (the default) or a shared, immutable detail
// object that knows its text. Kinds of errors (the tool's VornCliError, the
// RPC error record, ...) are subclasses of ErrorDetail; callers that need the
// kind ask with As<T>().
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <utility>

namespace vorn {

class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  /// The text shown to a user or written to a log.
  virtual std::string Text() const = 0;
};

class [[nodiscard]] Error {
 public:
  /// No error.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> detail)
      : detail_(std::move(detail)) {}

  /// A plain error that is nothing but its text.
  static Error Msg(std::string text);

  /// An error of kind D built from the arguments.
  template <class D, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const D>(std::forward<Args>(args)...));
  }

  /// True when this holds an error: `if (err) return err;`.
  explicit operator bool() const { return detail_ != nullptr; }
  bool ok() const { return detail_ == nullptr; }

  /// The error's text; empty for no error.
  std::string Text() const { return detail_ ? detail_->Text() : std::string(); }

  /// The detail as kind D, or nullptr when this error is of another kind.
  template <class D>
  const D* As() const {
    return dynamic_cast<const D*>(detail_.get());
  }

  const std::shared_ptr<const ErrorDetail>& detail() const { return detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

/// A plain error: only a text.
class MessageError : public ErrorDetail {
 public:
  explicit MessageError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

inline Error Error::Msg(std::string text) {
  return Make<MessageError>(std::move(text));
}

/// An error that ends the run with its own exit status and its own text,
/// for the outcomes the tool's users rely on (no credential, a failed login,
/// an unreadable hosts file, nothing to act on). Lower layers return it like
/// any error; only the entry point writes it and ends the process, and
/// wrappers that rewrite command errors leave it as it is.
class ExitError : public ErrorDetail {
 public:
  enum class Form {
    /// `text` exactly as it is on standard output.
    kStdout,
    /// `text` as a fatal line of the standard leveled logger on standard
    /// error, naming `where` as its source.
    kFatalLogLine,
  };

  /// `where` names the source of a fatal log line; pass
  /// std::source_location::current() at the place that decides, since a
  /// default would name wherever the object happens to be built.
  /// `note`, when not empty, is one more line for standard error after
  /// `text` (a cause that `text`, fixed by the tool's contract, leaves out).
  ExitError(int status, std::string text, Form form,
            std::source_location where = {}, std::string note = {})
      : status_(status),
        text_(std::move(text)),
        form_(form),
        where_(where),
        note_(std::move(note)) {}

  std::string Text() const override { return text_; }
  int Status() const { return status_; }
  Form form() const { return form_; }
  const std::source_location& Where() const { return where_; }
  const std::string& Note() const { return note_; }

 private:
  int status_;
  std::string text_;
  Form form_;
  std::source_location where_;
  std::string note_;
};

/// A value or an error. `value` is meaningful only when `err` is ok, unless
/// an operation's contract says that a partial value comes with its error.
template <class T>
struct [[nodiscard]] Result {
  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit by design
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }

  T value{};
  Error err;
};

}  // namespace vorn
