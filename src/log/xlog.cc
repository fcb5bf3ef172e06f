/*
 * Generates request ids and gathers "X-Log" entries in a logger's header map. NewDummy draws an id
 * from the replaceable generator and stores it in both the map and the logger; from then on Xput,
 * AddLog and Xprof2 append to the one list that Xget copies out. Xtrack and Xprof only lead up to
 * Xprof2, where the timing entry is built.
 */
#include "log/xlog.h"

#include <unistd.h>

#include <utility>

namespace vorn::log::xlog {

namespace {

constexpr std::string_view kReqIdKey = "X-Reqid";
constexpr std::string_view kLogKey = "X-Log";

// Only the URL-safe, unpadded form that request ids need; the general codec
// lives elsewhere and sits above this layer.
std::string Base64Url(const unsigned char* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is the exact unpadded length: 12 bytes give 50 / 3 = 16 characters, 1 byte gives 2 and 2
  // bytes give 3.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One left-over byte needs two characters, the second filled up with four zero bits; two
  // left-over bytes need three.
  if (n - i == 1) {
    const uint32_t v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

const uint32_t pid = static_cast<uint32_t>(::getpid());

DummyRecorder* DummyRecorder::Instance() {
  static DummyRecorder* const recorder = new DummyRecorder();
  return recorder;
}

std::string GenReqId(uint32_t process_id, int64_t unix_nanos) {
  unsigned char b[12];
  // Taking the low byte first fixes the layout whatever the host's byte order: 1234 is 0x04d2 and
  // becomes d2 04 00 00.
  for (int i = 0; i < 4; ++i) b[i] = (process_id >> (8 * i)) & 0xff;
  const auto t = static_cast<uint64_t>(unix_nanos);
  for (int i = 0; i < 8; ++i) b[4 + i] = (t >> (8 * i)) & 0xff;
  return Base64Url(b, sizeof b);
}

std::string defaultGenReqId() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return GenReqId(
      pid, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

Logger::Logger(HeaderMap header, std::string id, DummyRecorder* recorder)
    : h(std::move(header)), reqId(std::move(id)), rec(recorder) {}

void Logger::Xput(const std::vector<std::string>& logs) {
  if (logs.empty()) return;
  // The lookup creates the list on first use, so the early return above keeps an empty call from
  // leaving an empty "X-Log" behind.
  auto& list = h[std::string(kLogKey)];
  for (const std::string& entry : logs) {
    list.push_back(entry);
    rec->LogKV(kLogKey, entry);
  }
}

std::vector<std::string> Logger::Xget() const {
  const auto it = h.find(std::string(kLogKey));
  return it == h.end() ? std::vector<std::string>{} : it->second;
}

Logger Logger::Spawn() const {
  return Logger(HeaderMap{{std::string(kReqIdKey), {reqId}}}, reqId,
                rec->Shadow());
}

void Logger::AddLog(std::string entry) {
  // Recorded before the move, after which entry no longer has a known value.
  rec->LogKV(kLogKey, entry);
  h[std::string(kLogKey)].push_back(std::move(entry));
}

void Logger::Xprof(std::string_view name,
                   std::chrono::system_clock::time_point start,
                   const vorn::Error& err) {
  Xprof2(name, std::chrono::system_clock::now() - start, err);
}

void Logger::Xtrack(std::string_view name,
                    std::chrono::system_clock::time_point start,
                    const vorn::Error& err) {
  Xprof(name, start, err);
}

void Logger::Xprof2(std::string_view name, std::chrono::nanoseconds elapsed,
                    const vorn::Error& err) {
  std::string entry(name);
  // The cast truncates toward zero, so 999 microseconds count as 0 ms; a start in the future gives
  // a negative count. Neither adds a suffix.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms > 0) {
    entry += ':';
    entry += std::to_string(ms);
  }
  if (err) {
    entry += '/';
    entry += std::string_view(err.Text()).substr(0, 32);
  }
  rec->LogTiming(name, elapsed);
  h[std::string(kLogKey)].push_back(std::move(entry));
}

Logger NewDummy() {
  std::string id = genReqId();
  // The map copies id here, before the logger takes it by move.
  HeaderMap h{{std::string(kReqIdKey), {id}}};
  return Logger(std::move(h), std::move(id), DummyRecorder::Instance());
}

}  // namespace vorn::log::xlog
