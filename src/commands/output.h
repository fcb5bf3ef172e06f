// Machine-readable output: with VORNADM_OUTPUT=json a command that prints
// records writes them as one JSON document on standard output instead of
// its text, and a failure as one JSON object on standard error. This unit
// holds the switch, the writer and the mapping of each record to its
// members; the commands decide only which document they write.
//
// Members keep the hub's own lower-case names where a record has them.
// Every value is typed: numbers as numbers, never their display text. A
// time is two members, `<name>` in RFC 3339 (UTC, with the fraction of a
// second when it has one) and `<name>_unix` in whole seconds, both null when
// the hub gives none; a build state is `state` (its name) and `state_code`
// (the hub's number).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "cli/run_context.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

namespace vorn::commands {

/// The variable that picks the output format.
inline constexpr char kOutputVar[] = "VORNADM_OUTPUT";

enum class OutputFormat { kText, kJson };

/// Members in the order they are added, as a reader expects them.
using Json = nlohmann::ordered_json;

/// The format kOutputVar of `environ` asks for: kText when it is unset,
/// empty or "text", kJson for "json". Any other value is a code -3 error
/// naming the variable and the values it takes, so that a script that
/// misspells it fails at once instead of parsing text.
vorn::Result<OutputFormat> OutputFormatOf(const vorn::Environ& environ);

/// Whether the run writes JSON (an invalid value counts as text; the entry
/// point refuses it before any command runs).
bool WantsJson(const cli::RunContext& ctx);

/// Where a command's text lines go: `ctx.out` in text mode, nowhere in JSON
/// mode (the command writes its document instead). Valid for the run.
std::ostream& TextOut(cli::RunContext& ctx);

/// Where prompts, progress and other words for a person go: `ctx.out` in
/// text mode, `ctx.err` in JSON mode, so that standard output holds the
/// document alone.
std::ostream& PromptOut(const cli::RunContext& ctx);

/// Writes `doc` compactly on one line followed by a line break. Text that
/// is not UTF-8 has each bad byte replaced by U+FFFD, so that the document
/// always parses. Never fails; a failed write shows in `out`'s state.
void WriteDocument(std::ostream& out, const Json& doc);

/// Sets `<name>` and `<name>_unix` of `obj` for a time `unix_nanos`
/// nanoseconds after the epoch, or null for both when `known` is false.
void PutTime(Json& obj, const std::string& name, int64_t unix_nanos,
             bool known = true);

/// RFC 3339 in UTC: "2017-07-14T02:40:00Z", with ".123456789" (trailing
/// zeros dropped) before the "Z" when the time has a fraction.
std::string Rfc3339(int64_t unix_nanos);

/// One application's details (the record of `info`): vorn, owner, version,
/// acl_mode with acl_mode_name, method with method_name, url, desc,
/// create_time (+ _unix; null when the hub sent none), duplication,
/// quota.max_duplication, flavor.name, flavor.resource (cpu, mem, net, disk,
/// iops), envs (an object) and acl_list (numbers).
Json AppInfoJson(const hub::VornInfo& info);

/// One version: version, state, state_code, desc, create_at (+ _unix; null
/// when the hub sent none).
Json ImageJson(const hub::ImageInfo& image);

/// One instance: index, version, flavor, state (the hub's text), error
/// (null when none), started_at (+ _unix; null when unknown) and
/// uptime_seconds (whole seconds for an instance shown with an uptime, else
/// null), measured against `now`.
Json InstanceJson(const hub::InstanceState& state,
                  std::chrono::system_clock::time_point now);

/// {"app": app, "instances": [InstanceJson...]} in the order given.
Json InstancesDocument(const std::string& app,
                       const std::vector<hub::InstanceState>& states,
                       std::chrono::system_clock::time_point now);

/// {"app": app, "removed": [{"version": n, "message": the hub's message
/// translated as the text shows it}...]} in the hub's order.
Json RemovalsDocument(const std::string& app,
                      const std::vector<hub::RmVersionRet>& removed);

/// The versions of each application in `names` (version `version` alone,
/// or all when it is 0), asked of the hub one after another, written as
/// {"apps": [{"app": name, "versions": [ImageJson...]}...]} with the
/// versions newest first, as the text lists them; an application without
/// versions has an empty list. The first refused request is the error of
/// the text listing, and then nothing is written.
vorn::Error WriteVersionsDocument(const hub::Client& hub, log::xlog::Logger& xl,
                                  const std::vector<std::string>& names,
                                  int64_t version, std::ostream& out);

/// The object a failure writes on standard error in JSON mode: "error"
/// (the text the run would have written, without the request id line),
/// "request_id" (null when none) and "kind": "request" for a refused or
/// failed request (code -2), "usage" for a command line the tool could not
/// take (code -3, unknown commands and flags), "build" for a version that
/// was waited for and did not build (code -4), "timeout" for a wait that
/// ran out (code -5), "local" for everything else, a missing credential
/// and a failed login included. `cause` is added when
/// the failure has a line of its own naming its cause, `hint` when `hint`
/// is not empty.
Json ErrorDocument(const vorn::Error& err, const std::string& hint = "");

}  // namespace vorn::commands
