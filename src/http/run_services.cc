#include "http/run_services.h"

#include <utility>

#include "http/trace.h"

namespace vorn::http {

RunServices::RunServices(vorn::Environ environ, std::ostream& err)
    : environ_(std::move(environ)),
      err_(err),
      control_(std::make_shared<RunControl>()),
      stall_limit_(StallLimitOf(environ_)),
      trace_(TraceLevelOf(environ_)) {}

TransportOptions RunServices::Options(
    std::chrono::milliseconds connect_timeout) const {
  TransportOptions options;
  options.connect_timeout = connect_timeout;
  options.tls_handshake_timeout = std::chrono::seconds(10);
  options.keep_alive = std::chrono::seconds(30);
  options.stall_limit = stall_limit_;
  options.trace = trace_;
  options.trace_out = &err_;
  options.environ = environ_;
  return options;
}

RoundTripperPtr RunServices::Transport() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!transport_) {
    transport_ = NewCurlTransport(Options(std::chrono::seconds(30)));
  }
  return transport_;
}

RoundTripperPtr RunServices::UploadTransport() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!upload_transport_) {
    upload_transport_ = NewCurlTransport(Options(std::chrono::seconds(5)));
  }
  return upload_transport_;
}

RoundTripperPtr RunServices::EngineTransport() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!engine_transport_) {
    TransportOptions options = Options(std::chrono::seconds(30));
    options.stall_limit = std::chrono::milliseconds(0);
    engine_transport_ = NewCurlTransport(std::move(options));
  }
  return engine_transport_;
}

std::shared_ptr<Client> RunServices::NewClient(RoundTripperPtr transport) {
  if (!transport) transport = Transport();
  return std::make_shared<Client>(std::move(transport), control_);
}

}  // namespace vorn::http
