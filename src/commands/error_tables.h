// The translation tables of the hub's error texts, one per command kind.
//
// Each row maps a text exactly as the hub sends it (a key: case, blanks and
// punctuation matter, and some keys end in a blank) to the sentence shown to
// the user. Row order has no meaning. The texts differ between tables on
// purpose, full stops included; keep them byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorn::commands {

// One row of a table. The rows are filled by position and both members have the same type, so
// swapping the members, or the two strings of a row, still compiles but makes the shown sentence
// the key. Both views must refer to text of static storage, as the string literals here do:
// ErrorTable spans and the lookup maps pass the views on without copying the characters. A view to
// a temporary string would dangle as soon as the table was built.
struct ErrorTranslation {
  // The key, compared byte by byte and needed once per table. Near-equal keys are different keys:
  // kind 2 has "db access error, try again later" without a full stop and kind 16 has it with one;
  // kind 16 has "document not found" and kind 1024 "Document not found". "get vorn info failed "
  // in kind 2 ends in a blank, so the same text without that blank finds no row. Trimming or
  // changing the case of a key or of the received text would break such matches.
  std::string_view hub_text;
  // The same key may need another sentence in another table: "not found" means a missing app for
  // kind 16 but missing images for kind 65536, and "invalid vapp version" tells a resize user to
  // set a production version first. The text can span several lines, as the "invalid arguments"
  // row of kind 4096 does with its line breaks and tabs. Long sentences are split into adjacent
  // literals, which the compiler joins with nothing in between, so the blank between two words has
  // to stand inside one of the pieces. A row need not be a failure: "Remove Successfully" becomes
  // "Succeed."
  std::string_view shown_text;
};

using ErrorTable = std::span<const ErrorTranslation>;

// Kind 1 (reg).
inline constexpr ErrorTranslation RegisterErrorsFromServer[] = {
    {"user not permitted", "Only admin users can register a public vorn."},
    {"invalid vorn length",
     "The length of vorn app name must between 5 and 20 characters "
     "(included)."},
    {"vorn desc too long",
     "The length of vorn description must less than 500 characters "
     "(included)."},
    {"vorn name conflicted",
     "The vorn app name is exist, please choose a different name then try "
     "again."},
    {"server fatal: db error", "Server error, please try again or contact us."},
    {"Refresh failed", "Refreshing vorn app list failed, please try again."},
    {"invalid vorn name, only [a-z0-9-_]",
     "Vorn name is invalid, only [a-z0-9-_] are allowed(lowercase letters, "
     "numbers, -, or _)."},
    {"exceed vapp quota",
     "You are not allowed to create more vorn apps, please delete some of your "
     "apps then try again."},
    {"invalid args",
     "Make sure vorn app name or other required parameters were supplied, and "
     "the length of vorn name is between 5 and 20 characters."},
    {"invalid vorn", "Make sure the vorn app name is provided"},
    {"given desc too long",
     "The length of vorn app description must less than 500 characters "
     "(included)."},
    {"invalid vorn name length",
     "The length of vorn name must between 5 and 20 characters."},
    {"invalid user", "Only admin users can create public vorn app."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
    {"vapp not found",
     "The vorn app does not exist, run `vornadm list` to list all of your vorn "
     "apps."},
};

// Kind 2 (reg -u, unreg).
inline constexpr ErrorTranslation UnregisterErrorsFromServer[] = {
    {"fail to pre delete serivce and resize instances to 0",
     "Unregister vorn app failed, please try again."},
    {"get vorn info failed ", "Failed to retrieve vorn app info."},
    {"user not allowed to access",
     "User is not allowed to unregister this vorn app."},
    {"instance not found",
     "Failed to unregister this vorn app, please try again."},
    {"db access error, try again later",
     "Server error, please try again or contact us."},
    {"fail to remove all, try again later.",
     "Failed to remove all of vorn app instances, please try again."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
    {"vapp not found",
     "The vorn app does not exist, run `vornadm list` to list all of your vorn "
     "apps."},
};

// Kinds 4 and 8 (apply, apply -u, unapply).
inline constexpr ErrorTranslation ApplyErrorsFromServer[] = {
    {"invalid args",
     "Make sure vorn app name or other required parameters are supplied."},
    {"no such vorn found",
     "Vorn app not found, make sure vorn app name is correct."},
    {"apply not permitted", "You are not allowed to access this vorn app."},
    {"server fatal: db error", "Server error, please try again or contact us."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
};

// Kind 16 (build and its source upload).
inline constexpr ErrorTranslation BuildErrorsFromServer[] = {
    {"document not found", "Server error, please try again or contact us."},
    {"not found",
     "Vorn app does not exist, run `vornadm list` to list all of your vorn "
     "apps."},
    {"no such base image", "No base image found, please contact us"},
    {"invalid vorn.yaml",
     "The format of vorn.yaml is invalid, please correct it then try again."},
    {"internal error", "Server error, please try again or contact us"},
    {"db access error, try again later.",
     "Server error, please try again or contact us"},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again, you "
     "may run `vornadm version <app>` to check the build status first."},
};

// Kind 32 (chdesc).
inline constexpr ErrorTranslation DescErrorsFromServer[] = {
    {"no such vorn found",
     "Vorn app not found, make sure vorn app name is correct."},
    {"vorn desc too long",
     "Vorn app description must not longer than 500 characters."},
    {"invalid args",
     "Empty vorn app name or other required parameters missing."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
};

// Kind 64 (chflavor).
inline constexpr ErrorTranslation FlavorErrorsFromServer[] = {
    {"user not allowed to access",
     "You are not allowed to access this vorn app."},
    {"db access error, try again later.",
     "Server error, please try again or contact us for help"},
    {"invalid flavour",
     "The flavor you want to change is not exist yet, please contact us for "
     "help"},
    {"invalid vapp version",
     "The vorn app version is not exist or invalid, please check your input."},
    {"vapp not found",
     "Vorn app not exist, please run `vornadm list` to list all of your vorn "
     "apps."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
};

// Kind 128 (chmode).
inline constexpr ErrorTranslation ACLErrorsFromServer[] = {
    {"invalid args",
     "Make sure vorn app name or other required parameters are supplied and "
     "are correct."},
    {"no such vorn found",
     "Make sure vorn app name is exist, to list all of your vorn apps, run "
     "`vornadm list`"},
    {"server fatal: db error", "Server error, please try again or contact us."},
    {"apply not permitted",
     "You are not allowed to change ACL mode. Hint: users other than admin can "
     "only change ACL mode to protected."},
    {"vapp not found", "The vorn app is not found or not exist."},
    {"user not allowed to access",
     "You are not allowed to access the vorn app."},
    {"invalid arguments", "The environment variable key is empty or invalid."},
    {"db access error, try again later.",
     "Server error, please try again or contact us."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
    {"user not permitted",
     "you can only change this vorn app as PROTECTED, only admin can change "
     "ACL mode as PUBLIC."},
};

// Kind 256 (info).
inline constexpr ErrorTranslation InfoErrorsFromServer[] = {
    {"no such vorn found",
     "Vorn app not found, to list all of your vorn apps, run `vornadm list`."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
};

// Kind 512 (list).
inline constexpr ErrorTranslation ListErrorsFromServer[] = {
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
};

// Kind 1024 (log, buildlog).
inline constexpr ErrorTranslation LogErrorsFromServer[] = {
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again."},
    {"vapp not found",
     "Vorn app does not exist, run `vornadm list` to list all of vorn apps."},
    {"Document not found",
     "Vorn app not found, run `vornadm list` to list all of vorn apps."},
};

// Kind 2048 (used by no command today).
inline constexpr ErrorTranslation LoginErrorsFromServer[] = {
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again."},
};

// Kinds 4096, 8192, 16384 and 32768 (state, start, stop, upgrade).
inline constexpr ErrorTranslation InstErrorsFromServer[] = {
    {"invalid arguments",
     "Vorn app does not exist or no production version found for this vorn "
     "app.\n"
     "To list all of your vorn, run\n"
     "\t`vornadm list`.\n"
     "To list all of its versions, run\n"
     "\t`vornadm version <app>`.\n"
     "To set a production version, run\n"
     "\t`vornadm version <app> -c -v <version>`."},
    {"invalid vapp version", "The vorn app version is not exist"},
    {"vapp not found",
     "Vorn app not found, to list all of your vorn apps, run `vornadm list`."},
    {"user not allowed to access",
     "You don't have permission to access this vorn app."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"no such vorn found",
     "Vorn app not found, to list all of your vorn apps, run `vornadm list`."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
};

// Kind 65536 (version, versions, chver, rmversion).
inline constexpr ErrorTranslation VersionErrorsFromServer[] = {
    {"invalid vapp version", "Invalid vorn app version supplied."},
    {"user not allowed to access",
     "You don't have permission to access this vorn app."},
    {"vapp not found",
     "Vorn app not found, to list all of your vorn apps, run `vornadm list`."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"not found", "No vorn app images found, please try again or contact us."},
    {"The version doesn't exist",
     "The vorn app version does not exist, list all version by `vornadm "
     "version <app>`."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
    {"Cannot remove current version",
     "Failed to remove the version, it is currently set as production "
     "version."},
    {"Remove Successfully", "Succeed."},
};

// Kind 131072 (env).
inline constexpr ErrorTranslation EnvErrorsFromServer[] = {
    {"no such vorn found",
     "Vorn app not found, to list all of your vorn apps, run `vornadm list`."},
    {"vapp not found",
     "Vorn app not found, to list all of your vorn apps, run `vornadm list`."},
    {"user not allowed to access",
     "You don't have permission to access this vorn app."},
    {"invalid arguments", "The environment variable key is empty or invalid."},
    {"db access error, try again later.",
     "Server error, please try again or contact us."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
};

// Kind 262144 (resize).
inline constexpr ErrorTranslation ResizeErrorsFromServer[] = {
    {"vapp not found",
     "The vorn app does not exist, to list all of your vorn apps, run `vornadm "
     "list`."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
    {"invalid vapp version",
     "Please set production version first via `vornadm version <app> -c -v "
     "<version index>`, run `vornadm version <app>` to list all of versions."},
};

// Kind 524288 (the push request of pushimage).
inline constexpr ErrorTranslation PushImageErrorsFromServer[] = {
    {"not found",
     "The vorn app does not exist, run `vornadm list` to list all of your vorn "
     "apps."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
};

// Kind 1048576 (the completion report of pushimage).
inline constexpr ErrorTranslation PushImageDoneErrorsFromServer[] = {
    {"not found",
     "The vorn app does not exist, run `vornadm list` to list all of your vorn "
     "apps."},
    {"bad token",
     "Please login with username/password or access key/secret key first."},
    {"Gateway Timeout",
     "Your request was timeout, please check your network and try again"},
};

/// The table of command kind `kind` (a VornCMD value); empty for a value
/// that is no kind.
ErrorTable ErrorTableForKind(std::int32_t kind);

/// The shown text for `hub_text` in the table of `kind`, or nothing when the
/// table has no such key. The lookup is built on first use and only read
/// afterwards; the views point to constant data.
std::optional<std::string_view> TranslateHubError(std::int32_t kind,
                                                  std::string_view hub_text);

}  // namespace vorn::commands
