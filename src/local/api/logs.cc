/*
 * Answers requests for run logs and build logs with plain text. Both run-log handlers take one
 * path: LogApp settles the caller and the application, then ReplyLines fetches a half-open window
 * of seconds and joins its lines. They differ in where the window comes from, the request's two
 * times or the clock. The build-log handler bypasses LogApp and looks its text up by the id in the
 * path. When a helper reports failure the reply is already written, so the handler just returns.
 */
#include "local/api/logs.h"

#include <ctime>
#include <string>
#include <vector>

#include "local/api/auth.h"
#include "local/api/hub_common.h"
#include "local/api/reply.h"
#include "local/state/text.h"

namespace vorn::local {
namespace {

// Replies with the lines of `app` stamped in [from, to), one per line
// without a final line break (the tool adds its own).
void ReplyLines(Store& store, Reply& res, const std::string& app, int64_t from,
                int64_t to) {
  vorn::Result<std::vector<RunLogLine>> lines = store.RunLog(app, from, to);
  if (StoreFailed(res, lines)) return;
  std::string text;
  for (const RunLogLine& l : lines.value) {
    if (!text.empty()) text += '\n';
    text += FormatUtc(l.ts) + " " + l.line;
  }
  res.set_content(text, "text/plain");
}

// The application of a run-log request, or a reply refusing it.
std::optional<App> LogApp(Context& ctx, const Request& req, Reply& res) {
  // Set ahead of the checks, so that it is in place for refusals as well.
  res.set_header("X-Reqid", req.get_header_value("X-Reqid"));
  std::optional<uint32_t> uid = RequireAuth(ctx, req, res);
  if (!uid) return std::nullopt;
  if (req.get_param_value("type") != "app") {
    ReplyError(res, 400, "invalid log type");
    return std::nullopt;
  }
  return AppForRequest(*ctx.store, res, req.get_param_value("fop"), *uid,
                       "vapp not found");
}

void RunLog(Context& ctx, const Request& req, Reply& res) {
  std::optional<App> app = LogApp(ctx, req, res);
  if (!app) return;
  std::optional<int64_t> from = ParseLogTime(req.get_param_value("from"));
  std::optional<int64_t> to = ParseLogTime(req.get_param_value("to"));
  if (!from || !to) {
    ReplyError(res, 400, "invalid time format");
    return;
  }
  // Both ends are minutes; the window takes in the whole last minute.
  ReplyLines(*ctx.store, res, app->name, *from, *to + 60);
}

void RealtimeLog(Context& ctx, const Request& req, Reply& res) {
  std::optional<App> app = LogApp(ctx, req, res);
  if (!app) return;
  const int64_t now = ctx.clock.Seconds();
  // The end is exclusive, so now + 1 takes in the current second: at 1000 the window covers stamps
  // 820 to 1000.
  ReplyLines(*ctx.store, res, app->name, now - 180, now + 1);
}

void BuildLogDownload(Context& ctx, const Request& req, Reply& res) {
  vorn::Result<std::optional<std::string>> text =
      ctx.store->BuildLogText(req.matches[1].str());
  if (StoreFailed(res, text)) return;
  if (!text.value) {
    ReplyError(res, 404, "Document not found");
    return;
  }
  res.set_content(*text.value, "text/plain");
}

// The caller must make sure that from + n lies within `s`; nothing here checks it. `*out` is
// written only on success.
bool Digits(std::string_view s, size_t from, size_t n, int* out) {
  int v = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<int64_t> ParseLogTime(std::string_view text) {
  // The length is tested first: it keeps text[12] and the fixed positions read below, up to 16, in
  // range.
  if (text.size() != 17 || (text[12] != 'P' && text[12] != 'S')) {
    return std::nullopt;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, oh = 0, om = 0;
  if (!Digits(text, 0, 4, &year) || !Digits(text, 4, 2, &month) ||
      !Digits(text, 6, 2, &day) || !Digits(text, 8, 2, &hour) ||
      !Digits(text, 10, 2, &minute) || !Digits(text, 13, 2, &oh) ||
      !Digits(text, 15, 2, &om) || month < 1 || month > 12 || day < 1 ||
      day > 31 || hour > 23 || minute > 59 || om > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // timegm takes the fields as UTC whatever the machine's zone; the offset is applied afterwards.
  const int64_t local = static_cast<int64_t>(timegm(&tm));
  const int64_t offset = (oh * 60 + om) * 60;
  // Zones ahead of UTC show a later time, so theirs is subtracted: 201410261411P0800 is 14:11 less
  // 28800 seconds, 06:11 UTC.
  return text[12] == 'P' ? local - offset : local + offset;
}

void AddLogRoutes(Server& server, Context& ctx) {
  // The handlers hold `ctx` by reference, so it must outlive their use by the server.
  const std::string base = kLogBase;
  server.Get(base + "/v1/log",
             [&ctx](const Request& req, Reply& res) { RunLog(ctx, req, res); });
  server.Get(base + "/v1/realtimelog", [&ctx](const Request& req, Reply& res) {
    RealtimeLog(ctx, req, res);
  });
  server.Get(base + "/buildlog/([0-9a-f]+)",
             [&ctx](const Request& req, Reply& res) {
               BuildLogDownload(ctx, req, res);
             });
}

}  // namespace vorn::local
