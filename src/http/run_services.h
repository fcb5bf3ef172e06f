// What one run of the tool sends its requests with: the transports, built
// from the run's own variables (proxies, CA store, stall limit, trace), the
// stream the trace goes to, and the run's cancel flag and deadline. The
// entry point makes one per run and every layer below the commands is
// handed it (or what it made), so that nothing below reads the process's
// environment or shares a transport between runs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "base/environ.h"
#include "http/http.h"

namespace vorn::http {

class RunServices {
 public:
  /// `environ` is the run's table of variables (copied); `err` is the run's
  /// error stream, where the trace goes (borrowed: it must outlive every
  /// transport this object makes). Nothing is built until it is asked for.
  RunServices(vorn::Environ environ, std::ostream& err);
  RunServices(const RunServices&) = delete;
  RunServices& operator=(const RunServices&) = delete;

  const vorn::Environ& environ() const { return environ_; }
  /// The run's cancel flag and deadline; never null.
  const RunControlPtr& control() const { return control_; }
  const CancelFlag& cancel() const { return control_->cancel(); }

  /// VORNADM_STALL_SECONDS of the run (StallLimitOf).
  std::chrono::milliseconds stall_limit() const { return stall_limit_; }
  /// VORNADM_DEBUG of the run (TraceLevelOf).
  TraceLevel trace_level() const { return trace_; }

  /// The options every transport of the run starts from: the run's
  /// variables, stall limit and trace, with `connect_timeout`, a TLS
  /// handshake limit of 10 s and TCP keep-alive probes every 30 s.
  TransportOptions Options(std::chrono::milliseconds connect_timeout) const;

  /// The run's transport for the services (connect limit 30 s), made on
  /// first use and shared by every request of the run, so connections are
  /// reused within the run. Thread-safe.
  RoundTripperPtr Transport();
  /// The transport of the source upload: a connect limit of 5 s. Made on
  /// first use; thread-safe.
  RoundTripperPtr UploadTransport();
  /// The transport to the local Docker Engine: no stall limit (the engine
  /// may think for minutes before a layer moves). Made on first use;
  /// thread-safe.
  RoundTripperPtr EngineTransport();

  /// A client over `transport` (Transport() when null) that stamps the run's
  /// cancel flag and deadline on every request.
  std::shared_ptr<Client> NewClient(RoundTripperPtr transport = nullptr);

  /// The host and port ("127.0.0.1:12500") of the first request of
  /// Transport() or UploadTransport() that found nothing to connect to
  /// (ConnectError), so that a failed run can say which service was not
  /// there; none when every connection was made. Thread-safe.
  std::optional<std::string> RefusedAddress() const;

  /// What the run's refusals are noted in; shared with the transports.
  struct Refusals {
    mutable std::mutex mu;
    std::optional<std::string> first;
  };

 private:
  vorn::Environ environ_;
  std::ostream& err_;
  RunControlPtr control_;
  std::chrono::milliseconds stall_limit_;
  TraceLevel trace_;
  std::mutex mu_;
  RoundTripperPtr transport_;
  RoundTripperPtr upload_transport_;
  RoundTripperPtr engine_transport_;
  std::shared_ptr<Refusals> refusals_ = std::make_shared<Refusals>();
};

}  // namespace vorn::http
