#pragma once
// Minimal SPICE client: the main and inputs channels only, enough to forward
// keyboard and mouse input to the guest.
//
// Threads: spice_connect and the start-up pumping run on the main thread
// before any other thread exists; afterwards only the pump thread calls
// spice_process and spice_disconnect, while the event thread calls the input
// senders. Every message goes out whole under its channel's sendLock, so the
// pump thread's replies and the event thread's input never interleave.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <spice/protocol.h>

#include "spice/transport.h"

struct ssl_st;

// One channel. The reading thread (main during start-up, then the pump
// thread) links, reads and closes it; senders on other threads look at
// `connected` and `socket` and use `serial` only under sendLock.
struct SpiceChannel
{
  bool connected;        // socket open; set as soon as TCP stands, cleared under sendLock
  bool initDone;         // the channel's init message has arrived; reading thread
  uint8_t channelType;   // SPICE_CHANNEL_MAIN or SPICE_CHANNEL_INPUTS, fixed
  int socket;            // keeps its old number after the close
  uint32_t ackFrequency; // window from SPICE_MSG_SET_ACK; 0: no ACKs; reading thread
  uint32_t ackCount;     // messages counted since the last ACK; reading thread
  uint32_t serial;       // serial of the next message sent; under sendLock
  // While the link runs: when it gives up (io_now_ms); 0 afterwards. Written
  // by the linking thread before any other thread sends on the channel.
  int64_t linkDeadline;
  // Held for a whole outgoing message and while the socket is closed.
  std::mutex sendLock;
  // A TLS channel's connection, made and freed by the reading thread while
  // no other thread sends; null on other transports.
  ssl_st* tls;
  // Held for each call on `tls`, which the reader and the sender share;
  // never across a wait (transport.h).
  mutable std::mutex tlsLock;
};

// Why the session, or the last attempt to link it, ended. The caller that
// may try again reads it: some endings are worth a retry, some are not.
enum SpiceEnd : uint8_t
{
  SPICE_END_NONE,        // up, or never tried
  SPICE_END_UNREACHABLE, // nothing took the connection (refused, no such host or socket)
  SPICE_END_REFUSED, // the link cannot be done: refused (the password), or a server it cannot use
  SPICE_END_CLOSED,  // the server closed the connection (gone, or going)
  SPICE_END_TAKEN,   // another client took over the session
  SPICE_END_FAILED,  // anything else: a silent server, a broken session
};

// Keys are tracked by their usb_to_ps2 value: make codes below 0x100,
// extended 0xE0nn folded onto 0x100 + nn.
inline constexpr unsigned SPICE_KEY_SLOTS = 512;

struct SpiceMouse
{
  uint32_t buttonState; // mask of pressed buttons; event thread
  // The server's mouse modes, as SPICE_MSG_MAIN_INIT and then every
  // SPICE_MSG_MAIN_MOUSE_MODE told them: the SPICE_MOUSE_MODE_* bits it
  // offers in the high 16 bits, the mode in force in the low 16; 0 before
  // the init. One word, so a reader never sees half of a change. Written by
  // the reading thread; read by any (spice_mouse_modes).
  std::atomic<uint32_t> modes;
  // Called on the reading thread after each change of `modes`; null for
  // none. Set by the event thread.
  std::atomic<void (*)()> onModes;
};

struct Spice
{
  // Where the server is and how to reach it; set by spice_connect.
  SpiceEndpoint endpoint;
  // For TCP and TLS: the server, IPv4 or IPv6, and the length of its
  // address: the address the main channel linked to, which the inputs
  // channel then uses as well. Set by spice_connect.
  sockaddr_storage addr;
  socklen_t addrLen;
  uint32_t sessionID; // from SPICE_MSG_MAIN_INIT; 0 before and after
  uint32_t channelID; // always 0
  SpiceChannel scMain;
  SpiceChannel scInputs;
  SpiceMouse mouse;
  // Set by the reading thread once both channels are linked, cleared before
  // they are closed; read under a channel's sendLock by the input senders,
  // which send nothing while it is clear (a channel being linked again must
  // not get input in the middle of its link).
  std::atomic<bool> live;
  // How the session or the last link ended: set once, by the reading
  // thread, or by an input sender whose write met the server's close first.
  std::atomic<SpiceEnd> end;
  // Keys whose press reached the server and whose release has not: released
  // at the next link, so that no key stays held in the guest across a lost
  // session. Set by the event thread, taken by the reading thread.
  std::atomic<bool> keyHeld[SPICE_KEY_SLOTS];
  // Tells, after the server closed a linked session, whether it still takes
  // connections (another client took the session over) or not (it is gone).
  // Null: a TCP or UNIX connect to `addr`, closed unlinked. Set before
  // spice_connect, for sessions whose server has no address of its own.
  bool (*serverAlive)();
  // How long a pump step waits for data before it returns quietly:
  // SPICE_QUIET_POLL_MS, which bounds how late the pump notices a stop. Only
  // tests change it, to wait out a quiet server in many short steps.
  int quietPollMs;
  // spice_keep_password: the password outlives the link for the relinks.
  bool keepPassword;
};

extern Spice spice;

// --- Session (main thread during start-up, then the pump thread) ---

// Fills the record and links the main channel at `endpoint`, with
// `password` (at most SPICE_MAX_PASSWORD_LENGTH characters; a longer one is
// refused) copied into the locked page of secret.h, where it stays until
// both channels are linked, or for as long as spice_keep_password asks, and
// is wiped when the link fails. For TCP and TLS, `host` is a name or an
// IPv4 or IPv6 literal (without brackets); of the addresses it resolves to,
// each is tried in the resolver's order until one takes the TCP
// connection, and a link that fails after that is not tried elsewhere.
// False when the host does not resolve ("cannot resolve the SPICE server's
// host %s: %s") or no address links (each attempt's lines, then "connect
// main channel failed"). The port is unsigned: ports above 32767 must fit.
bool spice_connect(const SpiceEndpoint* endpoint, const char* password);
// The same over plain TCP.
bool spice_connect(const char* host, uint16_t port, const char* password);
// Whether the password is kept after both channels are linked, for a later
// spice_connect_channel of a relink (--reconnect): true keeps it in its
// locked page, with the process non-dumpable, until spice_forget_password.
// Call before spice_connect; the default is false.
void spice_keep_password(bool keep);
// Wipes the password now and keeps none from here on. Safe to repeat.
void spice_forget_password();
// One pump step: waits up to quietPollMs (one second) for data and handles
// at most one message per channel, lowest descriptor first. True also after
// a quiet wait, and at once when the viewer is stopping (io_stop), without reading.
// False means the session has ended (the failure's chain is logged, ending
// in "failed to perform read on main channel" or the like; nothing when a
// stop cut a read short); the caller stops pumping and calls
// spice_disconnect. A message that stops arriving mid-way ends the session
// after SPICE_MESSAGE_BOUND_MS without a byte.
bool spice_process();
// True when both channels are connected; the inputs init is not awaited.
// The inputs link releases the keys still held from an earlier session
// (keyHeld) and only then makes the session live.
bool spice_ready();
// True for an ending that a later try may not meet again (the server gone
// or not there yet, a silent one); false for a refused link and a session
// that another client took.
bool spice_end_retryable(SpiceEnd end);
// Stops the input senders (live), closes both channels and sets sessionID
// to 0; logs nothing; safe to repeat.
void spice_disconnect();
// The server's mouse modes as last told: the SPICE_MOUSE_MODE_* bits it
// offers and the mode in force (SPICE_MOUSE_MODE_SERVER or _CLIENT); both 0
// before SPICE_MSG_MAIN_INIT. Any thread.
void spice_mouse_modes(uint32_t* supported, uint32_t* current);

// --- Input senders (event thread; spice_mouse_mode also during start-up) ---
// Each returns true when the header and the whole body were written; false
// after spice_write_msg's lines ("not connected" on a closed channel), and
// false without a line while the session is not live (being linked again).

// `code` is a usb_to_ps2 value: a make code m (sent m, up m|0x80) or an
// extended 0xE0nn (sent E0 nn, up E0 nn|0x80).
bool spice_key_down(uint32_t code);
bool spice_key_up(uint32_t code);
// Requests server (true) or client (false) mouse mode on the main channel.
bool spice_mouse_mode(bool server);
bool spice_mouse_motion(int32_t x, int32_t y);
bool spice_mouse_position(uint32_t x, uint32_t y);
// Buttons LEFT, MIDDLE, RIGHT, SIDE and EXTRA set or clear their bit of
// mouse.buttonState before the message goes out, even if it then fails; the
// wheel's UP and DOWN leave the mask as it is.
bool spice_mouse_press(uint32_t button);
bool spice_mouse_release(uint32_t button);

// A pump step's wait for data, unless a test set spice.quietPollMs.
inline constexpr int SPICE_QUIET_POLL_MS = 1000;

// --- Bounds on a silent server (each cut by the test build's override) ---

// The whole link of one channel, from the TCP connect to the link result.
inline constexpr int SPICE_LINK_BOUND_MS = 10000;
// A message whose first bytes came: the longest wait for the next ones.
inline constexpr int SPICE_MESSAGE_BOUND_MS = 10000;
// A send: the longest wait for the server to take more bytes, with sendLock
// held.
inline constexpr int SPICE_SEND_BOUND_MS = 10000;

// --- Link and transport, exposed for the module's tests ---

// Opens, links and authenticates one channel (closing it first if it was
// open) with the server at spice.endpoint (spice.addr for TCP and TLS)
// through its connector (transport.h). True: connected, initDone false,
// counters and serial 0. False: the channel is closed and the reason logged
// (nothing when no socket could be created; nothing either when a stop cut
// it short); a refused connection names the address and the system's
// reason, a refused password says so. Gives up after SPICE_LINK_BOUND_MS,
// logging which channel's link the server left unfinished. Runs on the
// reading thread before any other thread sends on it.
bool spice_connect_channel(SpiceChannel* channel);
// Closes the socket under sendLock if connected and clears `connected`;
// `socket` keeps the old number. Any thread.
void spice_disconnect_channel(SpiceChannel* channel);
// Sends all `size` bytes (continuing after signals); returns the count sent,
// or -1. Logs "not connected", "invalid buffer argument supplied" or, when
// short, the warning "incomplete write", after a line of its own when the
// server took nothing for the bound (the link's, or SPICE_SEND_BOUND_MS).
// After a stop it sends what the socket takes without waiting and is
// silent when it has to give up. Takes no lock: call it under sendLock or
// during the link.
ssize_t spice_write(const SpiceChannel* channel, const void* buffer, ssize_t size);
// Reads exactly `size` bytes, in as many pieces as TCP delivers them. False
// after "not connected", "invalid buffer argument supplied", or "incomplete
// read" at the end of the stream (which a linked session's first reader
// tells first, in words: "another SPICE client took over the session" or
// "the SPICE server closed the connection", and notes in spice.end), on an error, or when the bound
// runs out (the link's, or SPICE_MESSAGE_BOUND_MS between pieces), which a line of its own names
// first. False without a line when a stop cut it short. Reading thread only.
bool spice_read(const SpiceChannel* channel, void* buffer, ssize_t size);
// Reads and drops `size` bytes through a fixed 8192-byte area. False at the
// end of the stream, on an error, on a closed channel or after a stop;
// logs nothing but the line of a bound that ran out and the words of a
// stream that the server closed (as spice_read).
// Reading thread only.
bool spice_discard(const SpiceChannel* channel, ssize_t size);
// Sends one framed message, data header then body, holding sendLock for
// both; the serial advances either way. False after "failed to write message
// header" or "failed to write message body" (or a size that does not fit the
// header). An `input` message is not sent, and false returned without a
// line, while the session is not live. Any thread.
bool spice_write_msg(SpiceChannel* channel, uint32_t type, const void* buffer, ssize_t size,
                     bool input = false);

// --- Message handling, exposed for the module's tests (reading thread) ---

// A message being read: its data header, whose size is the truth about how
// long the body is, and how much of that body is still unread.
struct SpiceMessage
{
  SpiceChannel* channel;
  SpiceDataHeader header;
  uint32_t unread;
};

// When a channel takes a type: before its init message, after it, or in
// either state.
enum SpiceWhen : uint8_t
{
  SPICE_WHEN_ALWAYS,
  SPICE_WHEN_BEFORE_INIT,
  SPICE_WHEN_AFTER_INIT,
};

// What becomes of the body past the record.
enum SpiceRest : uint8_t
{
  SPICE_REST_DROPPED, // dropped before the handler runs: it sees a whole message
  SPICE_REST_HANDLER, // the handler reads from it; what it leaves is dropped after
  SPICE_REST_LEFT,    // nothing is read: the handler ends the session
};

// The longest record of any handled type (SpiceMsgMainInit).
inline constexpr uint32_t SPICE_RECORD_MAX = 32;

// One type a channel handles: its record (the fields at the body's start)
// and what is done with it. `handle` gets the record; false ends the session.
struct SpiceHandler
{
  uint16_t type;
  SpiceWhen when;
  uint32_t recordSize;
  SpiceRest rest;
  const char* name;
  bool (*handle)(SpiceMessage* message, const void* record);
};

// Reads one message whose header has come: the record from the body's
// start, the rest as the handler's entry says, so exactly header.size bytes
// are consumed. False after "%s message too short: %u bytes, its record has
// %u" for a body shorter than the record, after a read or a discard that
// failed (a bound that ran out among them), or when the handler says so.
bool spice_read_message(SpiceMessage* message, const SpiceHandler* handler);
// Reads `size` bytes of what is left of the body; false when the body has
// fewer or the read fails.
bool spice_read_rest(SpiceMessage* message, void* buffer, uint32_t size);
// Drops what is left of the body; false after "failed discarding the last %u
// bytes of a message of type %u" (nothing after a stop).
bool spice_drop_rest(SpiceMessage* message);

// Read and handle one message of their channel; false ends the session.
bool spice_on_main_channel_read();
bool spice_on_inputs_channel_read();
// Reads the data header and handles the types common to both channels once
// the channel's init has come; `handled` tells whether it took the message.
bool spice_on_common_read(SpiceChannel* channel, SpiceDataHeader* header, bool* handled);
// Counts one received message and sends SPICE_MSGC_ACK after every
// ackFrequency + 1 of them; false when that send fails.
bool spice_process_ack(SpiceChannel* channel);
