#pragma once
// A real QEMU as the SPICE peer: an x86 PC with no guest and no devices but
// its PS/2 controller, a SPICE server on a free loopback port without
// ticketing, and the input layer's and the PS/2 device's trace points written
// to a file. What arrives at the emulated keyboard and mouse is read back
// from that file.
//
// The child gets SIGTERM if the test process dies, so no QEMU outlives a
// crashed test.

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Full path of qemu-system-x86_64 found on PATH, or empty when there is none.
std::string qemuBinary();

// How QEMU's SPICE server listens; the default is a plain loopback TCP port.
struct QemuSpiceSetup
{
  bool unixSocket = false; // a UNIX socket in the peer's directory instead
  // Not empty: a TLS port with the certificates of this directory
  // (ca-cert.pem, server-cert.pem, server-key.pem) instead of the plain port.
  std::string x509Dir;
  // With x509Dir: a plain port as well, on which the main channel is refused
  // as needing TLS (tls-channel=main).
  bool plainToo = false;
};

class QemuPeer
{
public:
  QemuPeer() = default;
  ~QemuPeer() { stop(); }
  QemuPeer(const QemuPeer&) = delete;
  QemuPeer& operator=(const QemuPeer&) = delete;

  // Starts QEMU and waits until its SPICE port accepts. False with a reason
  // in `error` (QEMU's own output included) when it does not come up.
  bool start(const std::string& binary, std::string* error, const QemuSpiceSetup& setup = {});
  // SIGTERM, then SIGKILL if it is still there after two seconds; removes
  // the working directory. Safe to repeat.
  void stop();

  // The SPICE port: the TLS port with x509Dir.
  uint16_t port() const { return port_; }
  // With x509Dir and plainToo: the plain port.
  uint16_t plainPort() const { return plainPort_; }
  // With unixSocket: the socket's path.
  std::string socketPath() const { return dir_ + "/spice.sock"; }
  // From the launch that came up to its port's first accepted connection.
  double acceptMs() const { return acceptMs_; }
  // Milliseconds since that launch.
  double sinceLaunchMs() const;
  // The trace file as it stands now.
  std::string trace() const;
  // The trace lines from byte `offset` on that contain `event` (a trace
  // point's name followed by a space), in order.
  std::vector<std::string> traceLines(const std::string& event, size_t offset = 0) const;
  // The input events traced so far, in order, without the sync markers and
  // cut to what follows the console, e.g. "key qcode a, down 1",
  // "button left, down 1", "axis x, value 3".
  std::vector<std::string> inputEvents() const;
  // Polls the trace until some line from `offset` on contains every one of
  // `parts`, or `timeout` passes.
  bool waitForLine(const std::vector<std::string>& parts, std::chrono::milliseconds timeout,
                   size_t offset = 0) const;
  // Polls until at least `count` lines of `event` stand from `offset` on.
  bool waitForCount(const std::string& event, size_t count, std::chrono::milliseconds timeout,
                    size_t offset = 0) const;
  // What QEMU wrote on its standard output and error.
  std::string output() const;

private:
  bool launch(const std::string& binary, uint16_t port, std::string* error);
  bool waitAccepting(uint16_t port, std::chrono::milliseconds timeout);
  bool accepting(uint16_t port) const;
  void stopProcess();

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t plainPort_ = 0;
  QemuSpiceSetup setup_;
  double acceptMs_ = 0;
  std::chrono::steady_clock::time_point launched_;
  std::string dir_;
  std::string tracePath_;
  std::string outputPath_;
};
