#pragma once
// How the SPICE channels reach their server: one connector per kind of
// endpoint (TCP, a UNIX socket, TLS over TCP, a descriptor that a callback
// hands over), each opening a channel's stream, moving its bytes and closing
// it, and each checking who is at the other end before the password goes out.
//
// Threads: open and close run on the channel's reading thread (main during
// start-up, then the pump thread); read and pending on the reading thread;
// send from any thread under the channel's sendLock. A TLS channel's object
// is used by reader and sender alike, under the channel's tlsLock, which is
// held for one non-blocking call at a time and never across a wait.

#include <cstddef>
#include <cstdint>
#include <netdb.h>

#include "io.h"

struct SpiceChannel;

enum SpiceTransportKind : uint8_t
{
  SPICE_TRANSPORT_TCP,  // host and port, resolved by spice_connect
  SPICE_TRANSPORT_UNIX, // a UNIX stream socket's path
  SPICE_TRANSPORT_TLS,  // host and port, TLS over TCP
  SPICE_TRANSPORT_FD,   // a connected descriptor per channel from fdSource
  SPICE_TRANSPORT_MAX,
};

// Hands over a connected stream socket for the channel of `channelType`
// (SPICE_CHANNEL_MAIN or SPICE_CHANNEL_INPUTS), which the client then owns
// and closes. False when there is none, after the callback's own line. Called
// on the channel's reading thread, once per link of that channel.
using SpiceFdSource = bool (*)(void* context, uint8_t channelType, int* fd);

// Where the server is and how to reach it. Filled before spice_connect and
// left alone while a session stands.
struct SpiceEndpoint
{
  SpiceTransportKind kind;
  // TCP and TLS: a name or an address literal (IPv6 without its brackets);
  // TLS checks it against the certificate unless hostSubject is given.
  char host[256];
  uint16_t port;
  // UNIX: the socket's path.
  char path[108];
  // TLS: the CA certificates (PEM) that signed the server's certificate;
  // null: the system's.
  const char* caFile;
  // TLS: the subject the server's certificate must carry, as
  // "C=XX,O=Org,CN=name" (a comma in a value written "\,"); null: the host
  // name is checked against the certificate instead.
  const char* hostSubject;
  // FD: the callback and what it is given.
  SpiceFdSource fdSource;
  void* fdContext;
};

struct SpiceConnector
{
  const char* name; // for log lines: "TCP", "UNIX", "TLS", "descriptor"
  // Opens `channel`'s stream to the endpoint within `bound` and checks the
  // peer: channel->socket set and IO_DONE; otherwise nothing stays open.
  // IO_ERROR with `reached` false: the connection itself failed, errno as
  // connect(2) left it, nothing logged (the caller names the endpoint).
  // IO_ERROR with `reached` true: refused after a line that says why (a peer
  // of another user, a certificate refused, no descriptor). IO_TIMEOUT and
  // IO_STOPPED without a line (the caller names the silence). `reached` also
  // tells spice_connect not to try the host's other addresses.
  IoResult (*open)(SpiceChannel* channel, const SpiceEndpoint* endpoint, IoBound bound,
                   bool* reached);
  // Exactly `size` bytes, or why not (io.h's results); `done` gets the count.
  IoResult (*read)(const SpiceChannel* channel, void* buffer, size_t size, IoBound bound,
                   size_t* done);
  IoResult (*send)(const SpiceChannel* channel, const void* buffer, size_t size, IoBound bound,
                   size_t* done);
  // Bytes already received and decoded that a poll of the socket cannot
  // see (TLS records read ahead).
  bool (*pending)(const SpiceChannel* channel);
  // Releases what open made; the descriptor is closed.
  void (*close)(SpiceChannel* channel);
};

// Indexed by SpiceTransportKind.
extern const SpiceConnector SPICE_CONNECTORS[SPICE_TRANSPORT_MAX];

// The endpoint as the user would write it, with the address being tried
// once spice_connect has resolved the host: "127.0.0.1:5900", "[::1]:5900",
// "unix:/run/vm.sock", "tls:127.0.0.1:5901", "a descriptor handed over".
// The thread that links.
void spice_transport_describe(const SpiceEndpoint* endpoint, char* text, size_t size);

// Whether `subject` ("C=XX,CN=name") parses. False after a line that says
// what is wrong with it. Any thread.
bool spice_transport_subject_ok(const char* subject);

// getaddrinfo(3) that a stop cuts short: a name server that never answers
// would otherwise hold the caller for as long as the resolver's own
// timeouts (tens of seconds). The same results and codes as getaddrinfo;
// EAI_CANCELED when the stop came first. Any thread.
int spice_transport_resolve(const char* host, const char* service, const addrinfo* hints,
                            addrinfo** found);
