// The entry point: binds a run's context to the process (its standard
// streams, its environment, the system clock, its time zone and working
// folder), runs the tool, and ends the process with the status of the run.
// Nothing below it ends the process or reads its zone or working folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/environ.h"
#include "base/local_time.h"
#include "base/working_folder.h"
#include "cli/run_context.h"
#include "commands/entry.h"
#include "log/log.h"

namespace {

// Standard input one byte per read and nothing held back, so that several
// prompts of one run, and programs the run starts, never lose input to a
// buffer of ours.
class UnbufferedStdin : public std::streambuf {
 protected:
  int_type underflow() override {
    if (has_byte_) return traits_type::to_int_type(byte_);
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, &byte_, 1);
      if (n == 1) {
        has_byte_ = true;
        return traits_type::to_int_type(byte_);
      }
      if (n == 0) return traits_type::eof();
      if (errno != EINTR) {
        // The stream turns this into its bad state; errno keeps the cause.
        const int cause = errno;
        std::system_error failure(cause, std::generic_category());
        errno = cause;
        throw failure;
      }
    }
  }
  int_type uflow() override {
    int_type c = underflow();
    has_byte_ = false;
    return c;
  }

 private:
  char byte_ = 0;
  bool has_byte_ = false;
};

// A standard descriptor the process started without gets a stand-in, so
// that no file the run opens (a credential, a connection) takes its number
// and receives what was meant for the terminal. Standard output's stand-in
// is open for reading only: writing to it fails, and the failure is
// reported like any other failed write.
void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int stand_in = ::open("/dev/null", O_RDONLY);
    if (stand_in >= 0 && stand_in != fd) {
      ::dup2(stand_in, fd);
      ::close(stand_in);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ReserveStandardDescriptors();
  UnbufferedStdin stdin_buf;
  std::istream in(&stdin_buf);
  const vorn::Environ environ_vars = vorn::Environ::Process();
  vorn::RealClock clock;
  // Asked once, before anything else runs: TZ and the folder as the process
  // was started with them.
  const vorn::ProcessTimeZone zone;
  const vorn::WorkingFolder folder = vorn::WorkingFolder::OfProcess();
  vorn::log::vlog::Std().SetZone(&zone);
  vorn::cli::RunContext ctx{std::cout,
                            std::cerr,
                            in,
                            isatty(STDIN_FILENO) != 0,
                            environ_vars,
                            clock,
                            isatty(STDERR_FILENO) != 0,
                            zone,
                            folder};
  ctx.out_is_terminal = isatty(STDOUT_FILENO) != 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = vorn::commands::RunTool(args, ctx);
  // Lines written after main (from destructors at exit) must not read a
  // zone that is gone.
  vorn::log::vlog::Std().SetZone(nullptr);
  return status;
}
