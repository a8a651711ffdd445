#pragma once
// A relay between the client and a real SPICE server that passes every byte
// on unchanged and records what went by: the link of each channel and every
// framed message in both directions. It lets a test see what the client put
// on the wire (its PONGs, its serials) and what the server sent, without
// replacing either side.
//
// It listens on an ephemeral loopback port; each connection it accepts is
// relayed to the server's port by a thread of its own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TapLink
{
  int connection;         // order of acceptance, from 0
  double acceptedMs;      // since the tap started
  uint32_t connectionId;  // from the client's link message
  uint8_t channelType;    // from the client's link message
  uint32_t commonCaps;    // the client's num_common_caps
  uint32_t channelCaps;   // the client's num_channel_caps
  uint32_t serverSize;    // size field of the server's link header
  uint32_t serverMinor;   // minor_version of the server's link header
  uint32_t linkError;     // error field of the server's link reply
  int keyBytes;           // modulus length of the server's key; 0 if it did not decode
  uint32_t passwordBytes; // bytes the client sent as its encrypted password
  int64_t linkResult;     // the server's link result; -1 before it came
};

struct TapMessage
{
  int connection;
  bool fromServer;
  double atMs; // since the tap started
  uint64_t serial;
  uint16_t type;
  uint32_t size;             // the header's size; the whole body went by
  std::vector<uint8_t> head; // the body's first bytes (at most 64)
};

class SpiceTap
{
public:
  SpiceTap() = default;
  ~SpiceTap() { stop(); }
  SpiceTap(const SpiceTap&) = delete;
  SpiceTap& operator=(const SpiceTap&) = delete;

  // Listens and relays to 127.0.0.1:`serverPort`. False with a reason.
  bool start(uint16_t serverPort, std::string* error);
  // Closes every connection and joins the threads. Safe to repeat.
  void stop();

  uint16_t port() const { return port_; }
  std::vector<TapLink> links();
  std::vector<TapMessage> messages();
  // Whether any connection saw a stream end inside a message, or a framing
  // that made no sense; with the reason.
  std::vector<std::string> faults();

private:
  struct Stream;
  void acceptLoop();
  void relay(int connection, int client);
  void feed(Stream* s, const uint8_t* data, size_t n);
  void wake();
  double msSinceStart() const;

  uint16_t serverPort_ = 0;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::vector<std::thread> relays_;
  std::chrono::steady_clock::time_point started_;

  std::mutex lock_;           // guards everything below
  std::deque<TapLink> links_; // relays keep references into it
  std::vector<TapMessage> messages_;
  std::vector<std::string> faults_;
};
